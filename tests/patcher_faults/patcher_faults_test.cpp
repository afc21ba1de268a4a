// The installer under injected file faults: for every N, the Nth file operation of
// the patcher (and of the front end) fails with ENOSPC or EIO, or kills the process.
// After each run the product directory (product files, backup archives, manifest) is
// either the installed state, reported as a success, or exactly the state before,
// reported as a failure. After a kill, a rerun without faults completes the
// installation with backups of the original files, also when the patcher of the
// killed front end lives on and rolls its work back beside the rerun.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "temp_root.h"
#include "test_io.h"

namespace fs = std::filesystem;
using trelmon::testing::build_dir;
using trelmon::testing::read_whole_file;
using trelmon::testing::run_command;
using trelmon::testing::TempRoot;

namespace {

// Under the sanitizers every third fault point is tried; the plain build tries all.
#ifdef TRELMON_SANITIZED
constexpr long kStride = 3;
#else
constexpr long kStride = 1;
#endif
constexpr long kMaxPoints = 500;  // a fault never firing before this is a runaway loop

// Given by the build: __FILE__ may be relative to a compiler cache's base directory.
std::string source_dir() { return TRELMON_SOURCE_DIR; }

std::string quote(const std::string& s) { return "'" + s + "'"; }

bool has(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

// Every file and directory under dir with its content, except the product's log
// directory (scripts and the installation log write there).
using Tree = std::map<std::string, std::string>;
Tree snapshot(const std::string& dir) {
  Tree tree;
  if (!fs::exists(dir)) return tree;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), dir).string();
    if (rel == "log") {
      it.disable_recursion_pending();
      continue;
    }
    tree[rel] = it->is_directory() ? "<dir>" : read_whole_file(it->path().string());
  }
  return tree;
}

// What differs between two trees, for the failure message.
std::string difference(const Tree& got, const Tree& want) {
  std::string out;
  for (const auto& [path, content] : got) {
    auto it = want.find(path);
    if (it == want.end()) out += " +" + path;
    else if (it->second != content) out += " ~" + path;
  }
  for (const auto& [path, content] : want) {
    if (got.count(path) == 0) out += " -" + path;
  }
  return out;
}

struct Outcome {
  int code;
  std::string out;  // messages the front end showed
  std::string log;  // standard error of both programs
};

class FaultLoop : public ::testing::Test {
 public:
  void SetUp() override {
    product_ = root_.path() + "/drives/C/SampleProduct";
    auto r = run_command("cd " + quote(source_dir()) + " && examples/sample-patch/install-product.sh " +
                         quote(build_dir()) + " >/dev/null 2>&1 && cp -r examples/sample-patch/package " +
                         quote(root_.path() + "/package"));
    ASSERT_EQ(r.code, 0);
    // The whole platform root as it was, to start every run from.
    char pattern[] = "/tmp/trelmon-pristine-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    pristine_ = pattern;
    fs::copy(root_.path(), pristine_, fs::copy_options::recursive);
    before_ = snapshot(product_);
    Outcome clean = install("");
    ASSERT_EQ(clean.code, 0) << clean.out << clean.log;
    ASSERT_TRUE(has(clean.out, "Installation succeeded.")) << clean.out;
    installed_ = snapshot(product_);
    ASSERT_NE(installed_, before_);
  }

  // Puts the platform root back as it was before any installation.
  void reset() {
    for (const auto& entry : fs::directory_iterator(root_.path())) fs::remove_all(entry.path());
    fs::copy(pristine_, root_.path(), fs::copy_options::recursive);
  }

  void TearDown() override {
    if (!pristine_.empty()) fs::remove_all(pristine_);
  }

