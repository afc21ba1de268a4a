// Component installation and the script runner, driven in-process with a recorded
// front end (EXTRACTFILE is only recorded here; the end-to-end tests extract).
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "archive/cratekit.h"
#include "fe_capture.h"
#include "fe_fake.h"
#include "install.h"
#include "platform/files.h"
#include "scripts.h"
#include "temp_root.h"
#include "test_io.h"

using trelmon::testing::read_whole_file;
using trelmon::testing::TempRoot;

namespace {

// Writes the content only up to its first NUL byte. The ASSERT_NE returns from this helper alone,
// so a failed open leaves the calling test running.
void write_file(const std::string& path, const std::string& content) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fputs(content.c_str(), f);
  fclose(f);
}

// Owns one spec hive and one manifest hive for a test. Each is made by hive_new and released by
// the destructor. install_components and script_run take them.
struct Hives {
  hive* spec = hive_new();
  hive* manifest = hive_new();
  ~Hives() {
    hive_free(spec);
    hive_free(manifest);
  }
  // The text uses leading dots for depth: "Components\n.core\n..CurrentRevision=1" is later read
  // back as /Components/core/CurrentRevision. The text is written to dir/name first because
  // hive_load reads from a file.
  void load(hive* h, const std::string& dir, const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    write_file(path, text);
    ASSERT_EQ(hive_load(h, path.c_str()), 0);
  }
};

// Overlapping matches count too, because each search resumes one byte after the previous match:
// "aa" occurs twice in "aaa".
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

// Returns the entry names in the order the archive stores them. A failed open is an EXPECT, not an
// ASSERT, so an empty list comes back and the caller's comparison fails as well.
std::vector<std::string> entry_names(const std::string& archive) {
  std::vector<std::string> names;
  int err = 0;
  crate* c = crate_open(archive.c_str(), 0, 0, &err);
  EXPECT_NE(c, nullptr) << archive << " error " << err;
  if (c == nullptr) return names;
  for (size_t i = 0; i < c->count; i++) names.push_back(c->entries[i].name);
  crate_close(c, 0, &err);
  return names;
}

// The five PreInstall entries run by key length, then byte order: "1", "2", "a", "b", then "10".
// Key "b" exits with 3, yet "a" and "10" still append their lines. The call returns 0 because one
// script failed.
TEST(ScriptRunner, RunsByNameLengthThenBytesAndKeepsGoingAfterAFailure) {
  TempRoot root;
  std::string out = root.path() + "/order";
  std::string spec_text = "Patch\n.Components\n..core\n...PreInstall\n....Win32\n.....x86\n";
  for (const char* key : {"10", "2", "b", "1", "a"}) {
    std::string cmd = std::string("/bin/sh -c \"echo ") + key + " >> " + out + "\"";
    if (std::string(key) == "b") cmd = "/bin/sh -c \"exit 3\"";
    // Six dots put each key under Patch/Components/core/PreInstall/Win32/x86, the list that
    // script_run reads.
    spec_text += std::string("......") + key + "=" + cmd + "\n";
  }
  Hives h;
  h.load(h.spec, root.path(), "spec.hive", spec_text);
  FeCapture fe;
  EXPECT_EQ(script_run(h.spec, "core", nullptr, nullptr, "PreInstall"), 0);
  EXPECT_EQ(read_whole_file(out), "1\n2\na\n10\n");
  EXPECT_NE(fe.out().find("<MESSAGE 'Execution failed (3).\n'>"), std::string::npos);
  EXPECT_NE(fe.log().find("Executing PreInstall scripts.\n"), std::string::npos);
  // No list at all is a success.
  EXPECT_EQ(script_run(h.spec, "core", nullptr, nullptr, "SetupFinish"), 1);
  EXPECT_EQ(script_run(h.spec, "none", nullptr, nullptr, "PreInstall"), 1);
}

