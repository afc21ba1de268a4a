// The front end: variables, prompts without a terminal, messages, file extraction,
// the installation lock, the log, the transcript and the exit code.
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "temp_root.h"
#include "test_io.h"

namespace {

using trelmon::testing::build_dir;
using trelmon::testing::TempRoot;

using trelmon::testing::read_whole_file;

using Result = trelmon::testing::CommandResult;

// Runs the front end (standard input not a terminal unless given) and collects its
// output.
Result frontend(const std::string& args, const std::string& input = "/dev/null") {
  // The arguments go to the shell as they are, so callers quote blanks and backslashes themselves;
  // standard input is redirected from the given file, and the default of /dev/null keeps it off a
  // terminal.
  std::string cmd = build_dir() + "/bin/frontend " + args + " <" + input;
  return trelmon::testing::run_command(cmd);
}

// Each word after the probe's path is one step it performs in order, such as ask:VAR, msg:TEXT,
// sync or exit:N, and the tests read its standard output back.
std::string probe() { return build_dir() + "/bin/fe_probe"; }

// Every test gets its own TempRoot, and path() names files inside it; extracted files and logs for
// drive D are looked for under drives/D in the same root.
class Frontend : public ::testing::Test {
 protected:
  TempRoot root_;
  std::string path(const std::string& name) const { return root_.path() + "/" + name; }
};

TEST_F(Frontend, VariablesFromAnswerFileAndCommandLine) {
  // The answer file mixes a CRLF line end, a comment and a blank line, which must all be skipped;
  // its names differ in case from the questions below, so a lookup has to ignore case.
  std::ofstream(path("answers")) << "INSTALLDIR=C:\\Prod\r\n# a comment\n\npatchname=p1\nBACKUP=no\n";
  // --set comes after --answers and replaces BACKUP=no with backup=on, which is why the bool
  // question reports 1.
  Result r = frontend("--answers " + path("answers") + " --set backup=on -- " + probe() +
                   " ask:installdir ask:PatchName bool:BACKUP ask:CWD set:Extra=1 ask:EXTRA");
  EXPECT_EQ(r.code, 0);
  // Each answer is printed under the name the program asked with; CWD is set nowhere, and Extra,
  // set by the program itself, is found again as EXTRA.
  EXPECT_EQ(r.out,
            "installdir=C:\\Prod\nPatchName=p1\nBACKUP answered 1\nCWD unanswered\nEXTRA=1\n");
}

TEST_F(Frontend, TranscriptRecordsTagsAndAnswersAndKeepsTheExitCode) {
  // The escaped blank keeps "Checking dependencies..." as a single probe step.
  Result r = frontend("--transcript " + path("t") + " --set A=x " + probe() +
                   " ask:A sync msg:Checking\\ dependencies... exit:3");
  EXPECT_EQ(r.code, 3);
  // Each tag the program sent is written with its line break shown as \n and followed by the front
  // end's reply: GETVAR gets the value, SYNC gets OK, MESSAGE gets no reply, and the program's
  // exit code closes the transcript.
  EXPECT_EQ(read_whole_file(path("t")),
            "TAG <GETVAR A>\\n\nANSWER x\nTAG <MESSAGE 'A=x\\n'>\\n\n"
            "TAG <SYNC>\\n\nANSWER OK\n"
            "TAG <MESSAGE 'Checking dependencies...\\n'>\\n\nEXIT 3\n");
  // A program that cannot be run gives 127, while an unknown option or a missing program is a
  // usage error with code 2.
  EXPECT_EQ(frontend("/no/such/program 2>/dev/null").code, 127);
  EXPECT_EQ(frontend("--bogus " + probe() + " 2>/dev/null").code, 2);
  EXPECT_EQ(frontend("2>/dev/null").code, 2);
  // A value with a line break would answer two lines to one question.
  EXPECT_EQ(frontend("--set \"$(printf 'A=x\\nB')\" " + probe() + " ask:A 2>/dev/null").code, 2);
}

TEST_F(Frontend, PromptsTakeDefaultsWithoutATerminal) {
  // Without a terminal, inputdir's default is taken as the answer, and the choice question also
  // settles on its default, which bool then reports as 1.
  Result r = frontend(probe() +
                   " inputdir:INSTALLDIR=D:\\\\Def ask:INSTALLDIR choice:BACKUP bool:BACKUP");
  EXPECT_EQ(r.out, "INSTALLDIR=D:\\Def\nBACKUP answered 1\n");
  // A value that is already set wins over the prompt's default.
  Result preset = frontend("--set INSTALLDIR=E:\\\\Mine " + probe() +
                        " inputdir:INSTALLDIR=D:\\\\Def ask:INSTALLDIR");
  EXPECT_EQ(preset.out, "INSTALLDIR=E:\\Mine\n");
}

TEST_F(Frontend, PromptsReadTheUserAndAnEmptyLineTakesTheDefault) {
  std::ofstream(path("typed")) << "E:\\Chosen\n\nNo\n";
  // --interactive makes the front end prompt even though standard input is a file, and each prompt
  // consumes one typed line.
  Result r = frontend("--interactive " + probe() +
                          " inputdir:INSTALLDIR=D:\\\\Def ask:INSTALLDIR inputdir:LOGDIR=D:\\\\Log "
                          "ask:LOGDIR choice:BACKUP bool:BACKUP",
                      path("typed"));
  // Trace of the three lines typed: "E:\Chosen" replaces the default, the empty line keeps D:\Log,
  // and "No" answers the question shown with [Yes] as 0.
  EXPECT_EQ(r.out,
            "Installation path [D:\\Def]: INSTALLDIR=E:\\Chosen\n"
            "Installation path [D:\\Log]: LOGDIR=D:\\Log\n"
            "Save a backup? [Yes]: BACKUP answered 0\n");
}

TEST_F(Frontend, ExtractsFilesFromThePackage) {
  ASSERT_EQ(system(("mkdir -p " + path("pkg/bin")).c_str()), 0);
  std::ofstream(path("pkg/bin/x.txt")) << "payload";
  // Names inside the package use backslashes and are looked up under --package; the D: target
  // lands under the temporary root's drives/D.
  Result r = frontend("--package " + path("pkg") + " " + probe() +
                   " 'extract:bin\\x.txt=D:\\Prod\\bin\\x.txt' sync msg:done");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "done\n");
  EXPECT_EQ(read_whole_file(root_.path() + "/drives/D/Prod/bin/x.txt"), "payload");

