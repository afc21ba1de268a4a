// Front-end protocol: tag framing and how answers are read.
#include "feproto.h"

#include <gtest/gtest.h>

#include <string>

#include "fe_capture.h"

namespace {

TEST(FeProto, MessageFramingAndCut) {
  FeCapture fe;
  fe_message("Checking dependencies...\n");
  fe_verbose("%s", "50% done");
  // Each message becomes one quoted tag line, and the text is passed through unchanged, including
  // its newline and the '%' that came in as an argument.
  EXPECT_EQ(fe.out(), "<MESSAGE 'Checking dependencies...\n'>\n<VERBOSEMESSAGE '50% done'>\n");

  FeCapture longer;
  std::string text(2000, 'x');
  fe_message("%s", text.c_str());
  std::string tag = longer.out();
  // The 2000-character message is cut so the whole tag is 1023 characters: 10 for "<MESSAGE '",
  // 1010 of text and 3 for "'>\n". The closing quote and bracket are kept.
  EXPECT_EQ(tag.size(), 1023u);
  EXPECT_EQ(tag.substr(0, 10), "<MESSAGE '");
  EXPECT_EQ(tag.substr(tag.size() - 3), "'>\n");
  EXPECT_EQ(tag.substr(10, tag.size() - 13), std::string(1010, 'x'));
}

TEST(FeProto, AnswersAreWholeLinesWithoutLineEnds) {
  // A CR LF answer, an answer longer than the buffer (its rest must not become the
  // next answer), an empty answer, then end of input.
  FeCapture fe("C:\\Prod\r\n" + std::string(40, 'a') + "\nnext\n\n");
  char buf[16];
  // A non-empty answer returns 1, with its CR LF removed.
  ASSERT_EQ(fe_ask_var("INSTALLDIR", buf, sizeof(buf)), 1);
  EXPECT_STREQ(buf, "C:\\Prod");
  ASSERT_EQ(fe_ask_var("PATCHNAME", buf, sizeof(buf)), 1);
  // Into 16 bytes at most 14 characters are kept (size - 2). The other 26 are thrown away with
  // their line end, so the next ask still reads "next".
  EXPECT_EQ(std::string(buf), std::string(14, 'a'));
  ASSERT_EQ(fe_ask_var("CWD", buf, sizeof(buf)), 1);
  EXPECT_STREQ(buf, "next");
  // An empty line returns 0 and leaves the buffer empty.
  EXPECT_EQ(fe_ask_var("EMPTY", buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(fe_ask_var("EOF", buf, sizeof(buf)), 0);
  // A GETVAR tag is sent for every ask, even once input has ended.
  EXPECT_EQ(fe.out(),
            "<GETVAR INSTALLDIR>\n<GETVAR PATCHNAME>\n<GETVAR CWD>\n<GETVAR EMPTY>\n<GETVAR EOF>\n");

  // Exactly size - 2 characters and a carriage return: only the CR goes.
  FeCapture edge("abcd\r\nabcdef\r\n");
  char small[6];
  ASSERT_EQ(fe_ask_var("A", small, sizeof(small)), 1);
  EXPECT_STREQ(small, "abcd");
  ASSERT_EQ(fe_ask_var("B", small, sizeof(small)), 1);
  // "abcdef\r\n" keeps only size - 2 = 4 characters, the same as "abcd\r\n".
  EXPECT_STREQ(small, "abcd");

  // An answer that starts with NUL is empty as text, so it is not an answer.
  FeCapture nul(std::string("\0yes\n", 5));
  EXPECT_EQ(fe_ask_var("C", small, sizeof(small)), 0);
  EXPECT_STREQ(small, "");
}

// Answers are sorted by their first character: Y or 1 is true, N or 0 is false, and an O word is
// true only when it is "on" in either case. Any other first character is not an answer and leaves
// the value untouched.
TEST(FeProto, BooleanAnswers) {
  struct Case {
    const char* answer;
    int answered;
    int value;  // 7: left unchanged
  } cases[] = {{"Y", 1, 1},   {"yes", 1, 1}, {"1", 1, 1},  {"N", 1, 0},     {"no", 1, 0},
               {"0", 1, 0},   {"on", 1, 1},  {"ON", 1, 1}, {"off", 1, 0},   {"maybe", 0, 7},
               {"", 0, 7},    {"true", 0, 7}, {"o", 1, 0}, {"yes\r", 1, 1},
               {"other", 1, 0}};  // an O word other than "on" is false
  for (const Case& c : cases) {
    FeCapture fe(std::string(c.answer) + "\n");
    int value = 7;
    EXPECT_EQ(fe_ask_bool("BACKUP", &value), c.answered) << c.answer;
    EXPECT_EQ(value, c.value) << c.answer;
  }
}

TEST(FeProto, RequestTags) {
  FeCapture fe("held\nlog\nok\n");
  char buf[256];
  fe_set_var("INSTALLDIR", "D:\\Prod");
  fe_input_dir("INSTALLDIR", "Installation path", "C:\\");
  fe_input_choice("BACKUP", "Save?");
  fe_extract_file("bin/x.dll", "D:\\Prod\\bin\\x.dll");
  fe_journal("D:\\Prod\\.manifest.hive");
  fe_set_lock_file("ROVUINSTALL_D__Prod");
  // Sends SETLOCKFILE's counterpart GETLOCKFILE, then a GETVAR for lockfile, and reads the first
  // answer line.
  EXPECT_EQ(fe_get_lock_file(buf, sizeof(buf)), 1);
  EXPECT_STREQ(buf, "held");
  fe_set_log_file("D:\\Prod\\install.log");
  EXPECT_EQ(fe_get_log_file(buf, sizeof(buf)), 1);
  EXPECT_STREQ(buf, "log");
  fe_sync();
  fe_begin("Prod", "7.1", "", nullptr, 0, "");
  fe_begin("Prod", "", "p1", "(c) Us", 1, "3");
  fe_begin_list();
  EXPECT_EQ(fe.out(),
            "<SETVAR var=\"INSTALLDIR\" value='D:\\Prod'>\n"
            "<INPUTDIR var=INSTALLDIR label='Installation path' default='C:\\'>\n"
            "<INPUTCHOICE var=BACKUP label='Save?' choices='Yes:No'>\n"
            "<EXTRACTFILE src='bin/x.dll' dest='D:\\Prod\\bin\\x.dll'>\n"
            "<JOURNAL file='D:\\Prod\\.manifest.hive'>\n"
            "<SETLOCKFILE file='ROVUINSTALL_D__Prod'>\n"
            "<GETLOCKFILE var=lockfile>\n<GETVAR lockfile>\n"
            "<SETLOGFILE location='D:\\Prod\\install.log'>\n"
            "<GETLOGFILE var=logfile>\n<GETVAR logfile>\n"
            "<SYNC>\n"
            "<BEGIN title=\"Prod 7.1 Installer\"  copyright=\"(null)\"  silent=N  imageid=>\n"
            "<BEGIN title=\"Prod p1 Installer\"  copyright=\"(c) Us\"  silent=Y  imageid=3>\n"
            "<BEGIN title=\"Component List\">\n");
  // Log text goes to the error stream as is, with no tag around it.
  fe_log("%s-%d\n", "core", 3);
  EXPECT_EQ(fe.log(), "core-3\n");
}

}  // namespace
