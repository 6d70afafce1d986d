// Reading ahead of the walk, on worker threads.
#include "platform/read_ahead.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/host.h"

namespace host {

class Ahead {
 public:
  std::shared_ptr<Directory> dir;
  Listing listing;
  std::vector<std::size_t> order;
  std::vector<std::shared_ptr<const AheadResult>> results;
  std::size_t next = 0;               // the next entry a worker takes
  std::size_t consumed = 0;           // the entries the walk has asked for
  std::size_t waitingFor = SIZE_MAX;  // the entry the walk waits for
  bool stopped = false;
};

namespace {

unsigned Workers = 1;
std::uint32_t Minimum = 0;
std::uint32_t TailLength = 0;
// How far the workers may run ahead of the walk: memory stays bounded.
constexpr std::size_t Window = 64;

std::mutex Lock;
std::condition_variable Work;  // the workers wait here for entries
std::condition_variable Done;  // the walk waits here for a result
std::vector<std::thread> Threads;
bool Ending = false;
std::shared_ptr<Ahead> Current;  // the one search being read ahead

bool HasWork() {
  return Current && !Current->stopped && Current->next < Current->order.size() &&
         Current->next < Current->consumed + Window;
}

// What the walk would do next for one entry that it checks.
AheadResult Examine(Directory& dir, const Entry& listed) {
  AheadResult result;
  result.examined = true;
  result.there = dir.Look(listed, result.now);
  if (!result.there || result.now.directory || result.now.size <= Minimum || TailLength == 0)
    return result;
  result.tried = true;
  std::unique_ptr<File> file = dir.Open(result.now, true, OpenRead);
  if (!file) {
    result.error = static_cast<DosErrorCode>(DosError());
    result.errorText = DosErrorText();
    return result;
  }
  result.opened = true;
  result.length = file->Length();
  result.tailStart = std::max<std::int64_t>(0, result.length - TailLength);
  result.tail.resize(static_cast<std::size_t>(result.length - result.tailStart));
  int got =
      file->Read(result.tailStart, result.tail.data(), static_cast<unsigned>(result.tail.size()));
  if (got < 0) {
    result.readFailed = true;
    result.readError = static_cast<DosErrorCode>(DosError());
    result.readErrorText = DosErrorText();
    result.tail.clear();
  } else {
    result.tail.resize(static_cast<std::size_t>(got));
  }
  file->Close();
  return result;
}

void WorkerLoop() {
  // The signals that end the run are the walk's: they interrupt its
  // blocked writes, and a worker has nothing to finish.
  sigset_t ending;
  sigemptyset(&ending);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&ending, signal);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  std::unique_lock<std::mutex> lock(Lock);
  for (;;) {
    Work.wait(lock, [] { return Ending || HasWork(); });
    if (Ending) return;
    std::shared_ptr<Ahead> ahead = Current;
    std::size_t nth = ahead->next++;
    lock.unlock();
    auto result = std::make_shared<AheadResult>();
    std::size_t index = ahead->order[nth];
    // Once the run is to end, nothing more is opened; the walk does what
    // is left itself, if anything.
    if (!StopRequested() && index < ahead->listing->size())
      *result = Examine(*ahead->dir, (*ahead->listing)[index]);
    lock.lock();
    ahead->results[nth] = std::move(result);
    // Only the walk waits for results, and only for the one it asks for.
    if (ahead->waitingFor == nth) Done.notify_one();
  }
}

// A file opened from what was read ahead.
class TailFile : public File {
 public:
  TailFile(std::shared_ptr<const AheadResult> result, std::shared_ptr<Directory> dir)
      : result_(std::move(result)), dir_(std::move(dir)) {}

  std::int64_t Length() override { return result_->length; }

