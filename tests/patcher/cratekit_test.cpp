// Cratekit: the byte layout of written archives, reading them back, damaged archives.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <iostream>
#include <string>
#include <vector>

#include "archive/cratekit.h"
#include "temp_root.h"
#include "test_io.h"

using trelmon::testing::read_whole_file;
using trelmon::testing::run_command;
using trelmon::testing::TempRoot;

namespace {

void write_file(const std::string& path, const std::string& content) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);
}

std::string u32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

std::string extract(crate* c, size_t index, int* err) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* mem = open_memstream(&buf, &len);
  int ok = crate_extract(c, index, mem, err);
  fclose(mem);
  std::string out(buf, len);
  free(buf);
  return ok ? out : "<failed>";
}

// Text and binary contents of several sizes, including more than one bzip2 block.
std::vector<std::string> sample_contents() {
  std::mt19937 rng(7);
  std::string text;
  while (text.size() < 150000) text += "line " + std::to_string(rng() % 1000) + " of the sample\n";
  std::string binary(70000, '\0');
  for (char& b : binary) b = static_cast<char>(rng());
  return {"", "x", text, binary, std::string(300000, 'A')};
}

TEST(Cratekit, EmptyArchiveIsCommentFieldAndTrailer) {
  TempRoot root;
  std::string path = root.path() + "/empty.bak";
  int err = -1;
  crate* c = crate_create(path.c_str(), &err);
  ASSERT_NE(c, nullptr);
  // An optional file that is missing adds nothing.
  EXPECT_EQ(crate_add(c, (root.path() + "/missing").c_str(), "missing", 0, 1, &err), -1);
  EXPECT_EQ(err, CRATE_ERR_OPEN);
  ASSERT_TRUE(crate_close(c, 1, &err));
  EXPECT_EQ(read_whole_file(path), u32(0) + u32(8));

  c = crate_open(path.c_str(), 0, 0, &err);
  ASSERT_NE(c, nullptr) << err;
  EXPECT_EQ(c->count, 0u);
  EXPECT_TRUE(crate_close(c, 0, &err));
}

TEST(Cratekit, OneStoredEntryLayout) {
  TempRoot root;
  std::string src = root.path() + "/a.txt";
  write_file(src, "0123456789");
  std::string path = root.path() + "/one.bak";
  int err = -1;
  crate* c = crate_create(path.c_str(), &err);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(crate_add(c, src.c_str(), "a.txt", 0x5, 0, &err), 10);
  ASSERT_TRUE(crate_close(c, 1, &err));
  // Flags: stored (bit 30), attributes 5, and the record's check: bit 28 and, in bits
  // 12 to 27, the CRC-16/CCITT (initial 0xFFFF) of the name, the sizes, the offset and
  // the flags without the check, 0x57AB.
  std::string expected = "0123456789" + u32(1) + u32(5) + "a.txt" + u32(10) + u32(10) + u32(0) +
                         u32(0x40000005 | 0x10000000 | (0x57ABu << 12)) + u32(0) + u32(37);
  EXPECT_EQ(read_whole_file(path), expected);

  c = crate_open(path.c_str(), 0, 0, &err);
  ASSERT_NE(c, nullptr) << err;
  ASSERT_EQ(c->count, 1u);
  EXPECT_STREQ(c->entries[0].name, "a.txt");
  EXPECT_EQ(extract(c, 0, &err), "0123456789");
  // Read-only archives take no entries.
  EXPECT_EQ(crate_add(c, src.c_str(), "b.txt", 0, 0, &err), -1);
  EXPECT_EQ(err, CRATE_ERR_SEEK);
  crate_close(c, 1, &err);
  EXPECT_EQ(read_whole_file(path), expected);
}

