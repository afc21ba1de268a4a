// The event port's configuration is checked whole before the server makes anything:
// a key or token others may read, a key of another certificate, or a file that cannot
// be used stops the start with the file named, and no store is created.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run_command.h"
#include "server_process.h"
#include "temp_root.h"
#include "test_io.h"
#include "test_pki.h"

using namespace trelmon::testing;

namespace {

// A copy of from at to with mode.
void copyWithMode(const std::string& from, const std::string& to, mode_t mode) {
  // overwrite_existing lets the copy replace a file already at to.
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  ::chmod(to.c_str(), mode);
}

void writeWithMode(const std::string& path, const std::string& text, mode_t mode) {
  // The temporary stream is closed at the end of this statement, so the text is written before
  // chmod sets the mode.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// Each case starts ttserver once with one bad file. Every start must exit with 1, name that file
// in its message, and leave no events.db.
TEST(EventConfig, BadKeysAndTokensStopTheStartBeforeAStoreIsMade) {
  TempRoot root;
  TestPki pki(root.path());
  ASSERT_EQ(pki.makeCa("ca"), "");
  ASSERT_EQ(pki.makeSigned("server", "ca"), "");
  ASSERT_EQ(pki.makeSigned("other", "ca"), "");
  const std::string dir = root.path();
  // The same server key is copied at modes 0600, 0644 and 0640, so only the mode differs between
  // the key cases.
  copyWithMode(pki.key("server"), dir + "/key-0600", 0600);
  copyWithMode(pki.key("server"), dir + "/key-0644", 0644);
  copyWithMode(pki.key("server"), dir + "/key-0640", 0640);
  // A key of another certificate, at a sound mode, so only the mismatch can stop the start.
  copyWithMode(pki.key("other"), dir + "/other-key", 0600);
  writeWithMode(dir + "/token-0600", "a-token\n", 0600);
  writeWithMode(dir + "/token-0644", "a-token\n", 0644);
  writeWithMode(dir + "/token-0604", "a-token\n", 0604);
  // A token file whose first line is empty.
  writeWithMode(dir + "/token-empty", "\n", 0600);

  struct Case {
    const char* what;
    std::string key;
    std::string token;  // none when empty
    std::string cert;
    std::string said;   // in the server's message
  };
  const std::string cert = pki.cert("server");
  const std::vector<Case> cases = {
      {"key readable by all", dir + "/key-0644", "", cert, "--tls-key " + dir + "/key-0644 can be read"},
      {"key readable by the group", dir + "/key-0640", "", cert, "--tls-key " + dir + "/key-0640 can be read"},
      {"token readable by all", dir + "/key-0600", dir + "/token-0644", cert, "--token-file " + dir + "/token-0644 can be read"},
      {"token readable by others", dir + "/key-0600", dir + "/token-0604", cert, "--token-file " + dir + "/token-0604 can be read"},
      {"key of another certificate", dir + "/other-key", "", cert, "cannot use --tls-key " + dir + "/other-key"},
      {"empty token", dir + "/key-0600", dir + "/token-empty", cert, "the token's first line must hold"},
      {"missing token file", dir + "/key-0600", dir + "/no-token", cert, "cannot read --token-file"},
      {"missing key", dir + "/no-key", "", cert, "cannot read --tls-key"},
      {"missing certificate", dir + "/key-0600", "", dir + "/no-cert.pem", "cannot use --tls-cert"},
  };
  const std::string db = dir + "/events.db";
  for (const Case& c : cases) {
    // Loopback, port 0, tls; only the cert and key change from case to case.
    std::vector<std::string> argv{build_dir() + "/bin/ttserver", "--listen", "tls:127.0.0.1:0", "--db", db,
                                  "--tls-cert", c.cert, "--tls-key", c.key};
    // The token option is added only for cases that name a token file.
    if (!c.token.empty()) argv.insert(argv.end(), {"--token-file", c.token});
    const std::string out = dir + "/out.txt";
    // The server's output goes to out.txt, which is read back to find the expected message.
    EXPECT_EQ(runCommand(argv, out), 1) << c.what;
    const std::string said = read_whole_file(out);
    EXPECT_NE(said.find(c.said), std::string::npos) << c.what << ": " << said;
    // All cases share one database path, so the check after each case shows that no case made the
    // store.
    EXPECT_FALSE(std::filesystem::exists(db)) << c.what << ": a store was made";
  }

  // The same files with sound modes start the server.
  ServerProcess server(db);
  // The same server certificate, key-0600 and token-0600: the same contents at sound modes, so
  // this start must succeed.
  server.configure("tls", {"--tls-cert", cert, "--tls-key", dir + "/key-0600", "--token-file", dir + "/token-0600"});
  EXPECT_TRUE(server.start()) << server.startLine();
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

}  // namespace
