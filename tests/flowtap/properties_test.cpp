// key=value settings files: line limits, comments, blanks and repeated keys.
#include "support/Properties.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "temp_root.h"

using namespace trelmon::domains::mb::userexit;

namespace {

class PropertiesTest : public ::testing::Test {
 protected:
  // Writes content in binary mode so CR bytes reach the parser as given, loads it into a fresh
  // Properties and returns every parsed entry.
  std::map<std::string, std::string> load(const std::string& content) {
    std::string path = root_.path() + "/settings.cfg";
    std::ofstream(path, std::ios::binary) << content;
    Properties properties;
    properties.load(path.c_str());
    return properties.entries();
  }

  trelmon::testing::TempRoot root_;
};

using Map = std::map<std::string, std::string>;

}  // namespace

TEST_F(PropertiesTest, ParsesLinesAsTheFilesAreWritten) {
  struct Case {
    const char* what;
    std::string content;
    Map expected;
  };
  // Spaces around key and value are trimmed but tabs are not; '#' ends the line wherever it
  // appears, even inside a path; a line without '=' is skipped; a line over the limit stops
  // reading, so b=3 after it is lost.
  const std::vector<Case> cases = {
      {"blanks stripped, tabs kept", "  a  =  one  \nb=\tx\t\n\tc=3\n", {{"a", "one"}, {"b", "\tx\t"}, {"\tc", "3"}}},
      {"hash cuts keys and values", "# comment\nttas.address = tcp:h:1 # note\nf=c:/logs/a#b.log\n#x=1\n",
       {{"ttas.address", "tcp:h:1"}, {"f", "c:/logs/a"}}},
      {"first equals splits", "k==v=w\n=empty key\nno equals here\n", {{"k", "=v=w"}, {"", "empty key"}}},
      {"later key replaces", "logging.maxfiles=5\nlogging.maxfiles=7\n", {{"logging.maxfiles", "7"}}},
      {"case kept", "Level=INFO\nlevel=info\n", {{"Level", "INFO"}, {"level", "info"}}},
      {"CRLF and last line without end", "a=1\r\nb=2", {{"a", "1"}, {"b", "2"}}},
      {"long line ends reading",
       "a=1\n" + std::string(300, 'x') + "=2\nb=3\n", {{"a", "1"}}},
      {"empty file", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, load(c.content)) << c.what;
}

TEST_F(PropertiesTest, FirstLineHolds254AndLaterLines255Characters) {
  // length counts the characters of the line without its '\n': line(254, 'a') is "a=" followed by
  // 252 'v'.
  auto line = [](size_t length, char key) { return std::string(1, key) + "=" + std::string(length - 2, 'v') + "\n"; };
  EXPECT_EQ(1u, load(line(254, 'a')).size());
  EXPECT_EQ(0u, load(line(255, 'a') + line(10, 'b')).size());
  EXPECT_EQ(2u, load(line(10, 'a') + line(255, 'b')).size());
  Map cut = load(line(10, 'a') + line(256, 'b') + line(10, 'c'));
  EXPECT_EQ(Map({{"a", std::string(8, 'v')}}), cut);
  // line(255) is 256 characters with its '\n' at index 255; a CR placed before it does not count
  // against the 255.
  EXPECT_EQ(2u, load(line(10, 'a') + line(255, 'b').insert(255, "\r")).size());  // CR LF ends the line
  // A CR that is not followed by the line feed is a character of the line.
  EXPECT_EQ(Map({{"a", std::string(8, 'v')}}),
            load(line(10, 'a') + line(255, 'b').insert(255, "\rv") + line(10, 'c')));
  // 254 characters plus CR and v make a 256-character first line, so nothing at all is read.
  EXPECT_EQ(0u, load(line(254, 'a').insert(254, "\rv")).size());
}

TEST_F(PropertiesTest, MissingFilesAndNullArgumentsChangeNothing) {
  std::string path = root_.path() + "/settings.cfg";
  std::ofstream(path) << "a=1\n";
  Properties properties;
  properties.load(path.c_str());
  // A null path and a missing file both leave the entries from the first load; get returns "" for
  // an absent or null key.
  properties.load(nullptr);
  properties.load((root_.path() + "/absent.cfg").c_str());
  EXPECT_EQ("1", properties.get("a"));
  EXPECT_EQ("", properties.get("b"));
  EXPECT_EQ("", properties.get(nullptr));
}
