// Narrow/UTF-16 conversion through the broker, code page 1208 both ways.
#include "broker/CciString.h"

#include <climits>
#include <cstring>

#include "broker/BrokerBuffer.h"
#include "support/Logger.h"

namespace trelmon::domains::mb::userexit {

namespace {
constexpr int32_t kCodePage = CCI_CODEPAGE_UTF8;
}

int CciString::ucsLength(const BrokerChar* text) {
  TraceScope trace("CciString::ucsLength");
  if (text == nullptr) return 0;
  int length = 0;
  while (text[length] != 0 && length < INT_MAX) ++length;
  return length;
}

SharedUcsString CciString::toUcs(const char* text) {
  TraceScope trace("CciString::toUcs");
  if (text == nullptr) return SharedUcsString();
  const size_t bytes = std::strlen(text);
  if (bytes >= static_cast<size_t>(kMaxBrokerSize)) return SharedUcsString();
  int32_t capacity = static_cast<int32_t>(bytes) + 1;
  SharedUcsString buffer = allocateBrokerBuffer<BrokerChar>(capacity);
  if (!buffer) return SharedUcsString();
  int rc = 0;
  int32_t required = cciMbsToUcs(&rc, text, buffer.get(), capacity, kCodePage);
  if (rc == CCI_BUFFER_TOO_SMALL) {
    if (!isUsableBrokerSize(required)) return SharedUcsString();
    capacity = required + 1;
    buffer = allocateBrokerBuffer<BrokerChar>(capacity);
    if (!buffer) return SharedUcsString();
    rc = 0;
    required = cciMbsToUcs(&rc, text, buffer.get(), capacity, kCodePage);
  }
  if (rc != CCI_SUCCESS) return SharedUcsString();
  buffer[capacity - 1] = 0;  // terminated within the buffer, whatever the broker wrote
  return buffer;
}

SharedString CciString::toMbs(const BrokerChar* text) {
  static const char* const kLabel = "CciString::toMbs";
  TraceScope trace(kLabel);
  if (text == nullptr) return SharedString();
  const int length = ucsLength(text);
  if (length >= kMaxBrokerSize) return SharedString();
  int32_t capacity = length + 1;
  SharedString buffer = allocateBrokerBuffer<char>(capacity);
  if (!buffer) return SharedString();
  int rc = 0;
  int32_t required = cciUcsToMbs(&rc, text, buffer.get(), capacity, kCodePage);
  if (rc == CCI_BUFFER_TOO_SMALL) {
    Logger::debug(kLabel, "Buffer size %d too small (need %d)", capacity, required);
    if (isUsableBrokerSize(required)) {
      capacity = required + 1;
      buffer = allocateBrokerBuffer<char>(capacity);
      if (!buffer) return SharedString();
      rc = 0;
      required = cciUcsToMbs(&rc, text, buffer.get(), capacity, kCodePage);
    }
  }
  if (rc == CCI_SUCCESS) {
    buffer[capacity - 1] = 0;
    Logger::debug(kLabel, "String conversion returned %s", buffer.get());
    return buffer;
  }
  if (rc == CCI_INVALID_CODEPAGE) {
    Logger::error(kLabel, "Invalid codepage %d", kCodePage);
  } else {
    Logger::error(kLabel, "String conversion failed [rc=%d]", rc);
  }
  return SharedString();
}

}  // namespace trelmon::domains::mb::userexit
