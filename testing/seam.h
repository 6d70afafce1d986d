// The tests' hold on the platform's seam: counts the calls by name and runs
// an action at the nth call of one of them, for as long as it lives. Safe to
// call from the threads that read ahead of the walk.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/seam.h"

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
