// A unit of work that a thread runs: run() does the work, stop() asks it to end.
#pragma once

namespace trelmon::domains::mb::userexit {

class Runnable {
 public:
  virtual ~Runnable() = default;
  virtual void run() = 0;
  virtual void stop() = 0;
};

}  // namespace trelmon::domains::mb::userexit
