// A log file that a writer made under a hidden name and never named.
#pragma once
#include <string>

namespace trelmon::recordlog {

// Removes path when its maker is gone: a live writer holds the file's lock, and one
// that has just made it and not yet locked it names it at once, hence an age of a
// minute first. A file of another user is left alone. Never follows a link.
void removeIfAbandoned(const std::string& path);

}  // namespace trelmon::recordlog
