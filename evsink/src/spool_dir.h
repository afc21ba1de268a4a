// The spool directory: its creation, the room its files take, and taking one file to
// send it. A file being written or sent is locked (flock), so that two libraries of
// one installation never send or remove the same file at once.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace trelmon::evsink {

// Creates dir and its missing parents, readable only by their owner. False with the
// reason when it cannot.
bool makeSpoolDir(const std::string& dir, std::string& error);
// Bytes the spool files in dir take together.
uint64_t spoolBytes(const std::string& dir);
// The spool files in dir, oldest first. Files that a shutdown began and never named
// (its process died) are removed on the way.
std::vector<std::string> spoolFiles(const std::string& dir);
// Opens path for reading with an exclusive lock; -1 when another holds it, or it is
// gone, not a regular file, or unreadable.
int takeSpoolFile(const std::string& path);

}  // namespace trelmon::evsink
