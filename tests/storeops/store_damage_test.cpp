// Stores that tell the truth: every reader (query, export, check, a viewer that takes
// no events) fails with a message on a missing, foreign, damaged or truncated store,
// never creates one, and answers as usual on a sound one.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "free_port.h"
#include "storeops_fixture.h"
#include "waiting.h"

using namespace trelmon::testing;
namespace tt = trelmon::tt;

namespace {

// A sound store of 3000 events in one block, with its write-ahead log folded in (the
// last connection closes), so the damage below hits the block's one file.
void soundStore(const std::string& path) {
  auto store = tt::openSqliteStore(path);
  fillStore(*store, "flow-", 300, 10, kNewTime, 1);
}

void xorBytes(const std::string& path, std::function<bool(size_t)> which) {
  std::string bytes = readFile(path);
  for (size_t i = 0; i < bytes.size(); ++i)
    if (which(i)) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct Damage {
  const char* name;
  std::function<void(const std::string&)> make;  // lays out the file at path (or not)
  bool sound;
};

const Damage kDamages[] = {
    {"sound", soundStore, true},
    {"missing", [](const std::string&) {}, false},
    {"not a database",
     [](const std::string& p) { std::ofstream(p) << std::string(8192, 'x'); }, false},
    // The header of every b-tree page after the first: the schema still reads, every
    // table does not.
    {"flipped bytes",
     [](const std::string& p) {
       soundStore(p);
       xorBytes(p + "/000001.block", [](size_t i) { return i >= 4096 && i % 4096 < 12; });
     },
     false},
    {"truncated",
     [](const std::string& p) {
       soundStore(p);
       const std::string block = p + "/000001.block";
       std::filesystem::resize_file(block, std::filesystem::file_size(block) / 2);
     },
     false},
};

// A reader that must fail: exit 1 with a message, and no store made in its place.
void expectRefused(const CommandRun& run, const std::string& what) {
  EXPECT_EQ(run.code, 1) << what << "\nstdout: " << run.out << "\nstderr: " << run.err;
  EXPECT_FALSE(run.err.empty() && run.out.find("problem") == std::string::npos) << what << ": said nothing";
}

// The viewer alone on the store: it refuses to start, or answers the list with an error.
// The answer's status and body, or the exit code and stderr when it did not start.
struct ViewerAnswer {
  bool started = false;
  int code = -1;
  int status = 0;
  std::string body;
};

ViewerAnswer askViewer(const std::string& db, const std::string& scratch) {
  const int port = freeLoopbackPort();
  const std::string out = scratch + "/viewer.out", err = scratch + "/viewer.err";
  const std::string exe = build_dir() + "/bin/ttserver", http = "127.0.0.1:" + std::to_string(port);
  pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execl(exe.c_str(), exe.c_str(), "--no-listen", "--http", http.c_str(), "--db", db.c_str(), (char*)nullptr);
    ::_exit(127);
  }
  ViewerAnswer answer;
  int status = 0;
  bool exited = false;
  eventually([&] {
    exited = ::waitpid(pid, &status, WNOHANG) == pid;
    return exited || readFile(out).find("viewer on") != std::string::npos;
  });
  if (exited) {
    answer.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    answer.body = readFile(err);
    return answer;
  }
  answer.started = true;
  httplib::Client client("127.0.0.1", port);
  if (auto res = client.Get("/api/transactions")) {
    answer.status = res->status;
    answer.body = res->body;
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, &status, 0);
  return answer;
}

class StoreDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(StoreDamage, EveryReaderTellsTheTruth) {
  const Damage& damage = GetParam();
  TempRoot root;
  const std::string db = root.path() + "/events.db";
  damage.make(db);
  const bool existed = std::filesystem::exists(db);

  const std::vector<std::pair<std::string, std::vector<std::string>>> readers = {
      {"query", {"query", "--db", db}},
      {"query --json", {"query", "--db", db, "--json"}},
      {"export", {"export", "--db", db, "--format", "jsonl"}},
      {"check", {"check", "--db", db}},
  };
  for (const auto& [name, args] : readers) {
    CommandRun run = runTtserver(args, root.path());
    if (damage.sound) {
      EXPECT_EQ(run.code, 0) << name << ": " << run.err;
    } else {
      expectRefused(run, name);
    }
  }
  CommandRun check = runTtserver({"check", "--db", db}, root.path());
  if (damage.sound) {
    EXPECT_NE(check.out.find("3000 events"), std::string::npos) << check.out;
  }

  ViewerAnswer viewer = askViewer(db, root.path());
  if (damage.sound) {
    EXPECT_TRUE(viewer.started) << viewer.body;
    EXPECT_EQ(viewer.status, 200) << viewer.body;
  } else if (viewer.started) {
    EXPECT_EQ(viewer.status, 500) << viewer.body;
    EXPECT_TRUE(nlohmann::json::parse(viewer.body, nullptr, false).contains("error")) << viewer.body;
  } else {
    EXPECT_EQ(viewer.code, 1);
    EXPECT_FALSE(viewer.body.empty());
  }
  EXPECT_EQ(std::filesystem::exists(db), existed) << "a reader made a store";
}

std::string damageName(const ::testing::TestParamInfo<Damage>& param) {
  std::string n = param.param.name;
  for (char& c : n)
    if (c == ' ') c = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreDamage, ::testing::ValuesIn(kDamages), damageName);

// Without --db, a reader looks for the default store and makes neither it nor its
// directory.
TEST(StoreDamage, DefaultStoreIsNotCreatedByAReader) {
  TempRoot root;
  for (const char* command : {"query", "export", "check"}) {
    CommandRun run = runTtserver({command}, root.path());
    EXPECT_EQ(run.code, 1) << command;
    EXPECT_NE(run.err.find("no store at"), std::string::npos) << command << ": " << run.err;
  }
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/ttserver")) << "a reader made the store's directory";
}

}  // namespace
