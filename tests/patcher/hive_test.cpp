// Hive: children order, paths, the reader's line rules, includes and the writer.
#include "hive/hive.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_root.h"
#include "test_io.h"

namespace {

using trelmon::testing::TempRoot;

// Writes in binary mode so line ends such as "\r\n" reach the file unchanged, and returns the path
// for chaining.
std::string write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return path;
}

std::string read_file(const std::string& path) { return trelmon::testing::read_whole_file(path); }

// Lists a branch's direct children in iterator order. Names are built from name and name_len, so
// no terminator is needed.
std::vector<std::string> child_names(const hive_entry* branch) {
  std::vector<std::string> names;
  hive_iter it;
  hive_iter_start(branch, &it);
  for (hive_entry* e = hive_iter_next(&it); e != nullptr; e = hive_iter_next(&it))
    names.emplace_back(e->name, e->name_len);
  return names;
}

// Frees the hive when the test scope ends, even after a failed ASSERT.
struct Hive {
  hive* h = hive_new();
  ~Hive() { hive_free(h); }
};

// Test files live under a per-test temporary root. saved() writes the hive to saved.hive and
// returns its text.
class HiveFile : public ::testing::Test {
 protected:
  TempRoot root_;
  std::string file(const std::string& name, const std::string& text) {
    return write_file(root_.path() + "/" + name, text);
  }
  std::string saved(hive* h) {
    std::string path = root_.path() + "/saved.hive";
    EXPECT_EQ(hive_save(h, path.c_str()), 0);
    return read_file(path);
  }
};

// Children are kept in pools of 1, 4 and 16 slots. Pools are walked in creation order, and each
// pool lists its entries newest first. With 21 children this gives c1, then c5..c2, then c21..c6.
TEST(HiveChildren, EnumeratesInBlocksOfOneFourSixteenNewestFirst) {
  Hive t;
  std::vector<std::string> expected;
  for (int i = 1; i <= 21; i++) ASSERT_EQ(hive_set_number(t.h, nullptr, i, "c%d", i), 1);
  expected.push_back("c1");
  for (int i = 5; i >= 2; i--) expected.push_back("c" + std::to_string(i));
  for (int i = 21; i >= 6; i--) expected.push_back("c" + std::to_string(i));
  EXPECT_EQ(child_names(t.h->root), expected);

  Hive pqr;
  for (const char* n : {"P", "Q", "R"}) hive_set_value(pqr.h, nullptr, "", "%s", n);
  // P fills the one-slot pool and Q, R go into the four-slot pool, where R, the newest, comes
  // first.
  EXPECT_EQ(child_names(pqr.h->root), (std::vector<std::string>{"P", "R", "Q"}));
}

TEST(HiveChildren, RemovedSlotIsReusedAndEmptyPoolIsReleased) {
  Hive t;
  for (const char* n : {"a", "b", "c", "d", "e", "f"}) hive_set_value(t.h, nullptr, "", "%s", n);
  // Pools: [a] [e d c b] [f].
  EXPECT_EQ(hive_remove(t.h, nullptr, "c"), 1);
  // Removing a name that is already gone returns 0.
  EXPECT_EQ(hive_remove(t.h, nullptr, "c"), 0);
  // x fills c's freed slot and is listed first in that pool, ahead of e.
  hive_set_value(t.h, nullptr, "", "x");  // takes c's slot, newest of its pool
  EXPECT_EQ(child_names(t.h->root), (std::vector<std::string>{"a", "x", "e", "d", "b", "f"}));
  EXPECT_EQ(hive_remove(t.h, nullptr, "a"), 1);  // the one-slot pool empties and goes
  EXPECT_EQ(hive_remove(t.h, nullptr, "f"), 1);  // so does the sixteen-slot pool
  hive_set_value(t.h, nullptr, "", "y");           // a new pool, four times the last (4)
  hive_set_value(t.h, nullptr, "", "z");
  // y and z share the newly made pool, newest first, after the surviving pool.
  EXPECT_EQ(child_names(t.h->root), (std::vector<std::string>{"x", "e", "d", "b", "z", "y"}));
  EXPECT_EQ(hive_child_count(t.h->root), 6u);
}