TEST(Cratekit, CompressedEntriesDecompressToTheOriginals) {
  TempRoot root;
  std::vector<std::string> contents = sample_contents();
  std::vector<std::string> paths;
  std::vector<std::string> names;
  for (size_t i = 0; i < contents.size(); i++) {
    paths.push_back(root.path() + "/src" + std::to_string(i));
    names.push_back("dir\\file" + std::to_string(i));
    write_file(paths.back(), contents[i]);
  }
  for (int level : {1, 9}) {
    std::string serial = root.path() + "/serial.bak";
    int err = -1;
    crate* c = crate_create(serial.c_str(), &err);
    ASSERT_NE(c, nullptr);
    for (size_t i = 0; i < paths.size(); i++)
      EXPECT_GE(crate_add(c, paths[i].c_str(), names[i].c_str(), 0, level, &err), 0) << i;
    ASSERT_TRUE(crate_close(c, 1, &err));

    c = crate_open(serial.c_str(), 0, 0, &err);
    ASSERT_NE(c, nullptr) << err;
    ASSERT_EQ(c->count, contents.size());
    for (size_t i = 0; i < contents.size(); i++) {
      EXPECT_EQ(c->entries[i].name, names[i]);
      EXPECT_EQ(c->entries[i].source_size, contents[i].size());
      EXPECT_EQ(c->entries[i].flags & CRATE_FLAG_STORED, 0u);
      EXPECT_TRUE(extract(c, i, &err) == contents[i]) << "entry " << i << " level " << level;
    }
    // The stored data is a plain bzip2 stream: the bzip2 command at the same block
    // size makes the same bytes.
    std::string archive = read_whole_file(serial);
    const crate_entry& e = c->entries[2];
    {
      auto r = run_command("bzip2 -" + std::to_string(level) + " -c < " + paths[2]);
      ASSERT_EQ(r.code, 0);
      EXPECT_TRUE(archive.substr(e.offset, e.stored_size) == r.out);
    }
    crate_close(c, 0, &err);

    // The batch on two threads writes the very same archive.
    std::string batch = root.path() + "/batch.bak";
    c = crate_create(batch.c_str(), &err);
    ASSERT_NE(c, nullptr);
    std::vector<crate_source> sources;
    for (size_t i = 0; i < paths.size(); i++) sources.push_back({paths[i].c_str(), names[i].c_str()});
    EXPECT_EQ(crate_add_batch(c, sources.data(), sources.size(), 0, level, 2, nullptr, nullptr),
              sources.size());
    ASSERT_TRUE(crate_close(c, 1, &err));
    EXPECT_TRUE(read_whole_file(batch) == archive) << "level " << level;
  }
}

// The batch reports every entry in order and stops where the caller says so; what
// was added before stays readable.
TEST(Cratekit, BatchStopsAtTheCallersWord) {
  TempRoot root;
  std::vector<std::string> paths;
  for (int i = 0; i < 6; i++) {
    paths.push_back(root.path() + "/f" + std::to_string(i));
    if (i != 3) write_file(paths.back(), std::string(1000 + i, static_cast<char>('a' + i)));
  }
  std::vector<crate_source> sources;
  for (auto& p : paths) sources.push_back({p.c_str(), p.c_str() + root.path().size() + 1});
  struct Seen {
    std::vector<std::pair<size_t, int>> calls;
  } seen;
  auto done = [](void* ctx, size_t index, int64_t stored, int err) -> int {
    static_cast<Seen*>(ctx)->calls.push_back({index, stored < 0 ? err : 0});
    return stored >= 0;  // stop at the first failure
  };
  std::string path = root.path() + "/stop.bak";
  int err = -1;
  crate* c = crate_create(path.c_str(), &err);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(crate_add_batch(c, sources.data(), sources.size(), 0, 1, 2, done, &seen), 3u);
  ASSERT_TRUE(crate_close(c, 1, &err));
  std::vector<std::pair<size_t, int>> want = {{0, 0}, {1, 0}, {2, 0}, {3, CRATE_ERR_OPEN}};
  EXPECT_EQ(seen.calls, want);
  c = crate_open(path.c_str(), 0, 0, &err);
  ASSERT_NE(c, nullptr) << err;
  ASSERT_EQ(c->count, 3u);
  EXPECT_EQ(extract(c, 2, &err), std::string(1002, 'c'));
  crate_close(c, 0, &err);
}

