// The tests' hold on the platform's seam: counts the calls by name and runs
// an action at the nth call of one of them, for as long as it lives. Safe to
// call from the threads that read ahead of the walk.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/seam.h"

namespace testing_support {

class Seam {
 public:
  Seam(std::string call, int nth, std::function<int()> action) {
    SetFaultHook([this, call, nth, action](const char* name) {
      std::lock_guard<std::mutex> lock(mutex_);
      return (call == name && ++counts_[call] == nth) ? action() : 0;
    });
  }
  ~Seam() { SetFaultHook(nullptr); }
  Seam(const Seam&) = delete;
  Seam& operator=(const Seam&) = delete;

 private:
  std::mutex mutex_;
  std::map<std::string, int> counts_;
};

}  // namespace testing_support

namespace testing_support {

// Holds the walk at calls of one name on the thread that starts the run
// (the nth, or every one if nth is 0) until every worker that reads ahead of
// it has run out of work, then runs action there. The workers have then
// prepared all that they may ahead of the walk, on 2 cores as on 16. For
// runs with workers only (--jobs 2 or more).
class HoldForWorkers {
 public:
  HoldForWorkers(
      std::string call, int nth, std::function<int()> action = [] { return 0; })
      : walk_(std::this_thread::get_id()) {
    SetFaultHook([this, call, nth, action](const char* name) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (std::this_thread::get_id() == walk_) ++walkCalls_[name];
      if (call != name) {
        if (std::string(name) == "idle") {
          ++idles_;
          idle_.notify_all();
        }
        return 0;
      }
      if (std::this_thread::get_id() != walk_ || (++count_ != nth && nth != 0)) return 0;
      unsigned long seen = idles_;
      bool idle = idle_.wait_for(lock, std::chrono::seconds(30), [&] { return idles_ > seen; });
      ++(idle ? held_ : missed_);
      lock.unlock();
      return action();
    });
  }
  ~HoldForWorkers() { SetFaultHook(nullptr); }
  HoldForWorkers(const HoldForWorkers&) = delete;
  HoldForWorkers& operator=(const HoldForWorkers&) = delete;

  // How often the walk was held until the workers were out of work, and how
  // often they were not in time.
  int Held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
  }
  int Missed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return missed_;
  }
  // How many calls of that name the walk itself made, the workers' not counted.
  int WalkCalls(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return walkCalls_[name];
  }

 private:
  std::thread::id walk_;
  std::mutex mutex_;
  std::condition_variable idle_;
  unsigned long idles_ = 0;
  int count_ = 0;
  int held_ = 0;
  int missed_ = 0;
  std::map<std::string, int> walkCalls_;
};

}  // namespace testing_support