// A leading $INSTALLDIR or $SUPPORTDIR word is cut off and picks that directory as the working
// directory. With two leading words the second wins, so "x.exe" gets the support directory. A word
// further in is replaced by the directory text and picks nothing.
TEST(ScriptRunner, DirectoryWordsAndWorkingDirectories) {
  struct Case {
    const char* command;
    const char* expanded;
    const char* dir;  // "I" install, "S" support, "" none
  } cases[] = {
      {"$INSTALLDIR bin\\setup.exe -q", "bin\\setup.exe -q", "I"},
      {"$SUPPORTDIR fix.exe $INSTALLDIR", "fix.exe D:\\Prod", "S"},
      {"$INSTALLDIR $SUPPORTDIR x.exe", "x.exe", "S"},
      {"run.exe $SUPPORTDIR\\a $INSTALLDIR\\b", "run.exe C:\\sup\\a D:\\Prod\\b", ""},
      {"$INSTALLDIR", "", "I"},
      {"$INSTALLDIRXrun.exe", "run.exe", "I"},  // twelve characters go, whatever they are
  };
  for (const auto& k : cases) {
    // The one byte beyond SCRIPT_COMMAND_MAX holds the terminator of a command cut to the maximum.
    char out[SCRIPT_COMMAND_MAX + 1];
    const char* dir = nullptr;
    script_expand(k.command, "D:\\Prod", "C:\\sup", out, sizeof out, &dir);
    EXPECT_STREQ(out, k.expanded) << k.command;
    // Maps the case's letter to the directory text the call should have chosen.
    const char* want = k.dir[0] == 'I' ? "D:\\Prod" : k.dir[0] == 'S' ? "C:\\sup" : nullptr;
    // A null is shown as "-" on both sides, so a missing choice and a chosen directory compare as
    // strings and print readably on failure.
    EXPECT_EQ(dir == nullptr ? std::string("-") : dir, want == nullptr ? std::string("-") : want)
        << k.command;
  }
  // Without an installation directory the command is unchanged.
  char out[SCRIPT_COMMAND_MAX + 1];
  const char* dir = nullptr;
  // With no installation directory, even a leading $INSTALLDIR stays in the text and no directory
  // is chosen, although a support directory is given.
  script_expand("$INSTALLDIR x", nullptr, "C:\\sup", out, sizeof out, &dir);
  EXPECT_STREQ(out, "$INSTALLDIR x");
  EXPECT_EQ(dir, nullptr);
  // Replacements stop at the limit.
  std::string many;
  // There are 200 words of twelve characters. The first is cut off, and each of the other 199
  // would become 300 characters, far beyond the limit. The result stops at exactly
  // SCRIPT_COMMAND_MAX characters.
  for (int i = 0; i < 200; i++) many += "$INSTALLDIR ";
  script_expand(many.c_str(), std::string(300, 'd').c_str(), "s", out, sizeof out, &dir);
  EXPECT_EQ(strlen(out), static_cast<size_t>(SCRIPT_COMMAND_MAX));

  // The working directory really is the chosen one.
  TempRoot root;
  std::string inst = root.path() + "/inst";
  ASSERT_EQ(mkdir(inst.c_str(), 0755), 0);
  Hives h;
  h.load(h.spec, root.path(), "spec.hive",
         "Patch\n.Components\n..core\n...SetupFinish\n....Win32\n.....x86\n"
         "......1=$INSTALLDIR /bin/sh -c \"pwd > where\"\n");
  FeCapture fe;
  // The script writes pwd to the relative name "where". Finding it under inst, holding inst, shows
  // the command ran there; script_run returns 1 when every script succeeds.
  EXPECT_EQ(script_run(h.spec, "core", inst.c_str(), nullptr, "SetupFinish"), 1);
  EXPECT_EQ(read_whole_file(inst + "/where"), inst + "\n");
}

