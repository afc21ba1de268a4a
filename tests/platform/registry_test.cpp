// The HKEY_LOCAL_MACHINE store: names, types, sizes, errors, damage and two processes.
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "temp_root.h"

using namespace trelmon::platform;

namespace {

// Closes the key at the end of the scope.
struct Key {
  // Starts as nullptr; a failed open leaves it so, and the destructor then passes nullptr to
  // registry_close_key.
  RegistryKey* key = nullptr;
  ~Key() { registry_close_key(key); }
};

// A deep key path with a space in its last part, used to check case-insensitive lookup across
// every level.
const char* const kProductKey = "SOFTWARE\\Orvik\\Halden\\Quorel\\Sarnet Message Broker";

// The name is used as given, so callers pass it already in its stored lower-case form; the path
// only fits values of SOFTWARE\Orvik.
std::string valueFile(const std::string& root, const std::string& name) {
  // Layout: k.<lower-case, %-escaped name>, one directory per key.
  return root + "/registry/HKLM/k.software/k.orvik/v." + name;
}

}  // namespace

TEST(Registry, NamesIgnoreCaseAndKeepTheirSpelling) {
  trelmon::testing::TempRoot root;
  Key created;
  // A null parent means the root store, and creating the deep path also makes the Software level
  // that is opened later.
  ASSERT_EQ(kRegistryOk, registry_create_key(nullptr, kProductKey, &created.key));
  ASSERT_EQ(kRegistryOk, registry_set_string(created.key, "InstallDir", "C:\\Prod"));

  Key opened;
  ASSERT_EQ(kRegistryOk, registry_open_key(nullptr, "software\\ORVIK\\halden\\QUOREL\\sarnet message BROKER",
                                           RegistryAccess::read, &opened.key));
  char data[64] = {};
  uint32_t size = sizeof data;
  uint32_t type = 0;
  ASSERT_EQ(kRegistryOk, registry_query_value(opened.key, "INSTALLDIR", &type, data, &size));
  EXPECT_EQ(kRegString, type);
  EXPECT_EQ(8u, size);  // seven characters and the NUL
  EXPECT_STREQ("C:\\Prod", data);

  std::string name;
  // The enumerated name keeps the spelling given when it was set, not the spelling of the query.
  ASSERT_EQ(kRegistryOk, registry_enum_value(opened.key, 0, name));
  EXPECT_EQ("InstallDir", name);
  Key orvik;
  ASSERT_EQ(kRegistryOk, registry_open_key(nullptr, "Software", RegistryAccess::read, &orvik.key));
  ASSERT_EQ(kRegistryOk, registry_enum_subkey(orvik.key, 0, name));
  EXPECT_EQ("Orvik", name);
  EXPECT_EQ(kRegistryNoMoreItems, registry_enum_subkey(orvik.key, 1, name));
}

TEST(Registry, SubkeysEnumerateInStableCaseInsensitiveOrder) {
  trelmon::testing::TempRoot root;
  Key parent;
  ASSERT_EQ(kRegistryOk, registry_create_key(nullptr, "SOFTWARE\\List", &parent.key));
  for (const char* name : {"delta", "Alpha", "charlie", "Bravo", "with space"}) {
    Key child;
    ASSERT_EQ(kRegistryOk, registry_create_key(parent.key, name, &child.key));
  }
  std::vector<std::string> names;
  std::string name;
  for (uint32_t i = 0; registry_enum_subkey(parent.key, i, name) == kRegistryOk; ++i) names.push_back(name);
  // Order ignores case: "Bravo" sorts before "charlie", and names come back with their original
  // case.
  EXPECT_EQ((std::vector<std::string>{"Alpha", "Bravo", "charlie", "delta", "with space"}), names);
}

