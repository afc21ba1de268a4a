// The upgrade of a single-file store (layouts 0 to 3) into a block store.
#pragma once
#include <string>

namespace trelmon::tt {

// When path is a single-file store, makes it a block store in the same place: the
// file, brought to layout 3, becomes the first block (to be sealed), and a new head
// carries its sessions' marks and its last event id, so every event keeps its id
// and no resent event is stored twice. The new directory is built beside the file
// (path.upgrade) and takes its place at the end; an upgrade cut short is finished or
// started again by the next call. Does nothing for a directory or a missing path.
void finishOrStartUpgrade(const std::string& path);

}  // namespace trelmon::tt
