// Reading the tags that an installer program writes on its standard output.
#pragma once
#include <stdio.h>

#include <map>
#include <string>

namespace frontend {

struct Tag {
  std::string raw;    // the tag as read, from "<" to ">" (or the stray text)
  std::string name;   // MESSAGE, GETVAR, SETVAR, ...; empty for stray text
  std::string text;   // MESSAGE and VERBOSEMESSAGE: the text between the quotes
  std::string word;   // the first bare word (GETVAR's variable name)
  std::map<std::string, std::string> attrs;  // attribute values, quotes removed
};

// Reads the next tag; false at the end of the stream. MESSAGE texts end at "'>" and
// a line feed (or the end of the stream); attribute values quoted with ' or " end at
// a matching quote followed by a blank, ">" or the end of the stream, so that values
// may contain quotes and ">".
bool read_tag(FILE* in, Tag& tag);

}  // namespace frontend