// Reopened writable, an archive takes more entries after its old ones.
TEST(Cratekit, ReopenedArchiveAppends) {
  TempRoot root;
  std::string a = root.path() + "/a", b = root.path() + "/b";
  write_file(a, "first");
  write_file(b, "second one");
  std::string path = root.path() + "/app.bak";
  int err = -1;
  crate* c = crate_create(path.c_str(), &err);
  ASSERT_GE(crate_add(c, a.c_str(), "a", 0, 1, &err), 0);
  ASSERT_TRUE(crate_close(c, 1, &err));
  c = crate_open(path.c_str(), 0, 1, &err);
  ASSERT_NE(c, nullptr) << err;
  ASSERT_GE(crate_add(c, b.c_str(), "b", 0, 0, &err), 0);
  ASSERT_TRUE(crate_close(c, 1, &err));
  c = crate_open(path.c_str(), 0, 0, &err);
  ASSERT_NE(c, nullptr) << err;
  ASSERT_EQ(c->count, 2u);
  EXPECT_EQ(extract(c, 0, &err), "first");
  EXPECT_EQ(extract(c, 1, &err), "second one");
  crate_close(c, 0, &err);
}

TEST(Cratekit, DamagedArchivesAreRejected) {
  TempRoot root;
  // A valid archive to damage: "0123456789" stored as a.txt (see the layout test).
  std::string good = "0123456789" + u32(1) + u32(5) + "a.txt" + u32(10) + u32(10) + u32(0) +
                     u32(0x40000000) + u32(0) + u32(37);
  std::string long_name(300, 'n');
  struct Case {
    const char* what;
    std::string bytes;
    int err;
  } cases[] = {
      {"shorter than a trailer", "abc", CRATE_ERR_DIRECTORY},
      {"trailer larger than the file", u32(0) + u32(9), CRATE_ERR_DIRECTORY},
      {"trailer below the comment field", u32(0) + u32(4), CRATE_ERR_DIRECTORY},
      {"truncated front", good.substr(3), CRATE_ERR_DIRECTORY},
      {"entry data past the directory", "012345678" + good.substr(10), CRATE_ERR_DIRECTORY},
      {"count larger than the directory", good.substr(0, 10) + u32(1000) + good.substr(14),
       CRATE_ERR_DIRECTORY},
      {"name running into the trailer", good.substr(0, 14) + u32(0xFFFFFFF0) + good.substr(18),
       CRATE_ERR_DIRECTORY},
      {"comment length wrong", good.substr(0, 39) + u32(1) + u32(37), CRATE_ERR_DIRECTORY},
      {"name too long", u32(1) + u32(300) + long_name + u32(0) + u32(0) + u32(0) + u32(0) + u32(0) +
                            u32(4 + 4 + 300 + 16 + 4 + 4),
       CRATE_ERR_TOO_LONG},
      {"comment too long", u32(300) + std::string(300, 'c') + u32(308), CRATE_ERR_TOO_LONG},
  };
  std::string path = root.path() + "/bad.bak";
  for (const auto& k : cases) {
    write_file(path, k.bytes);
    int err = -1;
    crate* c = crate_open(path.c_str(), 0, 0, &err);
    EXPECT_EQ(c, nullptr) << k.what;
    EXPECT_EQ(err, k.err) << k.what;
    if (c != nullptr) crate_close(c, 0, &err);
  }
  // Entry data that is not what the directory says fails on extraction.
  std::string bad_stream = "BZh1garbage" + u32(1) + u32(1) + "x" + u32(5) + u32(11) + u32(0) + u32(0) +
                           u32(0) + u32(4 + 4 + 1 + 16 + 4 + 4);
  write_file(path, bad_stream);
  int err = -1;
  crate* c = crate_open(path.c_str(), 0, 0, &err);
  ASSERT_NE(c, nullptr) << err;
  EXPECT_EQ(extract(c, 0, &err), "<failed>");
  EXPECT_EQ(err, CRATE_ERR_DATA);
  crate_close(c, 0, &err);
}