// A product directory with core at revision 1 recorded in the manifest.
struct Product {
  // Members are built in declaration order, so root exists before inst is taken from root.path(),
  // and inst exists before backup is built from it.
  TempRoot root;
  Hives h;
  std::string inst = root.path() + "/inst";
  std::string backup = inst + "/.backups";
  // Puts a.txt holding "old a" in inst and records it in the manifest as the only file of core
  // revision 1, whose RefCount is 1.
  Product() {
    EXPECT_EQ(mkdir(inst.c_str(), 0755), 0);
    write_file(inst + "/a.txt", "old a");
    h.load(h.manifest, root.path(), "manifest.hive",
           "Components\n.core\n..CurrentRevision=1\n..Revisions\n...1\n....RefCount=1\n"
           "....Files\n.....a.txt=a.txt\n");
  }
  // a.txt has an empty value, and the upgrade test expects it extracted to inst\a.txt, the key's
  // own name. bin/new.txt names its destination bin\new.txt.
  void spec(int revision) {
    h.load(h.spec, root.path(), "spec.hive",
           "Patch\n.Components\n..core\n...Revision=" + std::to_string(revision) +
               "\n...Files\n....Win32\n.....x86\n......a.txt=\n......bin/new.txt=bin\\new.txt\n");
  }
  // A with_backup of 0 turns the backup archive off. The product name passed is always "P1".
  int install(int with_backup) {
    return install_components(h.spec, h.manifest, "P1", inst.c_str(), backup.c_str(), with_backup);
  }
};

// With revision 2 over 1 and backup on, the archive is named after the old revision, core-1.bak.
// a.txt goes in, while bin/new.txt, not present yet, is logged as missing and ignored. Afterwards
// the manifest lists revision 2's files with the spec's values, and CurrentRevision is 2.
TEST(Install, UpgradeBacksUpTheOldRevisionAndExtractsTheNew) {
  Product p;
  p.spec(2);
  FakeFrontEnd fe;
  EXPECT_EQ(p.install(1), 1);
  std::string out = fe.out();
  // Destinations join the installation directory and the file with a backslash, whatever separator
  // inst itself uses.
  EXPECT_NE(out.find("<EXTRACTFILE src='a.txt' dest='" + p.inst + "\\a.txt'>"), std::string::npos);
  EXPECT_NE(out.find("<EXTRACTFILE src='bin/new.txt' dest='" + p.inst + "\\bin\\new.txt'>"),
            std::string::npos);
  EXPECT_NE(out.find("<VERBOSEMESSAGE '[revision 2, was 1, now 2'>"), std::string::npos);
  EXPECT_NE(out.find("<VERBOSEMESSAGE ' and backed up 1]\n'>"), std::string::npos);
  std::string log = fe.log();
  EXPECT_NE(log.find("Creating backup archive core-1.bak of core revision 1:\n"), std::string::npos);
  EXPECT_NE(log.find("\\bin\\new.txt' to " + p.backup + "\\core-1.bak - MISSING (ignored)\n"),
            std::string::npos);
  EXPECT_NE(log.find("a.txt' to " + p.backup + "\\core-1.bak - OK\n"), std::string::npos);
  EXPECT_EQ(entry_names(p.backup + "/core-1.bak"), std::vector<std::string>{"a.txt"});
  hive_entry* files = hive_find_branch(p.h.manifest, nullptr, "/Components/core/Revisions/2/Files");
  hive_entry* recorded = hive_lookup(p.h.manifest, files, "bin/new.txt", 1);
  ASSERT_NE(recorded, nullptr);
  EXPECT_STREQ(recorded->u.value, "bin\\new.txt");
  EXPECT_EQ(hive_get_number(p.h.manifest, nullptr, 0, "/Components/core/CurrentRevision"), 2);
}