  // Names that leave the package are refused.
  std::ofstream(path("secret")) << "secret";
  // One name climbs out of the package with "..", the other is an absolute path; both must be
  // refused.
  Result out = frontend("--transcript " + path("t") + " --package " + path("pkg") + " " + probe() +
                        " 'extract:..\\secret=D:\\Prod\\s' 'extract:" + path("secret") +
                        "=D:\\Prod\\s' sync 2>/dev/null");
  // Exit code 3 means the program ran but the front end could not do a request it asked for.
  EXPECT_EQ(out.code, 3);
  EXPECT_NE(read_whole_file(path("t")).find("NOTE extract refused ..\\secret"), std::string::npos);
  EXPECT_FALSE(std::ifstream(root_.path() + "/drives/D/Prod/s").good());
}

TEST_F(Frontend, LockIsExclusiveWhileTheProgramRuns) {
  std::string go = path("go");
  std::string transcript = path("holder");
  // The probe takes the lock, then waits until the file "go" exists, so the lock stays held for as
  // long as the test needs it.
  std::string cmd = build_dir() + "/bin/frontend --transcript " + transcript + " " + probe() +
                    " lock:ROVUINSTALL_D__Prod wait:" + go + " </dev/null >/dev/null";
  // system blocks until the holder ends, so it runs on its own thread while the checks below go
  // on.
  std::thread holder([&cmd] { EXPECT_EQ(system(cmd.c_str()), 0); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The holder's transcript notes when the lock is held; this polls for that note for at most 30
  // seconds.
  while (read_whole_file(transcript).find("lock ROVUINSTALL_D__Prod held") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // An empty value after "lock=" means the lock was not granted while the other front end holds
  // it.
  Result second = frontend(probe() + " lock:ROVUINSTALL_D__Prod 2>/dev/null");
  EXPECT_EQ(second.out, "lock=\n");
  Result other = frontend(probe() + " lock:ROVUINSTALL_E__Other");
  EXPECT_EQ(other.out, "lock=ROVUINSTALL_E__Other\n");
  // Creating "go" lets the holder finish, and the join waits for it to exit and give the lock
  // back.
  std::ofstream(go) << "";
  holder.join();
  Result after = frontend(probe() + " lock:ROVUINSTALL_D__Prod");
  EXPECT_EQ(after.out, "lock=ROVUINSTALL_D__Prod\n");
}

TEST_F(Frontend, WritesTheInstallationLog) {
  // The log is placed at the proposed D: path, and it receives the same lines the probe prints.
  Result r = frontend(probe() + " 'logfile:D:\\Prod\\install.log' msg:hello");
  EXPECT_EQ(r.out, "logfile=D:\\Prod\\install.log\nhello\n");
  EXPECT_EQ(read_whole_file(root_.path() + "/drives/D/Prod/install.log"),
            "logfile=D:\\Prod\\install.log\nhello\n");
  // An empty proposal keeps the front end's own location.
  Result dflt = frontend("--log " + path("default.log") + " " + probe() + " logfile: msg:x");
  EXPECT_EQ(dflt.out, "logfile=" + path("default.log") + "\nx\n");
  EXPECT_EQ(read_whole_file(path("default.log")), dflt.out);
}

// SYNC tells the program whether a request since the previous SYNC failed.
TEST_F(Frontend, SyncReportsARequestThatFailedSinceThePreviousSync) {
  ASSERT_EQ(system(("mkdir -p " + path("pkg")).c_str()), 0);
  std::ofstream(path("pkg/x.txt")) << "payload";
  // Trace: the first extract works, so the first checksync is ok; "missing" then fails and the
  // next extract works, yet the second checksync still reports the failure; nothing fails after
  // that, so the third is ok again, and the failure gives exit code 3.
  Result r = frontend("--package " + path("pkg") + " " + probe() +
                      " 'extract:x.txt=D:\\P\\x.txt' checksync 'extract:missing=D:\\P\\m' "
                      "'extract:x.txt=D:\\P\\y.txt' checksync checksync 2>/dev/null");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "sync ok\nsync failed\nsync ok\n");
}

// A suggested directory ("?DIR") is offered as DIR.
TEST_F(Frontend, ASuggestionIsOfferedWithoutItsQuestionMark) {
  // The leading "?" marks the preset value as a suggestion; the prompt offers it in place of its
  // own default, and the answer is given without the "?".
  Result r = frontend("--set 'INSTALLDIR=?E:/Prod' " + probe() +
                      " inputdir:INSTALLDIR=D:\\Def ask:INSTALLDIR");
  EXPECT_EQ(r.out, "INSTALLDIR=E:/Prod\n");
}

TEST_F(Frontend, SuggestionWithoutNewlineCarriesToTheNextProgram) {
  // The first program's SETVAR has no line break after it and still takes effect; --then runs the
  // probe with the same variables, where the lowercase name is found by ask:INSTALLDIR and, with
  // no prompt offering it, the stored value comes back with its "?".
  Result r = frontend("sh -c \"printf '<SETVAR var=installdir value=\\\"?E:/Prod\\\">'\" --then " +
                   probe() + " ask:INSTALLDIR");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "INSTALLDIR=?E:/Prod\n");
}

TEST_F(Frontend, ReportsWhatItCouldNotDo) {
  ASSERT_EQ(system(("mkdir -p " + path("pkg/sub") + " " + path("dir")).c_str()), 0);
  std::ofstream(path("file")) << "x";
  // NUL and \1 bytes make this answer file binary.
  std::ofstream(path("binary"), std::ios::binary) << std::string("A=1\0\1", 5);
  std::ofstream(path("noequals")) << "# fine\nINSTALLDIR\n";
  std::string ran = path("ran");
  struct Case {
    std::string options;
    std::string steps;  // of the probe, after it has touched "ran"
    int code;
    const char* message;
  };
  // Code 2 cases are caught before the program starts, and code 3 cases are caught while it runs.
  const Case cases[] = {
      {"--transcript " + path("dir"), "", 2, "cannot open the transcript"},
      {"--transcript " + path("file/t"), "", 2, "cannot open the transcript"},
      {"--log " + path("dir"), "", 2, "installation log"},
      {"--log " + path("file/x.log"), "", 2, "cannot be written"},
      {"--answers " + path("dir"), "", 2, "is a directory"},
      {"--answers " + path("binary"), "", 2, "not a text file"},
      {"--answers " + path("noequals"), "", 2, "line 2 is not VAR=VALUE"},
      {"--lock-dir " + path("file/locks"), "", 2, "lock directory"},
      {"--package " + path("pkg"), " 'extract:sub=D:\\Prod\\sub' sync", 3,
       "is a directory in the package"},
      {"--package " + path("pkg"), " 'extract:missing=D:\\Prod\\m' sync", 3, "cannot extract missing"},
      {"", " 'logfile:" + path("file") + "/x.log' msg:hi", 3, "installation log"},
  };
  for (const Case& c : cases) {
    // Removed first so that the check below sees only whether this case's program started.
    unlink(ran.c_str());
    // "--" ends the front end's options; sh gets x as $0 and the steps as "$@", and the script
    // touches "ran" before it execs the probe, so "ran" shows that the program was started.
    Result r = frontend(c.options + " -- sh -c '[ -n \"$0\" ]; touch " + ran + "; exec " + probe() +
                        " \"$@\"' x" + c.steps + " 2>" + path("err"));
    std::string err = read_whole_file(path("err"));
    EXPECT_EQ(r.code, c.code) << c.options << c.steps << ": " << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.options << c.steps << ": " << err;
    // Failures found up front stop before the program starts.
    EXPECT_EQ(access(ran.c_str(), F_OK) == 0, c.code != 2) << c.options << c.steps;
  }
  // The directory entry in the package must not have produced anything at the target.
  EXPECT_FALSE(std::ifstream(root_.path() + "/drives/D/Prod/sub").good());
}

TEST_F(Frontend, MessagesAreShownOnePerLine) {
  // The quoting goes through three levels, C++, then sh, then printf, and yields one MESSAGE
  // without a trailing \n and one with it; both come out as exactly one line each.
  Result r = frontend("sh -c \"printf \\\"<MESSAGE 'one'>\\\\n<MESSAGE 'two\\\\n'>\\\\n\\\"\"");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "one\ntwo\n");
}

}  // namespace
