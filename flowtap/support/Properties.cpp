// Reading key=value settings files.
#include "support/Properties.h"

#include <cstdio>

#include "platform/paths.h"

namespace trelmon::domains::mb::userexit {

namespace {

constexpr size_t kFirstLineLimit = 254;
constexpr size_t kLineLimit = 255;

std::string stripSpaces(const std::string& text) {
  size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

// Reads one line without its line end (a CR before the LF counts as part of the
// line end, as text mode has it). False at the end of the file. Stops collecting
// once the line is longer than limit; *tooLong tells.
bool readLine(FILE* file, size_t limit, std::string& line, bool& tooLong) {
  line.clear();
  tooLong = false;
  int c = std::fgetc(file);
  if (c == EOF) return false;
  size_t length = 0;  // the whole line, also what is not collected
  int previous = EOF;
  for (; c != EOF && c != '\n'; previous = c, c = std::fgetc(file)) {
    ++length;
    if (line.size() <= limit) line += static_cast<char>(c);
  }
  if (c == '\n' && previous == '\r') {  // CR LF: the CR is part of the line end
    --length;
    if (line.size() > length) line.pop_back();
  }
  tooLong = length > limit;
  return true;
}

}  // namespace

void Properties::load(const char* path) {
  if (path == nullptr) return;
  FILE* file = std::fopen(platform::native_path(path).c_str(), "r");
  if (file == nullptr) return;
  std::string line;
  bool tooLong = false;
  for (size_t number = 0; readLine(file, number == 0 ? kFirstLineLimit : kLineLimit, line, tooLong);
       ++number) {
    if (tooLong) break;
    // The text ends at a NUL byte as well as at "#".
    line = line.substr(0, line.find_first_of(std::string("#\0", 2)));
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    entries_[stripSpaces(line.substr(0, equals))] = stripSpaces(line.substr(equals + 1));
  }
  std::fclose(file);
}

std::string Properties::get(const char* key) const {
  if (key == nullptr) return "";
  auto found = entries_.find(key);
  return found != entries_.end() ? found->second : "";
}

}  // namespace trelmon::domains::mb::userexit
