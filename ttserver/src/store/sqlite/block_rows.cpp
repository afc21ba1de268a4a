// The row forms of a block's layout (see block_rows.h).
#include "store/sqlite/block_rows.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "store/common/row_assembly.h"

namespace trelmon::tt {
namespace {

// The field names the plug-in writes, each kept as its number (1 to 14) in a block of
// layout 4. Fixed by the stored form: a name may be added at the end, never moved.
// A name that is not here is kept as 0 and the name's bytes.
constexpr std::array<std::string_view, 14> kKnownNames = {
    "UserExitBuild", "ProcessID",     "ThreadID",      "QueueManagerName", "QueueName",
    "MessageID",     "CorrelationID", "PutDate",       "PutTime",          "ZKMBID",
    "ComponentName", "TransactionName", "ApplicationName", "ServerName"};

constexpr std::string_view kFlowIdPrefix = "FlowID=";
constexpr size_t kMaxBytes = 0xFFFF;  // the common form's limit on a name or value

// Unsigned LEB128: seven bits a byte, low bits first, the high bit set on all but the last.
void putNumber(std::string& out, size_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

void putBytes(std::string& out, std::string_view bytes) {
  bytes = bytes.substr(0, kMaxBytes);
  putNumber(out, bytes.size());
  out.append(bytes);
}

void putList(std::string& out, const ValueList& list) {
  const size_t n = std::min(list.size(), kMaxListEntries);
  putNumber(out, n);
  for (size_t i = 0; i < n; ++i) {
    const auto known = std::find(kKnownNames.begin(), kKnownNames.end(), list[i].name);
    if (known != kKnownNames.end()) {
      out.push_back(static_cast<char>(known - kKnownNames.begin() + 1));
    } else {
      out.push_back('\0');
      putBytes(out, list[i].name);
    }
    putBytes(out, list[i].bytes);
  }
}

// Reads the compact form; every length is checked against what is left.
class CompactReader {
 public:
  explicit CompactReader(std::string_view in) : in_(in) {}

  bool list(ValueList& out) {
    out.clear();
    const std::optional<size_t> n = number();
    if (!n || *n > kMaxListEntries || *n > left() / 2) return false;  // an entry takes two bytes at least
    out.resize(*n);
    for (Value& v : out)
      if (!name(v.name) || !bytes(v.bytes)) return false;
    return true;
  }

 private:
  size_t left() const { return in_.size() - at_; }

  std::optional<size_t> number() {
    size_t n = 0;
    for (int shift = 0; shift < 21; shift += 7) {  // lengths and counts fit in three bytes
      if (at_ == in_.size()) return std::nullopt;
      const auto byte = static_cast<unsigned char>(in_[at_++]);
      n |= static_cast<size_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return n;
    }
    return std::nullopt;
  }

  bool bytes(std::string& out) {
    const std::optional<size_t> n = number();
    if (!n || *n > left()) return false;
    out.assign(in_.substr(at_, *n));
    at_ += *n;
    return true;
  }

  bool name(std::string& out) {
    if (at_ == in_.size()) return false;
    const auto code = static_cast<unsigned char>(in_[at_++]);
    if (code == 0) return bytes(out);
    if (code > kKnownNames.size()) return false;
    out.assign(kKnownNames[code - 1]);
    return true;
  }

  std::string_view in_;
  size_t at_ = 0;
};

ValueList* listsOf(Event& e, size_t i) {
  ValueList* lists[] = {&e.transactionData, &e.horizontalStitchIds, &e.verticalStitchIds, &e.horizontalContext,
                        &e.verticalContext};
  return lists[i];
}

}  // namespace

void appendCompactLists(const Event& e, std::string& out) {
  putList(out, e.transactionData);
  putList(out, e.horizontalStitchIds);
  putList(out, e.verticalStitchIds);
  putList(out, e.horizontalContext);
  putList(out, e.verticalContext);
}

void decodeBlockLists(int layout, std::string_view stored, Event& e) {
  if (layout < kCompactBlockLayout) {
    decodeEventLists(std::string(stored), e);
    return;
  }
  CompactReader reader(stored);
  for (size_t i = 0; i < 5; ++i) {
    if (reader.list(*listsOf(e, i))) continue;
    for (size_t rest = i; rest < 5; ++rest) listsOf(e, rest)->clear();
    return;
  }
}

std::string commonLists(int layout, std::string_view stored) {
  if (layout < kCompactBlockLayout) return std::string(stored);
  Event e;
  decodeBlockLists(layout, stored, e);
  return encodeEventLists(e);
}

bool elidesVerticalLink(std::string_view vlink, std::string_view flowId) {
  return vlink.size() == kFlowIdPrefix.size() + flowId.size() && vlink.substr(0, kFlowIdPrefix.size()) == kFlowIdPrefix &&
         vlink.substr(kFlowIdPrefix.size()) == flowId;
}

std::string verticalLinkOf(int layout, std::string stored, bool null, std::string_view flowId) {
  if (layout < kCompactBlockLayout || null || !stored.empty()) return stored;
  std::string whole(kFlowIdPrefix);
  whole.append(flowId);
  return whole;
}

}  // namespace trelmon::tt