// The files in a directory, by name.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A restore replaces its target only with data that passed bzip2's checks and the
// recorded size: a flipped byte anywhere in the entry leaves the good file as it was.
TEST(Cratekit, RestoreReplacesATargetOnlyWithCheckedData) {
  TempRoot root;
  const std::string original = sample_contents()[2].substr(0, 300000);
  std::string src = root.path() + "/src";
  write_file(src, original);
  std::string path = root.path() + "/a.bak";
  int err = -1;
  crate* c = crate_create(path.c_str(), &err);
  ASSERT_NE(c, nullptr);
  int64_t stored = crate_add(c, src.c_str(), "data\\big.bin", 0, 1, &err);
  ASSERT_GT(stored, 0);
  ASSERT_TRUE(crate_close(c, 1, &err));
  const std::string good = read_whole_file(path);

  std::string out_dir = root.path() + "/out";
  ASSERT_EQ(run_command("mkdir -p '" + out_dir + "'").code, 0);
  std::string target = out_dir + "/big.bin";
  write_file(target, "the good copy");
  c = crate_open(path.c_str(), 0, 0, &err);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(crate_restore(c, 0, target.c_str(), &err)) << err;
  crate_close(c, 0, &err);
  EXPECT_EQ(read_whole_file(target), original);

  // Flips in the stream header, the block data, the block and stream checksums.
  for (int64_t at : {int64_t{3}, int64_t{20}, stored / 2, stored - 8, stored - 2}) {
    SCOPED_TRACE(at);
    std::string bad = good;
    bad[static_cast<size_t>(at)] = static_cast<char>(bad[static_cast<size_t>(at)] ^ 0x10);
    write_file(path, bad);
    write_file(target, "the good copy");
    c = crate_open(path.c_str(), 0, 0, &err);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(crate_restore(c, 0, target.c_str(), &err));
    EXPECT_EQ(err, CRATE_ERR_DATA);
    crate_close(c, 0, &err);
    EXPECT_EQ(read_whole_file(target), "the good copy");
    EXPECT_EQ(names_in(out_dir), std::vector<std::string>{"big.bin"});  // no temporary left
  }
  // A recorded source size that differs from what the data holds fails the record's
  // check; in an archive written before records had a check (bit 28 clear), it fails
  // on the data instead.
  std::string resized = good;
  size_t directory = static_cast<size_t>(stored) + 4 + 4 + 12;  // count, name length, name
  resized[directory] = static_cast<char>(resized[directory] + 1);
  std::string unchecked = resized;
  size_t flags = directory + 12;
  unchecked[flags + 1] = static_cast<char>(unchecked[flags + 1] & 0x0F);  // bits 12 to 15
  unchecked[flags + 2] = 0;                                               // bits 16 to 23
  unchecked[flags + 3] = static_cast<char>(unchecked[flags + 3] & 0xE0);  // bits 24 to 28
  for (const auto& [bytes, code] : {std::pair{resized, CRATE_ERR_ENTRY}, std::pair{unchecked, CRATE_ERR_DATA}}) {
    write_file(path, bytes);
    c = crate_open(path.c_str(), 0, 0, &err);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(crate_restore(c, 0, target.c_str(), &err));
    EXPECT_EQ(err, code);
    EXPECT_FALSE(crate_restore(c, 1, target.c_str(), &err));
    EXPECT_EQ(err, CRATE_ERR_ARG);
    crate_close(c, 0, &err);
    EXPECT_EQ(read_whole_file(target), "the good copy");
  }
}

