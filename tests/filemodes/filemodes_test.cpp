// Machine-wide state is owner-only: what the registry, the shared sequence and the
// tracking server create is 0700 (directories) or 0600 (files), whatever the umask of
// the process that creates it, and a file already there keeps its mode.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/library_names.h"
#include "platform/registry.h"
#include "sequence/shared_sequence.h"
#include "server_process.h"
#include "temp_root.h"
#include "waiting.h"

using namespace trelmon::platform;
using namespace trelmon::testing;

namespace {

// Permission bits of path, or -1 when it does not exist.
int modeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// The processes under test start with umask 0, so a mode is tight only when the code
// made it so.
class FileModes : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = ::umask(0); }
  void TearDown() override { ::umask(saved_); }
  TempRoot root_;
  mode_t saved_ = 0;
};

void setInstallDir() {
  RegistryKey* key = nullptr;
  ASSERT_EQ(kRegistryOk, registry_create_key(nullptr, "SOFTWARE\\Orvik", &key));
  EXPECT_EQ(kRegistryOk, registry_set_string(key, "InstallDir", "/opt/trelmon"));
  registry_close_key(key);
}

void drawSequenceNumber() {
  std::string path = build_dir() + "/lib/" + kSequenceLibraryFile;
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, handle) << ::dlerror();
  auto next = reinterpret_cast<QAVOCommon_IncrementSharedSeqNo_fn>(
      ::dlsym(handle, "QAVOCommon_IncrementSharedSeqNo"));
  auto dispose = reinterpret_cast<QAVOCommon_DisposeSharedSeqNoKey_fn>(
      ::dlsym(handle, "QAVOCommon_DisposeSharedSeqNoKey"));
  ASSERT_TRUE(next != nullptr && dispose != nullptr);
  EXPECT_NE(0u, next());
  dispose();
  ::dlclose(handle);
}

// Runs ttserver on its default store and checks while the head block's WAL files are
// there (a clean stop removes them).
void runServer(const std::string& root, const std::function<void()>& check) {
  ServerProcess server("");
  ASSERT_TRUE(server.start()) << server.startLine();
  std::string head = root + "/ttserver/events.db/000001.block";
  EXPECT_TRUE(eventually([&] { return modeOf(head + "-wal") >= 0 && modeOf(head + "-shm") >= 0; }));
  check();
  EXPECT_EQ(0, server.stop(SIGTERM));
}

struct Creator {
  const char* what;
  // Creates its files, and calls check while they are there.
  std::function<void(const std::string& root, const std::function<void()>& check)> create;
  std::vector<std::pair<std::string, int>> modes;  // path below the root, mode
};

// For creators whose files stay after they are done.
template <typename Create>
auto thenCheck(Create create) {
  return [create](const std::string&, const std::function<void()>& check) {
    create();
    check();
  };
}

TEST_F(FileModes, WhatEachCreatesIsOwnerOnly) {
  const std::vector<Creator> creators = {
      {"registry", thenCheck(setInstallDir),
       {{"registry", 0700},
        {"registry/HKLM", 0700},
        {"registry/HKLM/k.software", 0700},
        {"registry/HKLM/k.software/.name", 0600},
        {"registry/HKLM/k.software/k.orvik", 0700},
        {"registry/HKLM/k.software/k.orvik/v.installdir", 0600}}},
      {"shared sequence", thenCheck(drawSequenceNumber),
       {{"shared", 0700}, {"shared/QAVOCommonShared.seq", 0600}}},
      {"tracking server", runServer,
       {{"ttserver", 0700},
        {"ttserver/events.db", 0700},
        {"ttserver/events.db/catalogue", 0600},
        {"ttserver/events.db/writer.lock", 0600},
        {"ttserver/events.db/000001.block", 0600},
        {"ttserver/events.db/000001.block-wal", 0600},
        {"ttserver/events.db/000001.block-shm", 0600}}},
  };
  for (const Creator& creator : creators) {
    SCOPED_TRACE(creator.what);
    creator.create(root_.path(), [&] {
      for (const auto& [path, mode] : creator.modes) {
        EXPECT_EQ(mode, modeOf(root_.path() + "/" + path)) << path;
      }
    });
  }
}

TEST_F(FileModes, FilesAlreadyThereKeepTheirMode) {
  setInstallDir();
  std::string value = root_.path() + "/registry/HKLM/k.software/k.orvik/v.installdir";
  ASSERT_EQ(0, ::chmod(value.c_str(), 0644));
  setInstallDir();  // replaces the file
  EXPECT_EQ(0644, modeOf(value));

  std::string sequence = root_.path() + "/shared/QAVOCommonShared.seq";
  ASSERT_EQ(0, ::mkdir((root_.path() + "/shared").c_str(), 0755));
  ASSERT_EQ(0, ::close(::open(sequence.c_str(), O_CREAT | O_WRONLY, 0644)));
  drawSequenceNumber();
  EXPECT_EQ(0644, modeOf(sequence));
  EXPECT_EQ(0755, modeOf(root_.path() + "/shared"));
}

}  // namespace