  Outcome install(const std::string& fault) {
    std::string log = root_.path() + "/run.log";
    // With SIGPIPE ignored, as some shells and services start programs, a patcher
    // whose front end was killed does not die at its next tag: it rolls back.
    auto r = run_command(std::string(sigpipe_ignored_ ? "trap '' PIPE; " : "") + "cd " +
                         quote(root_.path() + "/package") + " && " +
                         (fault.empty() ? "" : "TRELMON_FILE_FAULT=" + fault + " ") + build_dir() +
                         "/bin/frontend --non-interactive --package . --set SILENT=y " + build_dir() +
                         "/bin/patcher patch.hive 2>" + quote(log));
    Outcome run{r.code, r.out, read_whole_file(log)};
    fs::remove(log);
    return run;
  }

  // Why the product directory after a run is not consistent with what the run
  // reported, or "" when it is.
  std::string inconsistency(const Outcome& run) {
    Tree now = snapshot(product_);
    bool succeeded = has(run.out, "Installation succeeded.");
    if (now == installed_) {
      ended_installed_++;
      return succeeded ? "" : "installed, but reported as failed";
    }
    if (now == before_) {
      ended_unchanged_++;
      return succeeded || run.code == 0 ? "unchanged, but reported as success" : "";
    }
    // Recorded, with only the removal of the journal (and its archive and reserve)
    // left to the next run.
    Tree trimmed = now;
    trimmed.erase(".manifest.hive-journal");
    trimmed.erase(".manifest.hive-rollback");
    trimmed.erase(".manifest.hive-reserve");
    if (trimmed == installed_ && succeeded) {
      ended_installed_++;
      Outcome again = install("");
      if (snapshot(product_) == installed_) return "";
      return "a rerun did not clean up after a recorded installation:" +
             difference(snapshot(product_), installed_) + "\n" + again.log;
    }
    return "neither installed nor as before:" + difference(now, installed_) + " (against installed) /" +
           difference(now, before_) + " (against before)";
  }

  TempRoot root_;
  std::string pristine_;  // a copy of the root before any installation
  std::string product_;
  Tree before_, installed_;
  long ended_installed_ = 0;  // runs that ended with the patch installed and recorded
  long ended_unchanged_ = 0;  // runs that ended with everything as before
  bool sigpipe_ignored_ = false;
};

// For N = 1, 2, ... until the fault no longer fires: run with the fault, check.
// Returns the number of points tried; adds to inconsistent what failed the check.
long try_every_point(FaultLoop* loop, const std::string& program, const std::string& what,
                     const std::function<std::string(const Outcome&)>& check, long* inconsistent) {
  long tried = 0;
  for (long n = 1; n <= kMaxPoints; n += kStride) {
    // Without a given fault, odd points fail with ENOSPC and even ones with EIO.
    const std::string fault = program + ":" + std::to_string(n) + ":" +
                              (!what.empty() ? what : n % 2 ? "ENOSPC" : "EIO");
    loop->reset();
    Outcome run = loop->install(fault);
    if (!has(run.log, "file fault: ")) break;  // past the last operation
    tried++;
    std::string why = check(run);
    if (!why.empty()) {
      ++*inconsistent;
      ADD_FAILURE() << fault << ": " << why << "\n" << run.out << run.log;
    }
  }
  return tried;
}

TEST_F(FaultLoop, EveryFailedFileOperationLeavesAConsistentInstallation) {
  long inconsistent = 0;
  long tried = 0;
  for (const char* program : {"patcher", "frontend"}) {
    long points = try_every_point(
        this, program, "",
        [this](const Outcome& run) { return inconsistency(run); }, &inconsistent);
    EXPECT_GT(points, 0) << program;
    tried += points;
    std::cout << program << ": " << points << " fault points tried\n";
  }
  std::cout << "file faults: " << tried << " points tried, " << inconsistent
            << " left an inconsistent state (" << ended_installed_ << " ended installed, "
            << ended_unchanged_ << " ended as before)\n";
  EXPECT_EQ(inconsistent, 0);
}