// A file the front end could not extract, or that is not there afterwards, makes the
// installation fatal instead of recording it as installed.
TEST(Install, AFileThatWasNotExtractedIsFatal) {
  Product p;
  p.spec(2);
  // The names passed are files this fake front end fails to extract. The install returns -1, and
  // the revision summary is never printed.
  FakeFrontEnd fe({"bin/new.txt"});
  EXPECT_EQ(p.install(1), -1);
  std::string out = fe.out();
  EXPECT_NE(out.find("The files of core could not all be extracted.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("File " + p.inst + "\\bin\\new.txt was not installed.\n"), std::string::npos);
  EXPECT_EQ(out.find("VERBOSEMESSAGE '[revision"), std::string::npos);
}

TEST(Install, MissingMandatoryFileIsFatalBeforeAnyExtraction) {
  Product p;
  // With the recorded a.txt gone, backing it up fails. The test expects -1 with no EXTRACTFILE
  // sent, the archiver error shown, and the log marking the file mandatory.
  ASSERT_EQ(unlink((p.inst + "/a.txt").c_str()), 0);
  p.spec(2);
  FakeFrontEnd fe;
  EXPECT_EQ(p.install(1), -1);
  std::string out = fe.out();
  EXPECT_EQ(out.find("<EXTRACTFILE"), std::string::npos);
  EXPECT_NE(out.find("Cratekit: Failed to add " + p.inst + "\\a.txt to backup archive. error = 66\n"),
            std::string::npos);
  EXPECT_NE(fe.log().find("a.txt' to " + p.backup + "\\core-1.bak - FAILED (mandatory file!)\n"),
            std::string::npos);
  // The archive is closed and readable all the same.
  EXPECT_TRUE(entry_names(p.backup + "/core-1.bak").empty());
}

// A revision equal to the installed one extracts and archives nothing. With backup off, the
// upgrade goes ahead without an archive. Revision 0 below the installed 1 keeps CurrentRevision at
// 1, extracts both files into backup/tmp, archives them as core-0.bak and removes tmp, so
// inst/a.txt keeps "old a".
TEST(Install, UpToDateOrBackupOffOrDowngrade) {
  struct Case {
    int revision;
    int backup;
    const char* verbose;
    size_t extracts;
    const char* archive;  // archive expected under the backup directory, or ""
  } cases[] = {
      {1, 1, "[revision 1, was 1, now 1'>\n<VERBOSEMESSAGE ']\n'>", 0, ""},
      {2, 0, "[revision 2, was 1, now 2'>\n<VERBOSEMESSAGE ']\n'>", 2, ""},
      {0, 1, "[revision 0, was 1, now 1'>\n<VERBOSEMESSAGE ' and backed up 0]\n'>", 2, "core-0.bak"},
  };
  for (const auto& k : cases) {
    Product p;
    p.spec(k.revision);
    // Only the downgrade case seeds a stale tmp tree with its own a.txt and bin directory.
    if (k.revision < 1) {
      // A temporary directory left from before is replaced.
      ASSERT_TRUE(trelmon::platform::make_directories(p.backup + "/tmp/bin"));
      write_file(p.backup + "/tmp/a.txt", "a of 0");
    }
    FakeFrontEnd fe;
    EXPECT_EQ(p.install(k.backup), 1);
    std::string out = fe.out();
    EXPECT_NE(out.find(k.verbose), std::string::npos) << k.revision << "\n" << out;
    EXPECT_EQ(count_of(out, "<EXTRACTFILE"), k.extracts) << k.revision;
    if (k.revision < 1) {
      // A downgrade extracts into the temporary directory only, which goes away.
      EXPECT_EQ(count_of(out, "dest='" + p.backup + "\\tmp\\"), 2u);
      EXPECT_EQ(access((p.backup + "/tmp").c_str(), F_OK), -1);
      EXPECT_EQ(read_whole_file(p.inst + "/a.txt"), "old a");
      // The archived names are the relative destination paths with backslashes, so bin/new.txt is
      // stored as bin\new.txt.
      EXPECT_EQ(entry_names(p.backup + "/core-0.bak"), (std::vector<std::string>{"a.txt", "bin\\new.txt"}));
    }
    // When archive is "", the path is the backup directory plus "/", so the first two cases also
    // require that the backup directory was never created.
    EXPECT_EQ(access((p.backup + "/" + k.archive).c_str(), F_OK) == 0, k.archive[0] != '\0')
        << k.revision;
  }
}

// Three components at revision 1 over an empty manifest all install, so the call returns 3. The
// echoes write to the relative name "order", and the test reads that file from inst.
TEST(InstallComponents, SetupFinishRunsInReverseOrderOfInstallation) {
  TempRoot root;
  std::string inst = root.path() + "/inst";
  ASSERT_EQ(mkdir(inst.c_str(), 0755), 0);
  std::string text = "Patch\n.Components\n";
  for (const char* c : {"A", "B", "C"}) {
    text += std::string("..") + c + "\n...Revision=1\n...SetupFinish\n....Win32\n.....x86\n" +
            "......1=/bin/sh -c \"echo " + c + " >> order\"\n";
  }
  Hives h;
  h.load(h.spec, root.path(), "spec.hive", text);
  FakeFrontEnd fe;
  EXPECT_EQ(install_components(h.spec, h.manifest, "P", inst.c_str(), (inst + "/b").c_str(), 0), 3);
  // Components go A, C, B (pool order); SetupFinish the other way round.
  EXPECT_EQ(read_whole_file(inst + "/order"), "B\nC\nA\n");
}

// A component that carries no files asks the front end for nothing, so a front end
// that is gone by then fails nothing; one with files still fails.
TEST(InstallComponents, OnlyComponentsWithFilesWaitForTheirExtraction) {
  TempRoot root;
  std::string inst = root.path() + "/inst";
  ASSERT_EQ(mkdir(inst.c_str(), 0755), 0);
  Hives h;
  h.load(h.spec, root.path(), "spec.hive", "Patch\n.Components\n..core\n...Revision=2\n");
  FeCapture gone;  // answers nothing: every SYNC meets the end of the input
  EXPECT_EQ(install_components(h.spec, h.manifest, "P", inst.c_str(), inst.c_str(), 0), 1);
  EXPECT_EQ(gone.out().find("could not all be extracted"), std::string::npos) << gone.out();

  Hives with_files;
  with_files.load(with_files.spec, root.path(), "files.hive",
                  "Patch\n.Components\n..core\n...Revision=2\n...Files\n....Win32\n.....x86\n"
                  "......a.txt=\n");
  FeCapture gone_too;
  // The same silent front end now leaves a.txt unextracted, and that is fatal: -1.
  EXPECT_EQ(install_components(with_files.spec, with_files.manifest, "P", inst.c_str(),
                               inst.c_str(), 0),
            -1);
  EXPECT_NE(gone_too.out().find("The files of core could not all be extracted.\n"),
            std::string::npos);
}

// A PreInstall script that exits with 1 makes the whole call return -1.
TEST(InstallComponents, FailingPreInstallAndTheUpgradeBoundAreFatal) {
  TempRoot root;
  std::string inst = root.path() + "/inst";
  ASSERT_EQ(mkdir(inst.c_str(), 0755), 0);
  Hives h;
  h.load(h.spec, root.path(), "spec.hive",
         "Patch\n.Components\n..A\n...Revision=1\n...PreInstall\n....Win32\n.....x86\n"
         "......1=/bin/sh -c \"exit 1\"\n");
  FakeFrontEnd fe;
  EXPECT_EQ(install_components(h.spec, h.manifest, "P", inst.c_str(), inst.c_str(), 0), -1);

  std::string many = "Patch\n.Components\n";
  // i runs from 0 to INSTALL_MAX_COMPONENTS inclusive, giving one component beyond the bound. The
  // test expects a refusal whose message states 256.
  for (int i = 0; i <= INSTALL_MAX_COMPONENTS; i++)
    many += "..c" + std::to_string(i) + "\n...Revision=1\n";
  Hives h2;
  h2.load(h2.spec, root.path(), "many.hive", many);
  FakeFrontEnd fe2;
  EXPECT_EQ(install_components(h2.spec, h2.manifest, "P", inst.c_str(), inst.c_str(), 0), -1);
  EXPECT_NE(fe2.out().find("one patch may upgrade at most 256"), std::string::npos);
}

}  // namespace
