// Buffers handed to the broker, and the sizes the collector accepts from it.
#pragma once
#include <cstdint>
#include <new>

#include <boost/shared_array.hpp>

namespace trelmon::domains::mb::userexit {

// A size the broker reports (units or bytes) beyond this, or below 0, is taken as a
// failure of the call that reported it: it is never allocated or used as a length.
constexpr int32_t kMaxBrokerSize = 16 * 1024 * 1024;

inline bool isUsableBrokerSize(int32_t size) { return size >= 0 && size <= kMaxBrokerSize; }

// A zero-filled array of count elements (at least one); null if memory is short.
template <typename T>
boost::shared_array<T> allocateBrokerBuffer(int32_t count) {
  if (count < 1) count = 1;
  return boost::shared_array<T>(new (std::nothrow) T[static_cast<size_t>(count)]());
}

}  // namespace trelmon::domains::mb::userexit
