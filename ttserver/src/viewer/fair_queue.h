// A worker thread that runs jobs one at a time, taking their keys in turn: each key
// (a client's address) has its own queue, and a key with many jobs waiting runs one
// before every other waiting key runs one. The viewer checks passwords on it, so that
// addresses sending many logins only delay the others by one check each.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace trelmon::tt {

class FairQueue {
 public:
  FairQueue() : thread_([this] { run(); }) {}
  ~FairQueue() { join(); }
  FairQueue(const FairQueue&) = delete;
  FairQueue& operator=(const FairQueue&) = delete;

  // Queues job under key. Jobs must not throw.
  void post(const std::string& key, std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::deque<std::function<void()>>& queue = queues_[key];
      if (queue.empty()) turns_.push_back(key);
      queue.push_back(std::move(job));
    }
    wake_.notify_one();
  }

  // Runs the jobs already queued, then ends the thread; a second call does nothing.
  void join() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !turns_.empty() || stopping_; });
      if (turns_.empty()) return;
      const std::string key = std::move(turns_.front());
      turns_.pop_front();
      auto queue = queues_.find(key);
      std::function<void()> job = std::move(queue->second.front());
      queue->second.pop_front();
      if (queue->second.empty()) {
        queues_.erase(queue);
      } else {
        turns_.push_back(key);  // its next job waits for every other key's turn
      }
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;  // guards queues_, turns_ and stopping_
  std::condition_variable wake_;
  std::map<std::string, std::deque<std::function<void()>>> queues_;  // by key; none empty
  std::deque<std::string> turns_;  // the keys with jobs, in the order of their next turn
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace trelmon::tt
