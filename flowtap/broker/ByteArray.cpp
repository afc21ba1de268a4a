// ByteArray: the bytes of a broker byte-array value.
#include "broker/ByteArray.h"

#include <cstdio>
#include <new>
#include <string>

#include "support/Logger.h"

namespace trelmon::domains::mb::userexit {

namespace {
const char kClassLabel[] = "class trelmon::domains::mb::userexit::ByteArray";
}  // namespace

ByteArray::ByteArray(const boost::shared_ptr<char[]>& data, int32_t size)
    : data_(data), size_(data && size > 0 ? size : 0) {
  TraceScope trace(kClassLabel, "ByteArray");
}

ByteArray::~ByteArray() { TraceScope trace(kClassLabel, "~ByteArray"); }

const char* ByteArray::getValue() const {
  TraceScope trace(kClassLabel, "getValue");
  return data_.get();
}

int32_t ByteArray::getSize() const {
  TraceScope trace(kClassLabel, "getSize");
  return size_;
}

void ByteArray::log(const char* name) const {
  TraceScope trace(kClassLabel, "log");
  // The text is only for a DEBUG line: nothing is composed while DEBUG is suppressed.
  if (!Logger::enabled(LogLevel::Debug)) return;
  try {
  std::string text;
  text.reserve(static_cast<size_t>(size_) * 3 + 16);
  char word[16];
  for (int32_t i = 0; i < size_; ++i) {
    // Each byte as a signed 8-bit value widened to 32 bits: 0x80 reads ffffff80.
    const auto widened = static_cast<int32_t>(static_cast<signed char>(data_[i]));
    const int n = std::snprintf(word, sizeof word, "%x ", static_cast<unsigned int>(widened));
    if (n > 0) text.append(word, static_cast<size_t>(n) < sizeof word ? n : sizeof word - 1);
  }
  std::snprintf(word, sizeof word, "(%d)", static_cast<int>(size_));
  text += word;
  if (name != nullptr) {
    Logger::debug("ByteArray::log", "Name = %s, Value = %s", name, text.c_str());
  } else {
    Logger::debug("ByteArray::log", "Value = %s", text.c_str());
  }
  } catch (const std::bad_alloc&) {
    // Out of memory for the text: the identifier is simply not logged.
  }
}

}  // namespace trelmon::domains::mb::userexit