// Every single-bit flip over the directory, the comment field and the trailer of a
// backup archive either makes the archive unreadable or marks the entry it hit as
// damaged; no flip ever yields an entry under another name or with another content.
// An archive written before records had a check (bit 28 clear) still reads whole.
TEST(Cratekit, BitFlipsInNamesAndDirectoryAreFoundAndOldArchivesStillRead) {
  TempRoot root;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"config/product.cfg", "setting=1\nother=2\n"},
      {"doc\\CHANGES.txt", sample_contents()[2].substr(0, 4000)},
      {"bin/tool", sample_contents()[3].substr(0, 3000)}};
  std::string path = root.path() + "/core-0.bak";
  int err = -1;
  crate* c = crate_create(path.c_str(), &err);
  ASSERT_NE(c, nullptr);
  for (size_t i = 0; i < files.size(); i++) {
    std::string src = root.path() + "/src" + std::to_string(i);
    write_file(src, files[i].second);
    ASSERT_GT(crate_add(c, src.c_str(), files[i].first.c_str(), 0, 1, &err), 0);
  }
  const uint64_t data_end = c->offset;
  ASSERT_TRUE(crate_close(c, 1, &err));
  const std::string good = read_whole_file(path);

  // What one archive reads as: "" when every entry is as written, else why not.
  auto wrong_entries = [&](const std::string& bytes, size_t* refused, size_t* damaged) {
    write_file(path, bytes);
    crate* a = crate_open(path.c_str(), 0, 0, &err);
    if (a == nullptr) {
      ++*refused;
      return std::string();
    }
    std::string why;
    if (a->count != files.size()) why = "read " + std::to_string(a->count) + " entries";
    for (size_t i = 0; i < a->count && why.empty(); i++) {
      const crate_entry& e = a->entries[i];
      if (e.damaged) {
        ++*damaged;
        if (extract(a, i, &err) != "<failed>" || err != CRATE_ERR_ENTRY) why = "damaged entry extracted";
        continue;
      }
      if (e.name != files[i].first) why = std::string("entry named ") + e.name;
      std::string content = extract(a, i, &err);
      if (content != files[i].second && (content != "<failed>" || err != CRATE_ERR_DATA))
        why = std::string("entry ") + e.name + " extracted with other content";
    }
    crate_close(a, 0, &err);
    return why;
  };

  size_t refused = 0, damaged = 0, flips = 0;
  for (size_t byte = static_cast<size_t>(data_end); byte < good.size(); byte++) {
    for (int bit = 0; bit < 8; bit++) {
      std::string bad = good;
      bad[byte] = static_cast<char>(bad[byte] ^ (1 << bit));
      flips++;
      std::string why = wrong_entries(bad, &refused, &damaged);
      EXPECT_EQ(why, "") << "byte " << byte << " bit " << bit;
    }
  }
  std::cout << flips << " flips: " << refused << " archives refused, " << damaged
            << " entries reported damaged\n";
  // Every flip was noticed, except one per entry: clearing its bit 28 leaves the record
  // as written, read unchecked (and then read right, as checked above).
  EXPECT_EQ(refused + damaged + files.size(), flips);

  // The same archive without the checks, as written before them, reads as written.
  std::string old = good;
  size_t pos = static_cast<size_t>(data_end) + 4;
  for (size_t i = 0; i < files.size(); i++) {
    pos += 4 + files[i].first.size() + 12;
    uint32_t flags = static_cast<uint8_t>(old[pos]) | static_cast<uint8_t>(old[pos + 1]) << 8 |
                     static_cast<uint8_t>(old[pos + 2]) << 16 |
                     static_cast<uint32_t>(static_cast<uint8_t>(old[pos + 3])) << 24;
    ASSERT_EQ(flags & 0xFFFFF000u & ~0x0FFFF000u, 0x10000000u) << files[i].first;
    old.replace(pos, 4, u32(flags & ~0x1FFFF000u));
    pos += 4;
  }
  size_t none = 0;
  EXPECT_EQ(wrong_entries(old, &none, &none), "");
  EXPECT_EQ(none, 0u);
}

TEST(Cratekit, ArgumentAndSourceErrors) {
  TempRoot root;
  int err = -1;
  EXPECT_EQ(crate_create((root.path() + "/no/such/dir/x.bak").c_str(), &err), nullptr);
  EXPECT_EQ(err, CRATE_ERR_OPEN);
  crate* c = crate_create((root.path() + "/x.bak").c_str(), &err);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(crate_add(c, nullptr, "n", 0, 1, &err), -1);
  EXPECT_EQ(err, CRATE_ERR_ARG);
  std::string src = root.path() + "/s";
  write_file(src, "s");
  EXPECT_EQ(crate_add(c, src.c_str(), std::string(256, 'n').c_str(), 0, 1, &err), -1);
  EXPECT_EQ(err, CRATE_ERR_TOO_LONG);
  // A directory opens but cannot be read as a source.
  EXPECT_EQ(crate_add(c, root.path().c_str(), "d", 0, 1, &err), -1);
  EXPECT_EQ(err, CRATE_ERR_READ);
  // An empty source stored adds nothing.
  std::string empty = root.path() + "/e";
  write_file(empty, "");
  EXPECT_EQ(crate_add(c, empty.c_str(), "e", 0, 0, &err), 0);
  EXPECT_TRUE(crate_close(c, 1, &err));
  EXPECT_EQ(read_whole_file(root.path() + "/x.bak"), u32(0) + u32(8));
}

}  // namespace
