// Buffers handed to the broker, and the one handshake by which they are filled.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "broker/plugin.h"

namespace trelmon::domains::mb::userexit {

// A size the broker reports (units or bytes) beyond this, or below 0, is taken as a
// failure of the call that reported it: it is never allocated or used as a length.
constexpr int32_t kMaxBrokerSize = 16 * 1024 * 1024;

inline bool isUsableBrokerSize(int32_t size) { return size >= 0 && size <= kMaxBrokerSize; }

// A zero-filled array of count elements (at least one), in one block with its
// count. Like every allocation of the plug-in it throws std::bad_alloc when memory
// is short; the entry points the broker calls catch it (nothing is half-done:
// buffers are owned from the start).
template <typename T>
boost::shared_ptr<T[]> allocateBrokerBuffer(int32_t count) {
  if (count < 1) count = 1;
  return boost::make_shared<T[]>(static_cast<size_t>(count));
}

// An array of count characters left for the caller to fill, in one block with its
// count; throws std::bad_alloc.
inline boost::shared_ptr<char[]> makeSharedText(size_t count) {
  return boost::make_shared_noinit<char[]>(count);
}

// A buffer for a value that is used and dropped within one scope (a name to look
// up, a text to convert again): up to N elements it lives in the holder itself, so
// the common case allocates nothing; larger sizes go to the heap. Unlike the shared
// buffers it is not zero-filled, only terminated at both ends (an empty text, and
// no text read from it runs past its end): the broker writes what it answers, and
// clearing the whole buffer for every call cost more than most of the calls did.
template <typename T, size_t N = 256>
class LocalBrokerBuffer {
 public:
  LocalBrokerBuffer() = default;
  LocalBrokerBuffer(const LocalBrokerBuffer&) = delete;
  LocalBrokerBuffer& operator=(const LocalBrokerBuffer&) = delete;
  // Makes room for count elements (at least one), the first and the last of them
  // zero; throws std::bad_alloc.
  void reset(int32_t count) {
    if (count < 1) count = 1;
    const auto size = static_cast<size_t>(count);
    if (size <= N) {
      heap_.reset();
      data_ = inline_;
    } else {
      heap_.reset(new T[size]);
      data_ = heap_.get();
    }
    data_[0] = T();
    data_[size - 1] = T();
  }
  T* get() const { return data_; }
  T& operator[](size_t i) const { return data_[i]; }

 private:
  T inline_[N];
  std::unique_ptr<T[]> heap_;
  T* data_ = inline_;
};

// What a buffer handshake ended with.
template <typename T, typename Buffer = boost::shared_ptr<T[]>>
struct BrokerAnswer {
  Buffer buffer;                  // the buffer of the last call
  int32_t capacity = 0;           // its size in elements, as given to the broker
  int32_t result = 0;             // what the last call returned (size required or delivered)
  int rc = CCI_SUCCESS;           // the last call's return code (22 when a size was unusable)
  bool lengthRefused = false;     // success, but a Length result outside the buffer
  bool ok() const { return rc == CCI_SUCCESS && !lengthRefused; }
};

// How the broker's result is read on success.
enum class BrokerResultKind {
  Terminated,  // a size required; the text is terminated within the buffer
  Length,      // the number of elements delivered; it must lie within the buffer
};

// Gives a buffer of either kind count zero-filled elements.
template <typename T>
void resetBrokerBuffer(boost::shared_ptr<T[]>* buffer, int32_t count) {
  *buffer = allocateBrokerBuffer<T>(count);
}

template <typename T, size_t N>
void resetBrokerBuffer(LocalBrokerBuffer<T, N>* buffer, int32_t count) {
  buffer->reset(count);
}

// The broker's buffer handshake, written once: ask with firstCapacity elements; on
// 22, call onTooSmall(capacity, required) (the caller's log line), and unless the
// size required is unusable, ask once more with required + extra elements (extra is
// 1 for a terminator, 0 where the caller wants exactly the size). The second
// answer decides. call(rc, buffer, capacity) makes one broker call and returns its
// result. On success a Terminated buffer is terminated at its last element; a
// Length result outside the buffer makes the answer a failure (lengthRefused).
//
// This form fills a buffer the caller holds (a LocalBrokerBuffer, for values that
// do not outlive the caller's scope).
template <typename T, typename Buffer, typename Call, typename OnTooSmall>
void askBrokerInto(BrokerAnswer<T, Buffer>& answer, int32_t firstCapacity,
                   BrokerResultKind kind, int32_t extra, Call call, OnTooSmall onTooSmall) {
  answer.capacity = firstCapacity;
  resetBrokerBuffer(&answer.buffer, firstCapacity);
  answer.rc = CCI_SUCCESS;
  answer.lengthRefused = false;
  answer.result = call(&answer.rc, answer.buffer.get(), answer.capacity);
  if (answer.rc == CCI_BUFFER_TOO_SMALL) {
    onTooSmall(answer.capacity, answer.result);
    if (!isUsableBrokerSize(answer.result)) return;
    answer.capacity = answer.result + extra;
    resetBrokerBuffer(&answer.buffer, answer.capacity);
    answer.rc = CCI_SUCCESS;
    answer.result = call(&answer.rc, answer.buffer.get(), answer.capacity);
  }
  if (answer.rc != CCI_SUCCESS) return;
  if (kind == BrokerResultKind::Terminated) {
    if (answer.capacity > 0) answer.buffer[answer.capacity - 1] = T();
  } else if (answer.result < 0 || answer.result > answer.capacity) {
    answer.lengthRefused = true;  // a length the buffer cannot hold: no value
  }
}

// The handshake into new shared buffers, for values the caller keeps.
template <typename T, typename Call, typename OnTooSmall>
BrokerAnswer<T> askBroker(int32_t firstCapacity, BrokerResultKind kind, int32_t extra,
                          Call call, OnTooSmall onTooSmall) {
  BrokerAnswer<T> answer;
  askBrokerInto(answer, firstCapacity, kind, extra, call, onTooSmall);
  return answer;
}

// For callers that log nothing on 22.
struct Silently {
  void operator()(int32_t, int32_t) const {}
};

}  // namespace trelmon::domains::mb::userexit