TEST(HivePaths, ResolveCreateAndRefuse) {
  Hive t;
  ASSERT_EQ(hive_set_value(t.h, nullptr, "D:\\Prod", "/Product/%s", "InstallDir"), 1);
  hive_entry* product = hive_find_branch(t.h, nullptr, "/Product");
  ASSERT_NE(product, nullptr);
  // A relative name resolves from the given branch.
  EXPECT_STREQ(hive_get_value(t.h, product, "InstallDir"), "D:\\Prod");
  // A path starting with '/' resolves from the root even when a branch is given.
  EXPECT_STREQ(hive_get_value(t.h, product, "/Product/InstallDir"), "D:\\Prod");
  EXPECT_EQ(hive_find_branch(t.h, product, "/"), t.h->root);
  // find_branch returns null when the path ends at a value.
  EXPECT_EQ(hive_find_branch(t.h, nullptr, "/Product/InstallDir"), nullptr);  // a value
  // An intermediate value ends the walk, even in create mode.
  EXPECT_EQ(hive_set_value(t.h, nullptr, "x", "/Product/InstallDir/Sub"), 0);
  EXPECT_EQ(hive_make_branch(t.h, nullptr, "/Product/InstallDir"), nullptr);
  // An existing branch is left alone by set value.
  EXPECT_EQ(hive_set_value(t.h, nullptr, "x", "/Product"), 0);
  // A path without a leading slash, given no branch, resolves from the root.
  EXPECT_EQ(hive_find_branch(t.h, nullptr, "Product"), product);

  // Escaped slash: one name, backslash kept. Whole names keep slashes.
  ASSERT_EQ(hive_set_value(t.h, nullptr, "1", "/Files/a\\/b"), 1);
  EXPECT_STREQ(hive_get_value(t.h, hive_find_branch(t.h, nullptr, "Files"), "a\\/b"), "1");
  hive_entry* files = hive_find_branch(t.h, nullptr, "Files");
  // The whole variant takes the formatted text as a single name, slashes included, and creates no
  // /bin branch.
  ASSERT_EQ(hive_set_value_whole(t.h, files, "2", "%s", "/bin/x.dll"), 1);
  EXPECT_EQ(child_names(files), (std::vector<std::string>{"a\\/b", "/bin/x.dll"}));
  EXPECT_EQ(hive_find_branch(t.h, nullptr, "/bin"), nullptr);

  // Numbers: leading decimal, default otherwise.
  hive_set_value(t.h, nullptr, " 12abc", "n1");
  hive_set_value(t.h, nullptr, "abc", "n2");
  // The number comes from the value's leading decimal digits after spaces; a value without digits,
  // or a missing one, gives the default.
  EXPECT_EQ(hive_get_number(t.h, nullptr, -1, "n1"), 12);
  EXPECT_EQ(hive_get_number(t.h, nullptr, -1, "n2"), -1);
  EXPECT_EQ(hive_get_number(t.h, nullptr, -1, "missing"), -1);

  // A formatted path longer than 255 characters is refused, not cut.
  std::string long_name(300, 'x');
  // "/" plus 300 characters is over the 255-character limit and is refused. "/" plus 254 is
  // exactly 255 and is accepted, while "/" plus 255 is refused on lookup too.
  EXPECT_EQ(hive_set_value(t.h, nullptr, "v", "/%s", long_name.c_str()), 0);
  EXPECT_EQ(hive_set_value(t.h, nullptr, "v", "/%s", long_name.substr(0, 254).c_str()), 1);
  EXPECT_EQ(hive_get_value(t.h, nullptr, "/%s", long_name.substr(0, 255).c_str()), nullptr);

  // Remove takes the subtree.
  EXPECT_EQ(hive_remove(t.h, nullptr, "/Product"), 1);
  EXPECT_EQ(hive_get_value(t.h, nullptr, "/Product/InstallDir"), nullptr);
}

