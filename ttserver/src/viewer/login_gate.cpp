// Login attempts are counted per address in a bucket that refills with time; sessions
// are random tokens, kept only as their digests so that a copy of memory or a timing
// of the lookup does not give a token away.
#include "viewer/login_gate.h"

#include <sodium.h>

#include <algorithm>
#include <cmath>

namespace trelmon::tt {

void LoginGate::refill(Allowance& a, Clock::time_point now) const {
  double gained = std::chrono::duration<double>(now - a.updated).count() / limits_.perAttempt.count();
  a.attempts = std::min<double>(limits_.attempts, a.attempts + gained);
  a.updated = now;
}

void LoginGate::forgetFullAllowances(Clock::time_point now) {
  for (auto it = allowances_.begin(); it != allowances_.end();) {
    refill(it->second, now);
    const bool forget = it->second.attempts >= limits_.attempts && it->second.waiting == 0;
    it = forget ? allowances_.erase(it) : std::next(it);
  }
}

LoginGate::Admission LoginGate::admit(const std::string& address, std::chrono::seconds& retryAfter) {
  std::lock_guard<std::mutex> lock(mutex_);
  Clock::time_point now = Clock::now();
  retryAfter = limits_.perAttempt;
  if (pending_ >= 4 * limits_.pending) return Admission::Busy;
  auto it = allowances_.find(address);
  if (it == allowances_.end()) {
    // A full table keeps the addresses that are still paying for their attempts.
    if (allowances_.size() >= limits_.addresses) forgetFullAllowances(now);
    if (allowances_.size() >= limits_.addresses) return Admission::Busy;
    it = allowances_.emplace(address, Allowance{static_cast<double>(limits_.attempts), now}).first;
  }
  Allowance& a = it->second;
  // Past the usual bound, an address that already waits for a check waits for it
  // alone: the room left is for addresses with none waiting.
  if (pending_ >= limits_.pending && a.waiting > 0) return Admission::Busy;
  refill(a, now);
  if (a.attempts < 1) {
    retryAfter = std::chrono::seconds(static_cast<long>(std::ceil((1 - a.attempts) * limits_.perAttempt.count())));
    return Admission::TooManyAttempts;
  }
  a.attempts -= 1;
  ++a.waiting;
  ++pending_;
  return Admission::Admitted;
}

std::optional<std::string> LoginGate::login(const std::string& address, const std::string& user,
                                            const std::string& password) {
  bool match = passwords_.verify(user, password);  // slow: outside the lock
  std::lock_guard<std::mutex> lock(mutex_);
  --pending_;
  auto it = allowances_.find(address);
  if (it != allowances_.end() && it->second.waiting > 0) --it->second.waiting;
  if (!match) return std::nullopt;
  if (it != allowances_.end()) it->second.attempts = std::min<double>(limits_.attempts, it->second.attempts + 1);
  unsigned char random[32];
  randombytes_buf(random, sizeof random);
  char hex[2 * sizeof random + 1];
  sodium_bin2hex(hex, sizeof hex, random, sizeof random);
  Clock::time_point now = Clock::now();
  makeRoomForSession(now);
  sessions_[digest(hex)] = Session{user, now, now};
  return std::string(hex);
}

void LoginGate::makeRoomForSession(Clock::time_point now) {
  if (sessions_.size() < limits_.sessions) return;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    bool over = now - it->second.created >= limits_.sessionLife || now - it->second.used >= limits_.sessionIdle;
    it = over ? sessions_.erase(it) : std::next(it);
  }
  if (sessions_.size() < limits_.sessions) return;
  auto oldest = std::min_element(sessions_.begin(), sessions_.end(),
                                 [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
  sessions_.erase(oldest);
}

std::optional<std::string> LoginGate::user(const std::string& token) {
  if (token.size() != 64) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(digest(token));
  if (it == sessions_.end()) return std::nullopt;
  Clock::time_point now = Clock::now();
  if (now - it->second.created >= limits_.sessionLife || now - it->second.used >= limits_.sessionIdle) {
    sessions_.erase(it);
    return std::nullopt;
  }
  it->second.used = now;
  return it->second.user;
}

void LoginGate::logout(const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.erase(digest(token));
}

std::string LoginGate::digest(const std::string& token) {
  unsigned char out[crypto_generichash_BYTES];
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr, 0);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

}  // namespace trelmon::tt
