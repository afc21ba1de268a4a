// Narrow/UTF-16 conversion through the broker, code page 1208 both ways.
#include "broker/CciString.h"

#include <climits>
#include <cstring>

#include "broker/BrokerBuffer.h"
#include "support/Logger.h"

namespace trelmon::domains::mb::userexit {

namespace {
// Used by every conversion in both directions, so text that leaves and returns through the broker
// keeps one encoding.
constexpr int32_t kCodePage = CCI_CODEPAGE_UTF8;
}

int CciString::ucsLength(const BrokerChar* text) {
  TraceScope trace("CciString::ucsLength");
  if (text == nullptr) return 0;
  // Counting stops at INT_MAX so the result fits in int; both callers then reject any length at or
  // above kMaxBrokerSize before the broker is asked.
  int length = 0;
  while (text[length] != 0 && length < INT_MAX) ++length;
  return length;
}

SharedUcsString CciString::toUcs(const char* text) {
  TraceScope trace("CciString::toUcs");
  if (text == nullptr) return SharedUcsString();
  const size_t bytes = std::strlen(text);
  // Rejecting kMaxBrokerSize bytes and more keeps bytes + 1 a usable broker size within int32.
  if (bytes >= static_cast<size_t>(kMaxBrokerSize)) return SharedUcsString();
  // A UTF-8 text of n bytes never needs more than n UTF-16 units, so n + 1 units ("abc" asks with
  // 4) normally takes one call; a 22 still gets one retry with the required size plus one.
  BrokerAnswer<BrokerChar> answer = askBroker<BrokerChar>(
      static_cast<int32_t>(bytes) + 1, BrokerResultKind::Terminated, 1,
      [text](int* rc, BrokerChar* buffer, int32_t capacity) {
        return cciMbsToUcs(rc, text, buffer, capacity, kCodePage);
      },
      Silently());
  return answer.ok() ? answer.buffer : SharedUcsString();
}

const BrokerChar* CciString::toUcs(const char* text, LocalBrokerBuffer<BrokerChar>& buffer) {
  TraceScope trace("CciString::toUcs");
  if (text == nullptr) return nullptr;
  const size_t bytes = std::strlen(text);
  if (bytes >= static_cast<size_t>(kMaxBrokerSize)) return nullptr;
  // Buffer is a reference here, so the handshake fills the caller's buffer; the returned pointer
  // stays valid only until that buffer is reset again.
  BrokerAnswer<BrokerChar, LocalBrokerBuffer<BrokerChar>&> answer{buffer};
  askBrokerInto(
      answer, static_cast<int32_t>(bytes) + 1, BrokerResultKind::Terminated, 1,
      [text](int* rc, BrokerChar* units, int32_t capacity) {
        return cciMbsToUcs(rc, text, units, capacity, kCodePage);
      },
      Silently());
  return answer.ok() ? buffer.get() : nullptr;
}

namespace {

// The conversion to UTF-8 into answer's buffer, logged as toMbs() logs it.
template <typename Buffer>
bool convertToMbs(const BrokerChar* text, BrokerAnswer<char, Buffer>& answer) {
  static const char* const kLabel = "CciString::toMbs";
  const int length = CciString::ucsLength(text);
  if (length >= kMaxBrokerSize) return false;
  // One byte per unit fits only single-byte characters: "ééé" (3 units, 6 bytes) first gets 4
  // bytes, answers 22, is logged at DEBUG and is asked again with the reported size plus one.
  askBrokerInto(
      answer, length + 1, BrokerResultKind::Terminated, 1,
      [text](int* rc, char* buffer, int32_t capacity) {
        return cciUcsToMbs(rc, text, buffer, capacity, kCodePage);
      },
      [](int32_t capacity, int32_t required) {
        Logger::debug(kLabel, "Buffer size %d too small (need %d)", capacity, required);
      });
  if (answer.ok()) {
    Logger::debug(kLabel, "String conversion returned %s", &answer.buffer[0]);
    return true;
  }
  // A required size the handshake found unusable leaves rc at 22, which is logged as a failed
  // conversion.
  if (answer.rc == CCI_INVALID_CODEPAGE) {
    Logger::error(kLabel, "Invalid codepage %d", kCodePage);
  } else {
    Logger::error(kLabel, "String conversion failed [rc=%d]", answer.rc);
  }
  return false;
}

}  // namespace

SharedString CciString::toMbs(const BrokerChar* text) {
  TraceScope trace("CciString::toMbs");
  if (text == nullptr) return SharedString();
  BrokerAnswer<char> answer;
  return convertToMbs(text, answer) ? answer.buffer : SharedString();
}

const char* CciString::toMbs(const BrokerChar* text, LocalBrokerBuffer<char>& buffer) {
  TraceScope trace("CciString::toMbs");
  if (text == nullptr) return nullptr;
  BrokerAnswer<char, LocalBrokerBuffer<char>&> answer{buffer};
  return convertToMbs(text, answer) ? buffer.get() : nullptr;
}

SharedString MbsMemo::toMbs(const BrokerChar* units) {
  if (units == nullptr) return SharedString();
  const auto length = static_cast<size_t>(CciString::ucsLength(units));
  // A hit needs a stored successful result and units equal over their whole length; failed
  // conversions are not remembered, so a text that keeps failing asks the broker every time.
  if (text_ && units_.compare(0, std::u16string::npos, units, length) == 0) return text_;
  SharedString text = CciString::toMbs(units);
  if (text) {
    units_.assign(units, length);
    text_ = text;
  }
  return text;
}

}  // namespace trelmon::domains::mb::userexit
