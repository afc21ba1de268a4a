// Upgrade steps: (1) the file to layout 3, its log folded in, rollback journal; (2)
// path.upgrade made with the file linked in as block 1, a head (block 2) carrying
// its marks, and a catalogue; (3) the file removed and path.upgrade renamed to path.
// A crash before (3) leaves the file as the store (path.upgrade is made again); a
// crash within (3) leaves path.upgrade complete, and it is renamed.
#include "store/sqlite/block_upgrade.h"

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "store/sqlite/block_catalogue.h"
#include "store/sqlite/block_files.h"
#include "store/sqlite/sqlite_block.h"
#include "store/sqlite/sqlite_statement.h"

namespace trelmon::tt {
namespace fs = std::filesystem;
namespace {

std::string parentOf(const std::string& path) {
  const std::string parent = fs::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

void toLayout3(const std::string& path) {
  std::unique_ptr<SqliteBlock> file = openSqliteBlock(path, StoreAccess::ReadWrite);  // upgrades in place
  execSql(file->handle(), "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE;");
}

}  // namespace

void finishOrStartUpgrade(const std::string& path) {
  const std::string staged = path + ".upgrade";
  std::error_code ec;
  if (!fs::exists(path, ec) && fs::exists(cataloguePath(staged), ec)) {
    if (std::rename(staged.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot rename " + staged);
    syncDirectory(parentOf(path));
    return;
  }
  if (!fs::is_regular_file(path, ec)) return;
  fs::remove_all(staged, ec);
  toLayout3(path);
  storeFaultPoint("upgrade-1");
  fs::create_directory(staged);
  const std::string first = staged + "/" + blockFileName(1);
  if (::link(path.c_str(), first.c_str()) != 0) fs::copy_file(path, first);
  createHeadBlock(staged + "/" + blockFileName(2), first);
  Catalogue c;
  c.nextNumber = 3;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  c.blocks.push_back(BlockEntry{1, BlockState::Sealing, now, 0, 0, 0, 0});
  c.blocks.push_back(BlockEntry{2, BlockState::Head, now, 0, 0, 0, 0});
  writeCatalogue(staged, c);
  storeFaultPoint("upgrade-2");
  fs::remove(path);
  storeFaultPoint("upgrade-3");
  if (std::rename(staged.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot rename " + staged);
  syncDirectory(parentOf(path));
}

}  // namespace trelmon::tt