// Each leading dot adds one level of depth, and spaces after the dots are skipped. Spaces around
// '=' are trimmed from the name and from the start of the value, but not from its end. Quotes are
// removed, even an unclosed one. A backslash keeps '=' in the name, CR is dropped, and blank or
// dots-and-tab lines are skipped. "#" lines are ordinary branches.
TEST_F(HiveFile, ReaderLineRules) {
  std::string path = file("spec.hive",
                          "Patch\n"
                          ".Name = value\n"
                          ".Quoted=  \"a b\"\n"
                          ".Open=\"a\n"
                          ".A\\=B=X\n"
                          ". Crlf=v\r\n"
                          "\n"
                          ".\t\n"
                          "# note\n"
                          "Tail  \n"
                          ".Spaces=  x  \n"
                          ".Slash/name=1\n"
                          ".Esc\\");
  Hive t;
  ASSERT_EQ(hive_load(t.h, path.c_str()), 0);
  hive_entry* patch = hive_find_branch(t.h, nullptr, "Patch");
  ASSERT_NE(patch, nullptr);
  EXPECT_STREQ(hive_get_value(t.h, patch, "Name"), "value");
  EXPECT_STREQ(hive_get_value(t.h, patch, "Quoted"), "a b");
  EXPECT_STREQ(hive_get_value(t.h, patch, "Open"), "a");
  EXPECT_STREQ(hive_get_value(t.h, patch, "A\\=B"), "X");
  EXPECT_STREQ(hive_get_value(t.h, patch, "Crlf"), "v");
  EXPECT_NE(hive_find_branch_whole(t.h, nullptr, "# note"), nullptr);  // no comments
  hive_entry* tail = hive_find_branch_whole(t.h, nullptr, "Tail  ");
  ASSERT_NE(tail, nullptr);
  EXPECT_STREQ(hive_get_value(t.h, tail, "Spaces"), "x  ");
  // A name read from a file keeps its slash as part of one name.
  hive_entry* slash = hive_lookup(t.h, tail, "Slash/name", 1);
  ASSERT_NE(slash, nullptr);
  EXPECT_STREQ(slash->u.value, "1");
  EXPECT_NE(hive_find_branch_whole(t.h, tail, "Esc\\"), nullptr);  // last backslash escapes nothing
}

TEST_F(HiveFile, OverNestedLineStopsTheLoadWithItsNumber) {
  Hive t;
  // The depth-3 line is the second line, so 2 is returned, and loading stops there: Top stays but
  // After is never read.
  EXPECT_EQ(hive_load(t.h, file("a.hive", "Top\n...Deep=1\nAfter=2\n").c_str()), 2);
  EXPECT_NE(hive_find_branch(t.h, nullptr, "Top"), nullptr);
  EXPECT_EQ(hive_get_value(t.h, nullptr, "After"), nullptr);

  Hive first;  // before any branch line only depth 0 is allowed, even a dots-only line
  EXPECT_EQ(hive_load(first.h, file("b.hive", "V=1\n.\n").c_str()), 2);

  // 127 nested branches (depths 0..126) load; a line at depth 127 is rejected.
  std::string text;
  // Line d has d dots, so 127 lines make one chain of branches down to depth 126.
  for (int d = 0; d <= 126; d++) text += std::string(static_cast<size_t>(d), '.') + "b\n";
  Hive deep;
  EXPECT_EQ(hive_load(deep.h, file("c.hive", text).c_str()), 0);
  text += std::string(127, '.') + "x=1\n";
  Hive deeper;
  EXPECT_EQ(hive_load(deeper.h, file("d.hive", text).c_str()), 128);

  Hive missing;
  EXPECT_EQ(hive_load(missing.h, (root_.path() + "/none.hive").c_str()), -1);
  // A directory cannot be loaded either, and also gives -1.
  EXPECT_EQ(hive_load(missing.h, root_.path().c_str()), -1);  // a directory
}

TEST_F(HiveFile, LongLinesAreReadInPieces) {
  // 1,022 characters at a time: the rest of the line is a line of its own.
  std::string text = "N=" + std::string(1020, 'v') + "W=tail\nNext=1\n";
  Hive t;
  ASSERT_EQ(hive_load(t.h, file("long.hive", text).c_str()), 0);
  EXPECT_EQ(std::string(hive_get_value(t.h, nullptr, "N")), std::string(1020, 'v'));
  EXPECT_STREQ(hive_get_value(t.h, nullptr, "W"), "tail");
  EXPECT_STREQ(hive_get_value(t.h, nullptr, "Next"), "1");
}

TEST_F(HiveFile, ValueLineNeverReplacesABranchAndLoadsMerge) {
  Hive t;
  hive_set_value(t.h, nullptr, "old", "/Product/Version");
  hive_set_value(t.h, nullptr, "kept", "/Product/Other");
  // "Product=flat" is ignored because Product is already a branch. The branch line then merges
  // into it, changing Version and keeping Other. "X=1" makes a value, and the later X branch line
  // leaves it alone and drops ".Y=2" under it.
  ASSERT_EQ(hive_load(t.h, file("m.hive", "Product=flat\nProduct\n.Version=new\nX=1\nX\n.Y=2\n")
                               .c_str()),
            0);
  EXPECT_STREQ(hive_get_value(t.h, nullptr, "/Product/Version"), "new");
  EXPECT_STREQ(hive_get_value(t.h, nullptr, "/Product/Other"), "kept");
  // A branch line naming a value keeps the value; lines under it are dropped.
  EXPECT_STREQ(hive_get_value(t.h, nullptr, "X"), "1");
  EXPECT_EQ(hive_get_value(t.h, nullptr, "/X/Y"), nullptr);
}