TEST(Registry, SmallBufferAnswersMoreDataWithTheSizeNeeded) {
  trelmon::testing::TempRoot root;
  Key key;
  ASSERT_EQ(kRegistryOk, registry_create_key(nullptr, "SOFTWARE\\Sizes", &key.key));
  std::string text(300, 'x');
  ASSERT_EQ(kRegistryOk, registry_set_string(key.key, "Long", text, kRegExpandString));

  uint32_t size = 0;
  // A null data pointer asks only for the size: 300 characters plus the NUL gives 301.
  ASSERT_EQ(kRegistryOk, registry_query_value(key.key, "long", nullptr, nullptr, &size));
  EXPECT_EQ(301u, size);

  std::vector<char> buffer(256, 0);
  size = 256;
  uint32_t type = 0;
  // 256 bytes is too small for 301, so the call answers kRegistryMoreData, sets size to the amount
  // needed and still reports the type.
  EXPECT_EQ(kRegistryMoreData, registry_query_value(key.key, "Long", &type, buffer.data(), &size));
  EXPECT_EQ(301u, size);
  EXPECT_EQ(kRegExpandString, type);
  EXPECT_EQ(std::string(256, '\0'), std::string(buffer.data(), 256));  // nothing written

  buffer.assign(301, 0);
  size = 301;
  ASSERT_EQ(kRegistryOk, registry_query_value(key.key, "Long", &type, buffer.data(), &size));
  EXPECT_EQ(text, std::string(buffer.data()));

  ASSERT_EQ(kRegistryOk, registry_set_dword(key.key, "Count", 0x01020304));
  uint32_t number = 0;
  size = sizeof number;
  ASSERT_EQ(kRegistryOk, registry_query_value(key.key, "COUNT", &type, &number, &size));
  EXPECT_EQ(kRegDword, type);
  EXPECT_EQ(0x01020304u, number);
  std::string ignored;
  // registry_query_string refuses a value whose type is kRegDword instead of converting it.
  EXPECT_EQ(kRegistryInvalidParameter, registry_query_string(key.key, "Count", ignored));
}

TEST(Registry, ErrorsUseWindowsNumbers) {
  trelmon::testing::TempRoot root;
  Key missing;
  EXPECT_EQ(kRegistryNotFound, registry_open_key(nullptr, "SOFTWARE\\Nowhere", RegistryAccess::read, &missing.key));
  EXPECT_EQ(nullptr, missing.key);

  Key writable;
  ASSERT_EQ(kRegistryOk, registry_create_key(nullptr, "SOFTWARE\\Errs\\Child", &writable.key));
  uint32_t size = 0;
  EXPECT_EQ(kRegistryNotFound, registry_query_value(writable.key, "absent", nullptr, nullptr, &size));
  EXPECT_EQ(kRegistryNotFound, registry_delete_value(writable.key, "absent"));
  // Type 3 is refused on write, and so is a kRegDword given 2 bytes instead of 4.
  EXPECT_EQ(kRegistryInvalidParameter, registry_set_value(writable.key, "bin", 3, "ab", 2));
  EXPECT_EQ(kRegistryInvalidParameter, registry_set_value(writable.key, "short", kRegDword, "ab", 2));
  // kRegistryMaxData bytes are accepted and one more is refused, so the limit is inclusive.
  std::string largest(kRegistryMaxData, 'x');
  EXPECT_EQ(kRegistryOk, registry_set_value(writable.key, "largest", kRegString, largest.data(), kRegistryMaxData));
  EXPECT_EQ(kRegistryInvalidParameter,
            registry_set_value(writable.key, "too large", kRegString, largest.c_str(), kRegistryMaxData + 1));

  Key readOnly;
  ASSERT_EQ(kRegistryOk, registry_open_key(nullptr, "SOFTWARE\\Errs", RegistryAccess::read, &readOnly.key));
  EXPECT_EQ(kRegistryAccessDenied, registry_set_string(readOnly.key, "v", "x"));
  EXPECT_EQ(kRegistryAccessDenied, registry_delete_key(nullptr, "SOFTWARE\\Errs"));  // has a subkey
  EXPECT_EQ(kRegistryOk, registry_delete_key(nullptr, "SOFTWARE\\Errs\\Child"));
  // The handle to Child outlives the deleted key and then answers kRegistryKeyDeleted.
  EXPECT_EQ(kRegistryKeyDeleted, registry_set_string(writable.key, "v", "x"));
  // Deletion matches the name without regard to case, and a second delete finds nothing.
  EXPECT_EQ(kRegistryOk, registry_delete_key(nullptr, "software\\errs"));
  EXPECT_EQ(kRegistryNotFound, registry_delete_key(nullptr, "software\\errs"));
}

