// Conversions between the collector's UTF-8 strings and the broker's UTF-16 strings.
#pragma once
#include <boost/shared_ptr.hpp>
#include <string>

#include "broker/BrokerBuffer.h"
#include "broker/plugin.h"

namespace trelmon::domains::mb::userexit {

// A shared NUL-terminated UTF-8 string; null means absent or failed. Made with
// allocateBrokerBuffer() or makeSharedText() (BrokerBuffer.h), the characters and
// their count are one block.
typedef boost::shared_ptr<char[]> SharedString;
// A shared NUL-terminated UTF-16 string; null means absent or failed.
typedef boost::shared_ptr<BrokerChar[]> SharedUcsString;

class CciString {
 public:
  // Units before the first zero unit; 0 for a null or empty text.
  static int ucsLength(const BrokerChar* text);
  // Null for a null text or a failed conversion; nothing is logged.
  static SharedUcsString toUcs(const char* text);
  // toUcs() into a buffer of the caller's scope; the text, or null on failure.
  static const BrokerChar* toUcs(const char* text, LocalBrokerBuffer<BrokerChar>& buffer);
  // Null for a null text or a failed conversion, which is logged.
  static SharedString toMbs(const BrokerChar* text);
  // toMbs() into a buffer of the caller's scope; the text, or null on failure.
  static const char* toMbs(const BrokerChar* text, LocalBrokerBuffer<char>& buffer);

 private:
  CciString() = delete;
};

// The last text converted to UTF-8 through this memo, and its result: the same
// units again give the same shared text without asking the broker. A thread keeps
// one per kind of name it reads at every message (its flow name, its input queue's
// name), so each is converted once while it stays the same; one entry bounds it.
// Not thread-safe: each belongs to one thread. The texts it gives are only read.
class MbsMemo {
 public:
  // CciString::toMbs(units), or the last result when units are the same again.
  SharedString toMbs(const BrokerChar* units);

 private:
  std::u16string units_;
  SharedString text_;
};

}  // namespace trelmon::domains::mb::userexit