TEST_F(HiveFile, RoundTripAndWhatItLoses) {
  Hive t;
  hive_set_value(t.h, nullptr, "D:\\Prod", "/Product/InstallDir");
  hive_set_number(t.h, nullptr, 3, "/Components/core/CurrentRevision");
  hive_set_value(t.h, nullptr, "  padded", "/Odd/Blank");
  hive_set_value(t.h, nullptr, "\"quoted\"", "/Odd/Quote");
  std::string text = saved(t.h);
  // Root children come out as Product, then Odd before Components: Product fills the one-slot
  // pool, and in the four-slot pool Odd is newer than Components. Values are written raw, so the
  // reload trims the leading spaces and removes the quotes.
  EXPECT_EQ(text,
            "Product\n.InstallDir=D:\\Prod\nOdd\n.Blank=  padded\n.Quote=\"quoted\"\n"
            "Components\n.core\n..CurrentRevision=3\n");
  Hive back;
  ASSERT_EQ(hive_load(back.h, (root_.path() + "/saved.hive").c_str()), 0);
  EXPECT_STREQ(hive_get_value(back.h, nullptr, "/Odd/Blank"), "padded");
  EXPECT_STREQ(hive_get_value(back.h, nullptr, "/Odd/Quote"), "quoted");
  EXPECT_STREQ(hive_get_value(back.h, nullptr, "/Product/InstallDir"), "D:\\Prod");

  // Saving to a missing directory returns -1.
  EXPECT_EQ(hive_save(t.h, (root_.path() + "/no/such/dir/x.hive").c_str()), -1);
}

TEST_F(HiveFile, IncludesMergeAndCyclesAreRefused) {
  std::string dir = root_.path();
  file("inner.hive", "Sub\n.Val=1\nTop=2\n");
  file("self.hive", "Before=1\n#include " + dir + "/self.hive\nAfter=1\n");
  std::string outer = file("outer.hive", "A\n.#include  " + dir + "/inner.hive\n" +
                                             ".#include " + dir + "/missing.hive\n" + ".Z=3\n");
  Hive t;
  ASSERT_EQ(hive_load(t.h, outer.c_str()), 0);
  EXPECT_STREQ(hive_get_value(t.h, nullptr, "/A/Sub/Val"), "1");
  EXPECT_STREQ(hive_get_value(t.h, nullptr, "/A/Top"), "2");
  EXPECT_STREQ(hive_get_value(t.h, nullptr, "/A/Z"), "3");

  Hive self;
  // A file that includes itself is refused, and the lines after the include are still read.
  ASSERT_EQ(hive_load(self.h, (dir + "/self.hive").c_str()), 0);
  EXPECT_STREQ(hive_get_value(self.h, nullptr, "After"), "1");

  // A chain of 20 files: the first 16 are read, the rest refused.
  for (int i = 0; i < 20; i++)
    file("chain" + std::to_string(i) + ".hive",
         "L" + std::to_string(i) + "=1\n#include " + dir + "/chain" + std::to_string(i + 1) +
             ".hive\n");
  Hive chain;
  ASSERT_EQ(hive_load(chain.h, (dir + "/chain0.hive").c_str()), 0);
  // chain0 through chain15 are read (L0..L15), and the include of chain16 is refused.
  EXPECT_STREQ(hive_get_value(chain.h, nullptr, "L15"), "1");
  EXPECT_EQ(hive_get_value(chain.h, nullptr, "L16"), nullptr);
}

TEST_F(HiveFile, IncludesThatFanOutStopAtTheFileBudget) {
  // Each level includes the next at two branches: 2^14 - 2 includes unbounded.
  std::string dir = root_.path();
  // Every level includes the next one twice, so the number of include lines roughly doubles with
  // each level.
  for (int i = 0; i < 14; i++) {
    std::string next = dir + "/fan" + std::to_string(i + 1) + ".hive";
    file("fan" + std::to_string(i) + ".hive",
         "Here=1\nX\n.#include " + next + "\nY\n.#include " + next + "\n");
  }
  file("fan14.hive", "Here=1\n");
  Hive t;
  ASSERT_EQ(hive_load(t.h, (dir + "/fan0.hive").c_str()), 0);
  std::string text = saved(t.h);
  size_t files = 0;
  // Each loaded file adds one "Here=1", so the count is the top file plus every included file that
  // the budget allowed.
  for (size_t at = text.find("Here=1"); at != std::string::npos; at = text.find("Here=1", at + 1))
    files++;
  EXPECT_EQ(files, 1u + HIVE_MAX_INCLUDED_FILES);
}

}  // namespace
