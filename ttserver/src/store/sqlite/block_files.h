// The file steps of the block store that more than one part takes: making a head that
// carries the marks on, the fault points of the tests, and syncing.
#pragma once
#include <cstdint>
#include <string>

namespace trelmon::tt {

// Makes the block file path as a new head: the tables of a block, and, when previous
// is given, the sessions' marks and the highest event id given copied from it, in one
// transaction. A file left there by an interrupted attempt is replaced.
void createHeadBlock(const std::string& path, const std::string& previous);

// Removes path and SQLite's files beside it (-wal, -shm, -journal); missing ones are fine.
void removeBlockFiles(const std::string& path);

// text as an SQL string literal (a path for ATTACH or VACUUM INTO).
std::string sqlQuoted(const std::string& text);

// Makes path's contents durable (a file, or a directory's entries).
void syncFile(const std::string& path);
void syncDirectory(const std::string& dir);

// A test's way to stop the process at one step of a roll, a seal or an upgrade: when
// TTSERVER_STORE_KILL_AT names step, the process kills itself (SIGKILL) there.
void storeFaultPoint(const char* step);

}  // namespace trelmon::tt
