// Settings read from a key=value text file.
#pragma once
#include <map>
#include <string>

namespace trelmon::domains::mb::userexit {

// An ordered map from key to value, filled from a file of "key = value" lines.
// Keys and values are case-sensitive.
class Properties {
 public:
  // Reads path (Windows-style or native) into the map; a null path or a file that
  // cannot be opened leaves the map unchanged. Rules: the first line holds at most
  // 254 characters and later lines 255 (a longer line ends the reading, it and the
  // rest are not taken); a "#" cuts the line; lines without "=" are skipped; the key
  // is the text before the first "=", the value the rest; spaces (not tabs) around
  // both are stripped; a later key replaces an earlier one.
  void load(const char* path);

  // The value stored for key; "" when the key is absent or null.
  std::string get(const char* key) const;

  const std::map<std::string, std::string>& entries() const { return entries_; }

 private:
  std::map<std::string, std::string> entries_;
};

}  // namespace trelmon::domains::mb::userexit