TEST(Registry, NamesUpToTheLimitAreStoredAndLongerOnesRefused) {
  trelmon::testing::TempRoot root;
  Key key;
  ASSERT_EQ(kRegistryOk, registry_create_key(nullptr, "SOFTWARE\\Limits", &key.key));
  // 250 plain bytes is the longest name accepted. Each name is written twice to check that
  // replacing a value also works at this length.
  const std::string longest(250, 'n');
  // Each '.' escapes to three bytes, so 83 of them take 249 bytes and 84 would take 252.
  const std::string escaped(83, '.');  // 249 bytes once escaped
  for (const std::string& name : {longest, escaped}) {
    EXPECT_EQ(kRegistryOk, registry_set_string(key.key, name, "first")) << name.size();
    EXPECT_EQ(kRegistryOk, registry_set_string(key.key, name, "second")) << name.size();
    std::string text;
    EXPECT_EQ(kRegistryOk, registry_query_string(key.key, name, text)) << name.size();
    EXPECT_EQ("second", text);
    Key child;
    // A key with the same name as a value lives beside it and can hold a value of that name too.
    EXPECT_EQ(kRegistryOk, registry_create_key(key.key, name, &child.key)) << name.size();
    EXPECT_EQ(kRegistryOk, registry_set_string(child.key, name, "inner")) << name.size();
  }
  std::vector<std::string> names;
  std::string name;
  for (uint32_t i = 0; registry_enum_value(key.key, i, name) == kRegistryOk; ++i) names.push_back(name);
  EXPECT_EQ((std::vector<std::string>{escaped, longest}), names);  // no temporaries listed

  // One more byte, or one more escaped dot, past each limit makes 251 or 252 bytes, and both
  // values and keys refuse it.
  for (const std::string& tooLong : {longest + "n", escaped + "."}) {
    EXPECT_EQ(kRegistryInvalidParameter, registry_set_string(key.key, tooLong, "x")) << tooLong.size();
    Key child;
    EXPECT_EQ(kRegistryInvalidParameter, registry_create_key(key.key, tooLong, &child.key)) << tooLong.size();
  }
}

TEST(Registry, DamagedOrUnknownValuesReadAsAbsent) {
  trelmon::testing::TempRoot root;
  Key key;
  ASSERT_EQ(kRegistryOk, registry_create_key(nullptr, "SOFTWARE\\Orvik", &key.key));
  ASSERT_EQ(kRegistryOk, registry_set_string(key.key, "Good", "value"));
  std::string good;
  ASSERT_TRUE(read_file(valueFile(root.path(), "good"), good));

  // A well-formed record of another type, with a matching check.
  auto record = [](uint32_t type, const std::string& name, const std::string& data) {
    auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    std::string header = u32(type) + u32(static_cast<uint32_t>(name.size())) + u32(static_cast<uint32_t>(data.size()));
    uint32_t hash = 2166136261u;
    // FNV-1a runs over header, name and data; the hash sits between the header and the name in the
    // record.
    for (char c : header + name + data) { hash ^= static_cast<unsigned char>(c); hash *= 16777619u; }
    // The record is an eight-byte tag, then the type, name length and data length, then the hash,
    // then the name and the data.
    return std::string("TRVALUE1") + header + u32(hash) + name + data;
  };
  // Inside the record the name keeps its spelling "Good" while the file name is lower-case, and
  // the data carries its NUL, making six bytes.
  ASSERT_EQ(record(kRegString, "Good", std::string("value", 6)), good);  // the layout the test forges

  std::string flipped = good;
  // Flips one bit of the stored data, so the hash no longer matches.
  flipped[flipped.size() - 2] ^= 0x20;
  // Each case is a failure the reader must treat as absent: wrong length, bad hash, a cut header,
  // noise, a type it does not accept, a kRegDword shorter than four bytes, a name that differs
  // from the file's, and data above kRegistryMaxData.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"truncated", good.substr(0, good.size() - 1)},
      {"extended", good + "x"},
      {"flipped", flipped},
      {"header", good.substr(0, 10)},
      {"garbage", std::string(64, '\xff')},
      {"binary", record(3, "binary", "abc")},
      {"multi", record(7, "multi", std::string("a\0b\0\0", 5))},
      {"shortnumber", record(kRegDword, "shortnumber", "ab")},
      {"othername", record(kRegString, "Different", std::string("x", 2))},
      {"huge", record(kRegString, "huge", std::string(kRegistryMaxData + 1, 'x'))},
  };
  for (const auto& [name, content] : cases) {
    std::ofstream(valueFile(root.path(), name), std::ios::binary) << content;
    uint32_t size = 0;
    char buffer[16] = {};
    EXPECT_EQ(kRegistryNotFound, registry_query_value(key.key, name, nullptr, nullptr, &size)) << name;
    size = sizeof buffer;
    EXPECT_EQ(kRegistryNotFound, registry_query_value(key.key, name, nullptr, buffer, &size)) << name;
  }
  // A pipe in a value's place, or in a key's name file, reads as absent at once: a
  // reader never blocks on it. A key entry whose name holds the path separator could
  // never be opened, and neither could one without a name: they are no keys.
  ASSERT_EQ(0, ::mkfifo(valueFile(root.path(), "pipe").c_str(), 0600));
  uint32_t size = 0;
  // This answers at once; a blocking open of the pipe would hang the test here.
  EXPECT_EQ(kRegistryNotFound, registry_query_value(key.key, "pipe", nullptr, nullptr, &size));
  std::string subkeys = root.path() + "/registry/HKLM/k.software/k.orvik/";
  ASSERT_EQ(0, ::mkdir((subkeys + "k.child").c_str(), 0700));
  // A key whose name file is a pipe is still listed, under the name taken from its directory.
  ASSERT_EQ(0, ::mkfifo((subkeys + "k.child/.name").c_str(), 0600));
  // %5C is the escaped backslash, the separator in key paths.
  ASSERT_EQ(0, ::mkdir((subkeys + "k.a%5Cb").c_str(), 0700));
  ASSERT_EQ(0, ::mkdir((subkeys + "k.@").c_str(), 0700));  // "@" is a value's, never a key's name

  std::vector<std::string> listed;
  std::string name;
  for (uint32_t i = 0; registry_enum_value(key.key, i, name) == kRegistryOk; ++i) listed.push_back(name);
  // Only the good value is listed; none of the damaged files appear, and neither does the pipe.
  EXPECT_EQ(std::vector<std::string>{"Good"}, listed);
  listed.clear();
  for (uint32_t i = 0; registry_enum_subkey(key.key, i, name) == kRegistryOk; ++i) listed.push_back(name);
  // The pipe-named key appears under its lower-case directory name; the backslash and "@" entries
  // are left out.
  EXPECT_EQ(std::vector<std::string>{"child"}, listed);
}

