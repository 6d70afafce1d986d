// Work split among a few threads kept for it.
#include "platform/containers/in_parallel.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace host {

namespace {

// One call of InParallel: its items are taken in turn by whoever is free.
struct Job {
  std::size_t count;
  const std::function<void(std::size_t)>* each;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable finished;
  std::size_t done = 0;  // items whose call has returned (under mutex)

  // Takes items until none is left; a helper that comes to the job late
  // finds none, and never calls each, which may be gone by then.
  void Run() {
    std::size_t ran = 0;
    for (std::size_t i; (i = next.fetch_add(1)) < count; ++ran) (*each)(i);
    if (ran == 0) return;
    std::lock_guard<std::mutex> lock(mutex);
    done += ran;
    if (done == count) finished.notify_all();
  }
};

// The helpers, started as they are first needed and kept to the end of the
// process, waiting for jobs.
class Helpers {
 public:
  void Offer(const std::shared_ptr<Job>& job, unsigned wanted) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (threads_.size() < wanted) {
      std::thread([this] { Serve(); }).detach();
      threads_.push_back(true);
    }
    for (unsigned k = 0; k < wanted; ++k) queue_.push_back(job);
    work_.notify_all();
  }

 private:
  void Serve() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_.wait(lock, [this] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job->Run();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::vector<bool> threads_;
};

Helpers& TheHelpers() {
  static Helpers* helpers = new Helpers();  // never ended: its threads outlive main's return
  return *helpers;
}

}  // namespace

void InParallel(std::size_t count, unsigned helpers, const std::function<void(std::size_t)>& each) {
  auto job = std::make_shared<Job>();
  job->count = count;
  job->each = &each;
  if (count == 0) return;
  if (helpers > 0 && count > 1) TheHelpers().Offer(job, helpers);
  job->Run();
  std::unique_lock<std::mutex> lock(job->mutex);
  job->finished.wait(lock, [&job] { return job->done == job->count; });
}

}  // namespace host
