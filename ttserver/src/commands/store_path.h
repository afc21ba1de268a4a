// What is wrong with the path --db names, said before a store is opened, so that each
// refusal names its cause rather than what SQLite or the file system said on the way.
#pragma once
#include <string>

namespace trelmon::tt {

// Why db cannot be a store for a reader (making is false) or for a server that makes
// its store when there is none (making is true); "" when it may be one, when what
// remains to judge is the store's own contents, and for a PostgreSQL URI.
std::string storePathProblem(const std::string& db, bool making);

}  // namespace trelmon::tt