TEST(Registry, TwoProcessesNeverSeeATornValue) {
  trelmon::testing::TempRoot root;
  Key key;
  ASSERT_EQ(kRegistryOk, registry_create_key(nullptr, "SOFTWARE\\Race", &key.key));
  const std::string shortText(7, 'a');
  const std::string longText(5000, 'b');
  const std::string parentText(900, 'c');
  ASSERT_EQ(kRegistryOk, registry_set_string(key.key, "Shared", shortText));

  pid_t child = ::fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    RegistryKey* own = nullptr;
    // The child opens its own handle after fork. Exit code 3 marks a failed open, 4 a failed write
    // and 5 a torn read.
    if (registry_open_key(nullptr, "software\\race", RegistryAccess::write, &own) != kRegistryOk) ::_exit(3);
    int bad = 0;
    for (int i = 0; i < 300; ++i) {
      if (registry_set_string(own, "Shared", i % 2 ? longText : shortText) != kRegistryOk) ::_exit(4);
      std::string seen;
      if (registry_query_string(own, "SHARED", seen) != kRegistryOk ||
          (seen != shortText && seen != longText && seen != parentText)) {
        ++bad;
      }
    }
    registry_close_key(own);
    ::_exit(bad == 0 ? 0 : 5);
  }

  int torn = 0;
  int reads = 0;
  int status = 0;
  for (;;) {
    // Polled without blocking, so the parent keeps reading and writing while the child runs; one
    // more round follows after the child has ended.
    pid_t done = ::waitpid(child, &status, WNOHANG);
    for (int i = 0; i < 20; ++i) {
      std::string seen;
      ++reads;
      if (registry_query_string(key.key, "shared", seen) != kRegistryOk ||
          (seen != shortText && seen != longText && seen != parentText)) {
        ++torn;
      }
    }
    // The parent writes too, so both processes race as writers, and the child must accept
    // parentText as a whole value.
    EXPECT_EQ(kRegistryOk, registry_set_string(key.key, "Shared", parentText));
    if (done == child) break;
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ(0, torn) << "of " << reads << " reads";
}