  int Read(std::int64_t position, void* bytes, unsigned count) override {
    const AheadResult& r = *result_;
    // Once the file itself is open, every read goes to it, so that what is
    // read of it is one file as it is now.
    if (real_) return real_->Read(position, bytes, count);
    // A read of the tail gets what the worker got, its failure included.
    if (r.readFailed && position >= r.tailStart) {
      SetError(r.readError, r.readErrorText);
      return -1;
    }
    std::int64_t tailEnd = r.tailStart + static_cast<std::int64_t>(r.tail.size());
    bool withinTail =
        position >= r.tailStart && (position + count <= tailEnd || tailEnd == r.length);
    if (!withinTail) return Real() ? real_->Read(position, bytes, count) : -1;
    std::int64_t part =
        std::max<std::int64_t>(0, std::min<std::int64_t>(count, tailEnd - position));
    if (part > 0)
      std::memcpy(bytes, r.tail.data() + (position - r.tailStart), static_cast<std::size_t>(part));
    return static_cast<int>(part);
  }

  int Write(std::int64_t, const void*, unsigned) override { return ReadOnly(); }
  bool Flush() override { return ReadOnly() == 0; }
  bool Resize(std::uint32_t) override { return ReadOnly() == 0; }
  bool StampOf(Stamp& stamp) override { return Real() && real_->StampOf(stamp); }
  bool Close() override { return !real_ || real_->Close(); }

 private:
  int ReadOnly() {
    SetError(ErrorAccessDenied, "the file is open for reading only");
    return -1;
  }
  // The file itself, for what was not read ahead.
  bool Real() {
    if (!real_) real_ = dir_->Open(result_->now, true, OpenRead);
    return static_cast<bool>(real_);
  }

  std::shared_ptr<const AheadResult> result_;
  std::shared_ptr<Directory> dir_;
  std::unique_ptr<File> real_;
};

}  // namespace

std::shared_ptr<Ahead> StartAhead(std::shared_ptr<Directory> dir, const Listing& listing,
                                  std::vector<std::size_t> order) {
  if (Workers <= 1 || order.empty()) return nullptr;
  auto ahead = std::make_shared<Ahead>();
  ahead->dir = std::move(dir);
  ahead->listing = listing;
  ahead->order = std::move(order);
  ahead->results.resize(ahead->order.size());
  std::lock_guard<std::mutex> lock(Lock);
  while (Threads.size() + 1 < Workers) Threads.emplace_back(WorkerLoop);
  if (Current) Current->stopped = true;
  Current = ahead;
  Work.notify_all();
  return ahead;
}

std::shared_ptr<const AheadResult> AheadAt(Ahead& ahead, std::size_t nth) {
  std::unique_lock<std::mutex> lock(Lock);
  if (nth >= ahead.results.size()) return nullptr;
  ahead.consumed = std::max(ahead.consumed, nth + 1);
  // One more entry may now be taken within the window.
  if (HasWork()) Work.notify_one();
  // A search that is no longer the one read ahead is served by the walk.
  if (ahead.results[nth] == nullptr && Current.get() == &ahead) {
    ahead.waitingFor = nth;
    Done.wait(lock, [&] { return ahead.results[nth] != nullptr || Current.get() != &ahead; });
    ahead.waitingFor = SIZE_MAX;
  }
  return std::move(ahead.results[nth]);
}

void StopAhead(Ahead& ahead) {
  std::lock_guard<std::mutex> lock(Lock);
  ahead.stopped = true;
  if (Current.get() == &ahead) Current.reset();
  Done.notify_all();
}

std::unique_ptr<File> AheadFile(std::shared_ptr<const AheadResult> result,
                                std::shared_ptr<Directory> dir) {
  return std::make_unique<TailFile>(std::move(result), std::move(dir));
}

void SetWorkers(unsigned count) {
  Workers = std::max(1u, count);
}

void SetTail(std::uint32_t minimum, std::uint32_t tail) {
  Minimum = minimum;
  TailLength = tail;
}

void StopWorkers() {
  {
    std::lock_guard<std::mutex> lock(Lock);
    Ending = true;
    Current.reset();
  }
  Work.notify_all();
  Done.notify_all();
  for (std::thread& thread : Threads) thread.join();
  Threads.clear();
  std::lock_guard<std::mutex> lock(Lock);
  Ending = false;
}

}  // namespace host
