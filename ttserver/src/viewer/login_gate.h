// Who is logged in to the viewer: sessions made by a correct password, and the
// allowance of login attempts per client address (a guess costs the attacker time).
// The checks themselves wait in a queue that takes addresses in turn (fair_queue.h): a
// flood of logins from many addresses delays a login from another address by one
// check per flooding address. Past LoginLimits::pending waiting checks only addresses
// with none waiting are still admitted, up to four times as many in all.
#pragma once
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "viewer/password_file.h"

namespace trelmon::tt {

struct LoginLimits {
  int attempts = 5;                                  // attempts an address may make at once
  std::chrono::seconds perAttempt{12};               // time that gives an address one attempt back
  size_t pending = 256;                              // passwords checked or waiting at once
  size_t addresses = 4096;                           // addresses whose attempts are remembered
  size_t sessions = 1024;                            // sessions kept at once (the oldest go)
  std::chrono::seconds sessionLife{12 * 3600};       // a session ends this long after login
  std::chrono::seconds sessionIdle{3600};            // or when unused this long
};

class LoginGate {
 public:
  using Clock = std::chrono::steady_clock;

  LoginGate(const PasswordFile& passwords, LoginLimits limits = {}) : passwords_(passwords), limits_(limits) {}

  enum class Admission { Admitted, TooManyAttempts, Busy };
  // Takes one attempt from address's allowance before its password is checked. When
  // refused, retryAfter says when the address may try again.
  Admission admit(const std::string& address, std::chrono::seconds& retryAfter);
  // Checks the password of an admitted attempt: the new session's token when it
  // matches. A successful login gives its attempt back.
  std::optional<std::string> login(const std::string& address, const std::string& user,
                                   const std::string& password);
  // The user of a live session, whose idle time starts again.
  std::optional<std::string> user(const std::string& token);
  void logout(const std::string& token);

  std::chrono::seconds sessionLife() const { return limits_.sessionLife; }

 private:
  struct Allowance {
    double attempts;
    Clock::time_point updated;
    size_t waiting = 0;  // its admitted attempts whose password is not checked yet
  };
  struct Session {
    std::string user;
    Clock::time_point created, used;
  };
  void refill(Allowance& a, Clock::time_point now) const;
  void forgetFullAllowances(Clock::time_point now);
  void makeRoomForSession(Clock::time_point now);
  static std::string digest(const std::string& token);

  const PasswordFile& passwords_;
  const LoginLimits limits_;
  std::mutex mutex_;  // guards everything below
  std::unordered_map<std::string, Allowance> allowances_;
  std::unordered_map<std::string, Session> sessions_;  // by the digest of the token
  size_t pending_ = 0;
};

}  // namespace trelmon::tt
