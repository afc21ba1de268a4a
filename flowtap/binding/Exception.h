// The failures that flowtap reports inside itself; the broker never sees them.
#pragma once
#include <string>

namespace trelmon::domains::mb::userexit {

// Base of the hierarchy; thrown by value, caught by reference. Deliberately not
// derived from std::exception: only flowtap's own catch sites handle these.
class Exception {
 public:
  Exception() = default;
  explicit Exception(const std::string& message) : message_(message) {}
  virtual ~Exception() = default;
  Exception(const Exception&) = default;
  Exception& operator=(const Exception&) = default;

  const char* getMessage() const { return message_.c_str(); }

 private:
  std::string message_;
};

// A function of a library loaded at run time is not bound; the message is its name.
class SymbolNotFoundException : public Exception {
 public:
  explicit SymbolNotFoundException(const std::string& symbol) : Exception(symbol) {}
};

class LoggerUninitializedException : public Exception {
 public:
  LoggerUninitializedException() : Exception("Logger not initialized") {}
};

class UserExitShuttingDownException : public Exception {
 public:
  UserExitShuttingDownException() : Exception("FlowTap is shutting down") {}
};

}  // namespace trelmon::domains::mb::userexit