TEST_F(FaultLoop, AKillAtEveryFileOperationThenARerunCompletesTheInstallation) {
  long inconsistent = 0;
  long tried = 0;
  for (const char* program : {"patcher", "frontend", "frontend-orphan"}) {
    // The front end killed once more, its patcher living on.
    sigpipe_ignored_ = std::string(program) == "frontend-orphan";
    if (sigpipe_ignored_) program = "frontend";
    long points = try_every_point(
        this, program, "KILL",
        [this](const Outcome&) {
          Outcome rerun = install("");
          Tree now = snapshot(product_);
          std::string why;
          if (now != installed_) why = "after the rerun:" + difference(now, installed_) + "\n" + rerun.log;
          return why;
        },
        &inconsistent);
    EXPECT_GT(points, 0) << program;
    tried += points;
    std::cout << program << (sigpipe_ignored_ ? " (SIGPIPE ignored)" : "") << " KILL: " << points
              << " kill points tried\n";
  }
  std::cout << "kills: " << tried << " points tried, " << inconsistent
            << " left an inconsistent state after the rerun\n";
  EXPECT_EQ(inconsistent, 0);
}

// A patcher still at work in the directory (here: the test holding the patcher's
// lock on it) holds a new installation back until it ends; the new one then runs.
TEST_F(FaultLoop, AnInstallationWaitsForAPatcherStillAtWorkInTheDirectory) {
  reset();
  int fd = ::open(product_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  std::thread release([fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ::close(fd);
  });
  Outcome run = install("");
  release.join();
  EXPECT_EQ(run.code, 0) << run.out << run.log;
  EXPECT_TRUE(has(run.log, "Waiting for an earlier installation into C:\\SampleProduct to end"))
      << run.log;
  EXPECT_EQ(snapshot(product_), installed_) << difference(snapshot(product_), installed_);
}

// The product directory on a full disk: a tmpfs of its own (in a mount namespace of
// the run's own) with only `free` KiB left. Whatever the free space, the run ends
// installed and reported as a success, or failed with every file as before: getting
// the originals back never needs space the run did not keep for it.
TEST_F(FaultLoop, OnAFullDiskAFailedRunLeavesTheFilesAsBefore) {
  const std::string after = root_.path() + "/after";
  long failed = 0, succeeded = 0;
  for (int free_kib = 0; free_kib <= 64; free_kib += 4) {
    SCOPED_TRACE(free_kib);
    reset();
    fs::remove_all(after);
    const std::string p = quote(product_);
    const std::string script =
        "set -e; save=$(mktemp -d); cp -a " + p + "/. \"$save\"/; "
        "mount -t tmpfs -o size=4m tmpfs " + p + "; cp -a \"$save\"/. " + p + "/; rm -rf \"$save\"; "
        "avail=$(df -k --output=avail " + p + " | tail -1); "
        "fallocate -l $((avail - " + std::to_string(free_kib) + "))k " + p + "/.filler; "
        "set +e; cd " + quote(root_.path() + "/package") + " && " + build_dir() +
        "/bin/frontend --non-interactive --package . --set SILENT=y " + build_dir() +
        "/bin/patcher patch.hive 2>" + quote(root_.path() + "/run.log") + "; code=$?; "
        "rm -f " + p + "/.filler; mkdir " + quote(after) + " && cp -a " + p + "/. " + quote(after) +
        "/; exit $code";
    auto r = run_command("unshare -m bash -c " + quote(script));
    std::string log = read_whole_file(root_.path() + "/run.log");
    Tree now = snapshot(after);
    ASSERT_FALSE(now.empty()) << "the run on a small file system did not happen:\n" << r.out << log;
    if (has(r.out, "Installation succeeded.")) {
      succeeded++;
      EXPECT_EQ(r.code, 0);
      EXPECT_EQ(now, installed_) << difference(now, installed_);
    } else {
      failed++;
      EXPECT_NE(r.code, 0);
      EXPECT_EQ(now, before_) << difference(now, before_) << "\n" << r.out << log;
    }
  }
  std::cout << "full disk: " << failed << " runs failed, " << succeeded << " succeeded\n";
  EXPECT_GT(failed, 0);
  EXPECT_GT(succeeded, 0);
}

}  // namespace
