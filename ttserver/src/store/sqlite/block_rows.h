// How a block keeps the two largest parts of an event row, by the block's layout
// (PRAGMA user_version). Layout 3 keeps the lists as the other stores do and the
// vertical link whole. Layout 4 keeps them smaller (STORE.md has the bytes):
// - the lists with each of the plug-in's field names as one byte and every length
//   as a variable-length number (the names were over half the bytes of an event);
// - the vertical link "FlowID=" + the transaction's FlowID as an empty blob (it
//   repeats the FlowID of the row's transaction; NULL stays "no vertical link").
// Both are decided per block: every row of a block has its block's form.
#pragma once
#include <string>
#include <string_view>

#include "ttwire.h"

namespace trelmon::tt {

// The oldest layout a block may have (older single files are upgraded to it) and
// the one new blocks get.
constexpr int kOldestBlockLayout = 3;
constexpr int kCompactBlockLayout = 4;

// An event's lists as a block of layout 4 keeps them, appended to out.
void appendCompactLists(const Event& event, std::string& out);

// Fills the lists of event from a block's lists column: a damaged tail leaves the
// lists from there on empty (as the common form's decoding does).
void decodeBlockLists(int layout, std::string_view stored, Event& event);

// A block's lists column in the common form (encodeEventLists), for code shared with
// the other stores.
std::string commonLists(int layout, std::string_view stored);

// Whether a block of layout 4 keeps vlink of an event of flowId as an empty blob.
bool elidesVerticalLink(std::string_view vlink, std::string_view flowId);
// The vertical link of a row of a block: stored as read (a NULL read as ""), null
// telling a NULL from an empty blob, flowId the row's transaction's.
std::string verticalLinkOf(int layout, std::string stored, bool null, std::string_view flowId);

}  // namespace trelmon::tt
