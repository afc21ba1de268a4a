// The rollback journal: what an undo gets back, what a recovery decides, and that a
// damaged saved original never replaces a file.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "fe_capture.h"
#include "hive/hive.h"
#include "platform/files.h"
#include "rollback.h"
#include "temp_root.h"
#include "test_io.h"

using trelmon::testing::read_whole_file;
using trelmon::testing::TempRoot;
namespace plat = trelmon::platform;

namespace {

// An installation directory with a file, a directory, and a manifest path.
struct Dir {
  TempRoot root;
  std::string inst = root.path() + "/inst";
  std::string manifest = inst + "/.manifest.hive";
  std::string kept = inst + "/kept.txt";        // exists: saved and restored
  std::string made = inst + "/new/deep/x.txt";  // absent: deleted with its directories
  std::string dir = inst + "/bin";              // a directory: left alone
  Dir() {
    EXPECT_TRUE(plat::make_directories(dir));
    std::ofstream(kept) << "original";
    std::ofstream(dir + "/tool") << "tool";
  }
  void change() {
    std::ofstream(kept) << "replaced";
    EXPECT_TRUE(plat::make_directories(inst + "/new/deep"));
    std::ofstream(made) << "made";
    std::ofstream(dir + "/other") << "other";
  }
  bool journal_left() { return plat::file_exists(manifest + ROLLBACK_JOURNAL_SUFFIX); }
};

TEST(Rollback, UndoRestoresSavedFilesAndRemovesWhatTheRunMade) {
  Dir d;
  FeCapture fe;
  ASSERT_EQ(rollback_begin(d.manifest.c_str(), "P1", {d.kept, d.made, d.dir}), 1);
  ASSERT_TRUE(d.journal_left());
  d.change();
  EXPECT_EQ(rollback_undo(d.manifest.c_str()), 1) << fe.log();
  EXPECT_EQ(read_whole_file(d.kept), "original");
  EXPECT_FALSE(plat::file_exists(d.made));
  EXPECT_FALSE(plat::file_exists(d.inst + "/new"));
  EXPECT_EQ(read_whole_file(d.dir + "/tool"), "tool");
  EXPECT_EQ(read_whole_file(d.dir + "/other"), "other");
  EXPECT_FALSE(d.journal_left());
  EXPECT_FALSE(plat::file_exists(d.manifest + ROLLBACK_ARCHIVE_SUFFIX));
  // Nothing to undo any more.
  EXPECT_EQ(rollback_undo(d.manifest.c_str()), 1);
}

TEST(Rollback, RecoveryUndoesUnlessTheManifestRecordsThePatch) {
  for (bool recorded : {false, true}) {
    SCOPED_TRACE(recorded);
    Dir d;
    FeCapture fe;
    ASSERT_EQ(rollback_begin(d.manifest.c_str(), "P1", {d.kept, d.made}), 1);
    d.change();
    hive* m = hive_new();
    if (recorded) hive_make_branch(m, nullptr, "/Patches/P1");
    hive_make_branch(m, nullptr, "/Patches/P0");
    EXPECT_EQ(rollback_recover(d.manifest.c_str(), m), 1);
    hive_free(m);
    EXPECT_EQ(read_whole_file(d.kept), recorded ? "replaced" : "original");
    EXPECT_EQ(plat::file_exists(d.made), recorded);
    EXPECT_FALSE(d.journal_left());
    EXPECT_EQ(fe.out().find("did not finish") != std::string::npos, !recorded);
  }
}

// A saved original that no longer passes its checks leaves the file as it is and
// keeps the journal, so that nothing is lost and a later run can try again.
TEST(Rollback, ADamagedSavedOriginalLeavesTheFileAndTheJournal) {
  Dir d;
  FeCapture fe;
  ASSERT_EQ(rollback_begin(d.manifest.c_str(), "P1", {d.kept, d.made}), 1);
  d.change();
  std::string archive = d.manifest + ROLLBACK_ARCHIVE_SUFFIX;
  std::string bytes = read_whole_file(archive);
  bytes[bytes.size() / 3] ^= 0x20;
  std::ofstream(archive, std::ios::binary) << bytes;
  hive* m = hive_new();
  EXPECT_EQ(rollback_recover(d.manifest.c_str(), m), 0);
  hive_free(m);
  EXPECT_EQ(read_whole_file(d.kept), "replaced");
  EXPECT_FALSE(plat::file_exists(d.made));  // the other files are still got back
  EXPECT_TRUE(d.journal_left());
  EXPECT_NE(fe.log().find("Cannot restore " + d.kept), std::string::npos) << fe.log();
  EXPECT_NE(fe.out().find("could not all be restored"), std::string::npos);
}

TEST(Rollback, AnArchiveWithoutItsJournalIsRemovedAtRecovery) {
  Dir d;
  FeCapture fe;
  std::string archive = d.manifest + ROLLBACK_ARCHIVE_SUFFIX;
  std::ofstream(archive) << "left by a run that died before its journal";
  hive* m = hive_new();
  EXPECT_EQ(rollback_recover(d.manifest.c_str(), m), 1);
  hive_free(m);
  EXPECT_FALSE(plat::file_exists(archive));
  EXPECT_EQ(read_whole_file(d.kept), "original");
}

}  // namespace
