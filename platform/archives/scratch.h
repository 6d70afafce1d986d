// Buffers that a member's unpacking takes and gives back, kept by the thread
// for its next member: over many small members the heap neither grows nor is
// trimmed for each one. Part of the platform's insides.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace host::archives {

// A buffer of Size bytes, the thread's own while it lives.
class Scratch {
 public:
  static constexpr std::size_t Size = 1 << 16;
  Scratch() {
    std::vector<std::unique_ptr<char[]>>& kept = Kept();
    if (kept.empty()) {
      bytes_.reset(new char[Size]);
    } else {
      bytes_ = std::move(kept.back());
      kept.pop_back();
    }
  }
  ~Scratch() {
    std::vector<std::unique_ptr<char[]>>& kept = Kept();
    // A few for each thread: as many as a member's unpacking holds at once,
    // at every depth of archives within archives.
    if (kept.size() < 16) kept.push_back(std::move(bytes_));
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  char* data() { return bytes_.get(); }
  static constexpr std::size_t size() { return Size; }

 private:
  static std::vector<std::unique_ptr<char[]>>& Kept() {
    thread_local std::vector<std::unique_ptr<char[]>> kept;
    return kept;
  }
  std::unique_ptr<char[]> bytes_;
};

}  // namespace host::archives
