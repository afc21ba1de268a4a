// An owned, immutable byte buffer: message and correlation identifiers.
#pragma once
#include <cstdint>

#include <boost/shared_ptr.hpp>

namespace trelmon::domains::mb::userexit {

class ByteArray {
 public:
  // Takes a share of data, which holds at least size bytes; a negative size is 0.
  ByteArray(const boost::shared_ptr<char[]>& data, int32_t size);
  ~ByteArray();

  const char* getValue() const;
  int32_t getSize() const;
  // Writes the bytes at DEBUG as hexadecimal words; name may be null.
  void log(const char* name) const;

 private:
  boost::shared_ptr<char[]> data_;
  int32_t size_;
};

}  // namespace trelmon::domains::mb::userexit
