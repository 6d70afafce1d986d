// Reading ahead of the walk, on worker threads.
//
// The directories prepared make a tree below the one where the walk started
// using it. The workers take their work in the walk's own order, from where
// the walk is: the rest of its directory's files, its subdirectories' trees,
// then the later subdirectories of each directory above it. How far they may
// run ahead is bounded in files and in directories, so memory does not grow
// with the tree, and what the walk has passed is let go.
#include "platform/read_ahead/read_ahead.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/base/errors.h"
#include "platform/base/names.h"
#include "platform/drive/read_only.h"
#include "platform/drive/search_order.h"
#include "platform/host/host_drive.h"

namespace host {

// What keeps the workers to one at a time in an outermost archive and all
// inside it, whose handles and reading are not shared between threads.
struct ContainerGuard {
  std::mutex reading;
  // A worker has a job in it (under Lock): the others look for work past it
  // rather than queue behind it.
  bool busy = false;
};

class PreparedDirectory : public std::enable_shared_from_this<PreparedDirectory> {
 public:
  enum class State { Waiting, Entering, Ready, Failed };
  // One file's result: written once by the worker that took the file, then
  // marked ready; read by the walk without the lock. A file of a worker's
  // batch that it has not started yet the walk may take over.
  enum SlotState : int { Pending, Started, Ready, Walked };
  struct Slot {
    std::atomic<int> state{Pending};
    std::shared_ptr<const PreparedEntry> result;
  };

  PreparedDirectory* parent = nullptr;  // null for the directory where the tree starts
  std::size_t place = 0;                // among the parent's subdirectories
  Entry entry;                          // as the parent's listing gives it
  PartPtr part;                         // what the run takes of it
  // Its DOS path, where the walk passes over some directories; else empty.
  std::string path;
  State state = State::Waiting;
  // Set once the node is Ready, and not changed after.
  std::shared_ptr<Directory> dir;
  Listing listing;
  std::vector<std::size_t> order;  // the files of the walk's search
  std::unique_ptr<Slot[]> slots;   // one for each of them
  // The next file to be taken, by a worker (under the lock) or by the walk
  // (which never takes the lock for it); the files the walk has asked for.
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> consumed{0};
  std::atomic<std::size_t> waitingFor{SIZE_MAX};
  // The subdirectories that the walk will enter, by their index in the
  // listing; those before firstChild are passed. children holds what is
  // prepared of them, made as the workers reach them.
  std::vector<std::size_t> subdirectories;
  std::shared_ptr<const PreparedLooks> looks;  // where a worker listed it
  std::vector<std::shared_ptr<PreparedDirectory>> children;
  std::size_t firstChild = 0;
  bool taken = false;                // a search of the walk's uses its results
  bool walksDirectory = false;       // dir is the walk's own, entered by it
  std::atomic<bool> dropped{false};  // the walk will not come here again
  // Inside an archive: the worker's own copy of it, read on its own handle.
  // container says that entering the entry opened the archive itself, and
  // entered is the walk's entry of it once the walk enters it. One worker at
  // a time reads an outermost archive and all inside it, under guard.
  bool inContainer = false;
  bool container = false;
  bool enteredSet = false;
  Entry entered;
  std::shared_ptr<ContainerGuard> guard;
  // Bytes unpacked by the workers for the files here, and of those the ones
  // that the walk has taken or passed.
  std::atomic<std::uint64_t> unpacked{0};
  std::atomic<std::uint64_t> unpackedPassed{0};
};

namespace {

unsigned Workers = 1;
// Which subdirectories the walk enters, by DOS path and name; null: all.
bool (*Enters)(const std::string& path, const std::string& name) = nullptr;

std::string ChildPath(const std::string& directory, const std::string& name) {
  return directory.back() == '\\' ? directory + name : directory + "\\" + name;
}

std::string PlanPattern;
std::uint8_t PlanMask = 0;
std::uint32_t Minimum = 0;
std::uint32_t TailLength = 0;
// How far the workers may run ahead of the walk, in files not yet taken by it
// and in directories; a worker takes a few files at a time.
constexpr std::size_t FileWindow = 1024;
constexpr std::size_t DirectoryWindow = 48;
constexpr std::size_t Batch = 16;
// Inside archives, also in archives held open ahead of the walk (each holds
// its directory, a window of its bytes, and the archives in it that are
// unpacked), and in bytes the workers have unpacked that the walk has not
// reached yet: so that memory stays flat whatever the archives hold. Twice
// as many archives as workers keep them from waiting for the walk, where it
// is slower on some archive than they are.
constexpr std::size_t ContainerWindow = 32;
constexpr std::uint64_t UnpackWindow = std::uint64_t{32} << 20;
// A job this close to the walk, in directories, calls for more workers.
constexpr std::size_t NearTheWalk = 2;

std::mutex Lock;

void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Lock is held for a moment at a time: a thread that finds it taken spins a
// little before it sleeps, which costs far less than being woken.
std::unique_lock<std::mutex> Acquire() {
  for (int spin = 0; spin < 200; ++spin) {
    if (Lock.try_lock()) return std::unique_lock<std::mutex>(Lock, std::adopt_lock);
    Relax();
  }
  return std::unique_lock<std::mutex>(Lock);
}
std::condition_variable Work;  // the workers wait here for something to do
std::condition_variable Done;  // the walk waits here for a result
std::vector<std::thread> Threads;
std::atomic<unsigned> Idle{0};  // workers waiting for work
bool Ending = false;
bool Polling = false;  // an idle worker looks again by itself now and then
// What was let go, for a worker to free: the walk, and the Lock, never wait
// for the frees and the closes of what the workers made.
std::vector<std::shared_ptr<PreparedDirectory>> LetGo;
constexpr std::size_t LetGoBatch = 16;      // a worker is woken to free them
std::shared_ptr<PreparedDirectory> Root;    // the tree being prepared
std::shared_ptr<PreparedDirectory> Cursor;  // the directory the walk is in

bool (*Known)(const Entry& now) = nullptr;

// What the walk would do next for one entry that it checks.
PreparedEntry Examine(Directory& dir, const Entry& listed) {
  PreparedEntry result;
  result.examined = true;
  result.there = dir.Look(listed, result.now);
  if (!result.there || result.now.directory || result.now.size <= Minimum || TailLength == 0)
    return result;
  if (Known != nullptr && Known(result.now)) return result;
  result.tried = true;
  std::uint64_t left = dir.UnpackLeft();
  std::unique_ptr<File> file = dir.Open(result.now, true, OpenRead);
  result.unpacked = left - dir.UnpackLeft();
  if (!file) {
    result.error = LastFailure();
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
    result.readError = LastFailure();
    result.tail.clear();
  } else {
    result.tail.resize(static_cast<std::size_t>(got));
  }
  file->Close();
  return result;
}

// One idle worker more may find something to do. The walk never waits on
// this: the workers wake one another as they find work, and an idle worker
// looks again by itself, soon, for the room that the walk makes.
void WakeWorker() {
  if (Idle > 0) Work.notify_one();
}

// The subdirectories of a listing that the walk will enter, archives among
// them, by their index, in the walk's order.
std::vector<std::size_t> SubdirectoriesOf(const Directory& dir, const std::vector<Entry>& entries,
                                          const std::string& path) {
  std::vector<std::size_t> found;
  for (std::size_t index : SearchOrder(entries, "*.*", AttrDirectory, false, !dir.InContainer())) {
    const Entry& entry = entries[index];
    if (!entry.directory || (entry.shown[0] == '.' && !dir.EntersFile(entry))) continue;
    if (Enters != nullptr && !path.empty() && !Enters(ChildPath(path, entry.shown), entry.shown))
      continue;
    found.push_back(index);
  }
  return found;
}

// The directory listed: its files and subdirectories as the walk will search
// and enter them.
void Fill(PreparedDirectory& node, std::shared_ptr<Directory> dir, Listing listing,
          std::vector<std::size_t> order, std::vector<std::size_t> subdirectories,
          std::shared_ptr<const PreparedLooks> looks = nullptr) {
  node.subdirectories = std::move(subdirectories);
  node.looks = std::move(looks);
  node.dir = std::move(dir);
  node.listing = std::move(listing);
  node.order = std::move(order);
  node.slots = std::make_unique<PreparedDirectory::Slot[]>(node.order.size());
  node.state = PreparedDirectory::State::Ready;
}

// node and everything below it: no worker takes more of it, and what was
// prepared of it is let go.
void Drop(std::shared_ptr<PreparedDirectory> node) {
  std::vector<std::shared_ptr<PreparedDirectory>> pending;
  if (node) pending.push_back(std::move(node));
  while (!pending.empty()) {
    std::shared_ptr<PreparedDirectory> at = std::move(pending.back());
    pending.pop_back();
    at->dropped = true;
    for (std::shared_ptr<PreparedDirectory>& child : at->children)
      if (child) pending.push_back(std::move(child));
    at->children.clear();
    // What holds the walk's own directory goes here and now, as the walk
    // would let it go without workers: whatever it holds (an image's lock)
    // is not held past the walk's leaving it.
    if (!Threads.empty() && !at->walksDirectory) LetGo.push_back(std::move(at));
  }
  if (LetGo.size() >= LetGoBatch) WakeWorker();
}

// Frees what was let go, off the Lock.
void FreeLetGo(std::unique_lock<std::mutex>& lock) {
  if (LetGo.empty()) return;
  std::vector<std::shared_ptr<PreparedDirectory>> freeing;
  freeing.swap(LetGo);
  lock.unlock();
  freeing.clear();
  lock.lock();
}

// A job for a worker: to enter and list node, or to examine some of its files.
struct Job {
  std::shared_ptr<PreparedDirectory> node;
  bool list = false;
  bool more = false;  // more is likely to be found right after it
  std::size_t first = 0;
  std::size_t count = 0;
};

enum class Found { Nothing, Job, Full };

// What is prepared of node's ith subdirectory, made when first asked for.
std::shared_ptr<PreparedDirectory>& ChildAt(PreparedDirectory& node, std::size_t i) {
  if (i >= node.children.size()) node.children.resize(i + 1);
  std::shared_ptr<PreparedDirectory>& child = node.children[i];
  if (!child) {
    child = std::make_shared<PreparedDirectory>();
    child->parent = &node;
    child->place = i;
    child->entry = (*node.listing)[node.subdirectories[i]];
    if (!node.path.empty()) child->path = ChildPath(node.path, child->entry.shown);
    child->container = node.dir->EntersFile(child->entry);
    child->part = PartBelow(node.part, child->entry, child->container);
    child->inContainer = node.inContainer || child->container;
    child->guard = node.guard;
    if (child->inContainer && !child->guard) child->guard = std::make_shared<ContainerGuard>();
  }
  return child;
}

struct Scan {
  std::size_t files = 0;  // files ahead of the walk not yet taken by it
  std::size_t directories = 0;
  std::size_t containers = 0;
  std::uint64_t unpacked = 0;
  Job& job;
};

Found Visit(const std::shared_ptr<PreparedDirectory>& node, Scan& scan) {
  if (node->dropped) return Found::Nothing;
  if (++scan.directories > DirectoryWindow) return Found::Full;
  if (node->container && ++scan.containers > ContainerWindow) return Found::Full;
  if (node->inContainer) {
    scan.unpacked +=
        node->unpacked.load() - std::min(node->unpacked.load(), node->unpackedPassed.load());
    if (scan.unpacked >= UnpackWindow) return Found::Full;
  }
  // A container that another worker is reading is passed over for now, its
  // files still counted against the window.
  bool busy = node->guard && node->guard->busy;
  if (node->state == PreparedDirectory::State::Waiting) {
    if (busy) return Found::Nothing;
    scan.job.node = node;
    scan.job.list = true;
    scan.job.more = scan.directories <= NearTheWalk;
    node->state = PreparedDirectory::State::Entering;
    return Found::Job;
  }
  if (node->state != PreparedDirectory::State::Ready) return Found::Nothing;
  std::size_t size = node->order.size();
  std::size_t taken = std::min(node->consumed.load(), size);
  for (std::size_t next = node->next.load(); next < size && !busy;) {
    std::size_t ahead = scan.files + (next > taken ? next - taken : 0);
    if (ahead >= FileWindow) return Found::Full;
    std::size_t count = std::min({Batch, size - next, FileWindow - ahead});
    // The walk may have taken the file itself meanwhile.
    if (!node->next.compare_exchange_weak(next, next + count)) continue;
    scan.job.node = node;
    scan.job.first = next;
    scan.job.count = count;
    // Another worker is woken only where there is work for it too, and only
    // while the workers are not far ahead of the walk: more of them would
    // then only take turns at the same locks.
    scan.job.more = size - next - count >= Batch && FileWindow - ahead - count >= 4 * Batch &&
                    scan.directories <= NearTheWalk;
    return Found::Job;
  }
  scan.files += size - taken;
  if (scan.files >= FileWindow) return Found::Full;
  for (std::size_t i = node->firstChild; i < node->subdirectories.size(); ++i) {
    Found found = Visit(ChildAt(*node, i), scan);
    if (found != Found::Nothing) return found;
  }
  return Found::Nothing;
}

// The first thing to do in the walk's order from where it is, within the
// windows; under Lock.
bool FindWork(Job& job) {
  if (!Cursor || Cursor->dropped || StopRequested()) return false;
  Scan scan{0, 0, 0, 0, job};
  Found found = Visit(Cursor, scan);
  for (PreparedDirectory* at = Cursor.get(); found == Found::Nothing && at->parent != nullptr;
       at = at->parent) {
    PreparedDirectory* up = at->parent;
    if (up->dropped) break;
    for (std::size_t i = at->place + 1; found == Found::Nothing && i < up->subdirectories.size();
         ++i) {
      found = Visit(ChildAt(*up, i), scan);
    }
  }
  if (found == Found::Job && job.node->guard) job.node->guard->busy = true;
  return found == Found::Job;
}

void ListAhead(std::unique_lock<std::mutex>& lock, const Job& job) {
  PreparedDirectory& node = *job.node;
  std::shared_ptr<Directory> parentDir = node.parent->dir;
  Entry entry = node.entry;
  std::shared_ptr<ContainerGuard> guard = node.guard;
  PartPtr part = node.part;
  bool hostContainer = node.container && !node.parent->inContainer;
  lock.unlock();
  std::unique_lock<std::mutex> reading;
  if (guard) reading = std::unique_lock<std::mutex>(guard->reading);
  std::shared_ptr<Directory> dir;
  Listing listing;
  std::vector<std::size_t> order;
  std::vector<std::size_t> subdirectories;
  auto looks = std::make_shared<PreparedLooks>();
  // A container that the walk takes whole from what it knows is not read.
  Entry looked;
  bool known = hostContainer && Known != nullptr && parentDir->Look(entry, looked) && Known(looked);
  if (!StopRequested() && !known) dir = parentDir->EnterAhead(entry);
  // A listing that could not read a file it looked into is not the walk's.
  bool listed = dir && dir->List(listing) && dir->ListedWhole();
  if (listed) {
    listing = TakenOf(part, *dir, listing);
    order = SearchOrder(*listing, PlanPattern.c_str(), PlanMask, false, !dir->InContainer());
    subdirectories = SubdirectoriesOf(*dir, *listing, node.path);
    // The looks that the walk's search for subdirectories takes, in the order
    // of the listing.
    for (std::size_t index = 0; index < listing->size() && !StopRequested(); ++index) {
      const Entry& listedEntry = (*listing)[index];
      Entry now;
      bool returned = listedEntry.directory &&
                      (listedEntry.attribute & (AttrHidden | AttrSystem | AttrVolume)) == 0;
      if (!returned || !dir->Look(listedEntry, now)) continue;
      looks->indices.push_back(index);
      looks->looks.push_back(std::move(now));
    }
  }
  if (reading) reading.unlock();
  lock.lock();
  // The walk may be waiting for this listing (AheadDirectory).
  Done.notify_all();
  if (node.dropped) return;
  if (listed) {
    Fill(node, std::move(dir), std::move(listing), std::move(order), std::move(subdirectories),
         std::move(looks));
    WakeWorker();
  } else {
    node.state = PreparedDirectory::State::Failed;
  }
}

void ExamineAhead(std::unique_lock<std::mutex>& lock, const Job& job) {
  PreparedDirectory& node = *job.node;
  lock.unlock();
  std::unique_lock<std::mutex> reading;
  if (node.guard) reading = std::unique_lock<std::mutex>(node.guard->reading);
  for (std::size_t nth = job.first; nth < job.first + job.count; ++nth) {
    PreparedDirectory::Slot& slot = node.slots[nth];
    int pending = PreparedDirectory::Pending;
    if (!slot.state.compare_exchange_strong(pending, PreparedDirectory::Started)) continue;
    auto result = std::make_shared<PreparedEntry>();
    // Once the run is to end, or the walk has passed the directory, nothing
    // more is opened; the walk does what is left itself, if anything.
    if (!StopRequested() && !node.dropped)
      *result = Examine(*node.dir, (*node.listing)[node.order[nth]]);
    node.unpacked += result->unpacked;
    slot.result = std::move(result);
    slot.state.store(PreparedDirectory::Ready);
    if (node.waitingFor.load() == nth) {
      auto waking = Acquire();
      Done.notify_all();
    }
  }
  if (reading) reading.unlock();
  lock.lock();
}

void WorkerLoop() {
  // The signals that end the run are the walk's: they interrupt its
  // blocked writes, and a worker has nothing to finish.
  sigset_t ending;
  sigemptyset(&ending);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&ending, signal);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  // Named, so that a profile or top tells them from the walk; and below
  // it, so that where CPUs are short the walk, which all waits on, runs.
  pthread_setname_np(pthread_self(), "klaricom-ahead");
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
  auto lock = Acquire();
  for (;;) {
    Job job;
    auto pause = std::chrono::microseconds(20);
    FreeLetGo(lock);
    while (!Ending && !FindWork(job)) {
      // Freed off the Lock, then looked for work again before waiting.
      if (!LetGo.empty()) {
        FreeLetGo(lock);
        continue;
      }
      // The tests' seam learns when every worker is out of work: as far
      // ahead of the walk as the windows let them be.
      if (Idle + 1 == Threads.size()) Fault("idle");
      // One idle worker looks again by itself, ever less often; the others
      // wait until a worker that found work wakes them.
      ++Idle;
      if (!Polling) {
        Polling = true;
        Work.wait_for(lock, pause);
        Polling = false;
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::microseconds(500));
      } else {
        Work.wait(lock);
      }
      --Idle;
    }
    if (Ending) return;
    if (job.more) WakeWorker();
    if (job.list) {
      ListAhead(lock, job);
    } else {
      ExamineAhead(lock, job);
    }
    if (job.node->guard) job.node->guard->busy = false;
  }
}

void StartThreads() {
  if (Threads.empty() && Workers > 1) {
    // What a worker allocates the walk frees. Left to itself, the allocator
    // hands the top of each worker's heap back to the system again and
    // again, and every such return stops all the run's threads to flush
    // their address translations.
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  }
  while (Threads.size() + 1 < Workers) Threads.emplace_back(WorkerLoop);
}

// node's listing shows the files that the walk's own shows, in its order.
bool SameFiles(const PreparedDirectory& node, const Directory& dir, const Listing& listing,
               const std::vector<std::size_t>& order) {
  if (node.listing == listing) return node.order == order;
  if (!node.dir->SameAs(dir) || node.order.size() != order.size()) return false;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const Entry& mine = (*listing)[order[k]];
    const Entry& theirs = (*node.listing)[node.order[k]];
    if (mine.name != theirs.name || mine.shown != theirs.shown) return false;
  }
  return true;
}

// The archive that node's directory lies in is the one the walk entered:
// the same file as the walk's look of it, or, inside an archive, the same
// member of an archive whose listing was the walk's; under Lock.
bool SameContainer(const PreparedDirectory& node) {
  if (!node.container) return node.parent != nullptr && node.parent->taken;
  if (!node.enteredSet) return false;
  const PreparedDirectory* up = node.parent;
  if (up == nullptr || !up->inContainer) return SameHostLook(node.entry, node.entered);
  const Entry& mine = node.entered;
  const Entry& theirs = node.entry;
  return up->taken && mine.name == theirs.name && mine.shown == theirs.shown &&
         mine.attribute == theirs.attribute && mine.size == theirs.size &&
         mine.time == theirs.time && mine.date == theirs.date;
}

// A directory inside an archive, as a worker read it, shows the files of the
// walk's own listing of it, in its order, each as the walk's shows it.
bool SameMembers(const PreparedDirectory& node, const Listing& listing,
                 const std::vector<std::size_t>& order) {
  if (node.listing == listing) return node.order == order;
  if (node.order.size() != order.size() || node.listing->size() != listing->size()) return false;
  for (std::size_t k = 0; k < listing->size(); ++k) {
    const Entry& mine = (*listing)[k];
    const Entry& theirs = (*node.listing)[k];
    if (mine.name != theirs.name || mine.shown != theirs.shown ||
        mine.directory != theirs.directory || mine.attribute != theirs.attribute ||
        mine.size != theirs.size || mine.time != theirs.time || mine.date != theirs.date)
      return false;
  }
  return node.order == order;
}

// A file opened from what was read ahead.
class TailFile : public ReadOnlyFile {
 public:
  TailFile(std::shared_ptr<const PreparedEntry> result, std::shared_ptr<Directory> dir, Entry entry)
      : ReadOnlyFile(Refusal::OpenForReading),
        result_(std::move(result)),
        dir_(std::move(dir)),
        entry_(std::move(entry)) {}

  std::int64_t Length() override { return result_->length; }

  int Read(std::int64_t position, void* bytes, unsigned count) override {
    const PreparedEntry& r = *result_;
    // Once the file itself is open, every read goes to it, so that what is
    // read of it is one file as it is now.
    if (real_) return real_->Read(position, bytes, count);
    // A read of the tail gets what the worker got, its failure included.
    if (r.readFailed && position >= r.tailStart) {
      Fail(r.readError);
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

  bool Flush() override { return Refuse(Refusal::OpenForReading); }
  bool StampOf(Stamp& stamp) override { return Real() && real_->StampOf(stamp); }
  bool Close() override { return !real_ || real_->Close(); }

 private:
  // The file itself, for what was not read ahead.
  bool Real() {
    if (!real_) real_ = dir_->Open(entry_, true, OpenRead);
    return static_cast<bool>(real_);
  }

  std::shared_ptr<const PreparedEntry> result_;
  std::shared_ptr<Directory> dir_;
  Entry entry_;
  std::unique_ptr<File> real_;
};

}  // namespace

std::shared_ptr<PreparedDirectory> TakeAhead(const std::shared_ptr<PreparedDirectory>& ahead,
                                             const std::shared_ptr<Directory>& dir,
                                             const Listing& listing,
                                             const std::vector<std::size_t>& order,
                                             const PartPtr& part, const std::string& path,
                                             const char* pattern, std::uint8_t mask) {
  if (Workers <= 1 || mask != PlanMask || !EqualIgnoringCase(pattern, PlanPattern)) return nullptr;
  auto lock = Acquire();
  StartThreads();
  // Inside an archive, the workers' reading of it serves only where a worker
  // has listed the directory from the very archive the walk entered, as the
  // walk lists it; else the walk reads it alone, and what is prepared below it
  // is let go.
  if (dir->InContainer()) {
    if (ahead && !ahead->dropped && !ahead->taken && ahead->inContainer &&
        ahead->state == PreparedDirectory::State::Ready && SameContainer(*ahead) &&
        SameMembers(*ahead, listing, order)) {
      ahead->taken = true;
      Cursor = ahead;
      WakeWorker();
      return ahead;
    }
    if (ahead) {
      Drop(ahead);
      // The workers go on with what follows it.
      if (ahead->parent != nullptr && !ahead->parent->dropped && Cursor == ahead)
        Cursor = ahead->parent->shared_from_this();
    }
    return nullptr;
  }
  // A directory that a worker is still listing the walk has listed already
  // itself: it is prepared anew from that listing, and the worker's let go.
  bool beingListed = ahead && ahead->state == PreparedDirectory::State::Entering;
  if (ahead && !ahead->dropped && !ahead->taken && !beingListed) {
    if (ahead->state != PreparedDirectory::State::Ready) {
      Fill(*ahead, dir, listing, order, SubdirectoriesOf(*dir, *listing, ahead->path));
      ahead->walksDirectory = true;
    }
    if (SameFiles(*ahead, *dir, listing, order)) {
      ahead->taken = true;
      Cursor = ahead;
      return ahead;
    }
  }
  // Prepared anew from the walk's own listing, in the place of what was
  // prepared for this directory, or as a tree of its own.
  auto fresh = std::make_shared<PreparedDirectory>();
  fresh->part = part;
  fresh->path = path;
  Fill(*fresh, dir, listing, order, SubdirectoriesOf(*dir, *listing, path));
  fresh->taken = true;
  fresh->walksDirectory = true;
  PreparedDirectory* up = ahead && !ahead->dropped ? ahead->parent : nullptr;
  if (up != nullptr && !up->dropped && ahead->place < up->children.size() &&
      up->children[ahead->place] == ahead) {
    fresh->parent = up;
    fresh->place = ahead->place;
    fresh->entry = ahead->entry;
    Drop(std::exchange(up->children[ahead->place], fresh));
  } else {
    Drop(std::move(Root));
    Root = fresh;
  }
  Cursor = fresh;
  WakeWorker();
  return fresh;
}

std::shared_ptr<const PreparedEntry> AheadAt(PreparedDirectory& ahead, std::size_t nth) {
  // Only the walk calls this, and it alone drops a directory, so nothing here
  // changes under it but the slots that the workers fill.
  if (ahead.dropped || nth >= ahead.order.size()) return nullptr;
  if (ahead.consumed.load() < nth + 1) ahead.consumed.store(nth + 1);
  // A file that no worker has taken yet the walk looks at itself, rather
  // than wait for one.
  for (std::size_t next = ahead.next.load(); next <= nth;) {
    if (ahead.next.compare_exchange_weak(next, nth + 1)) return nullptr;
  }
  // One that a worker has taken but not started, the walk takes back: it
  // waits only for a file that is being read.
  PreparedDirectory::Slot& slot = ahead.slots[nth];
  int pending = PreparedDirectory::Pending;
  if (slot.state.compare_exchange_strong(pending, PreparedDirectory::Walked)) return nullptr;
  if (slot.state.load() != PreparedDirectory::Ready) {
    auto lock = Acquire();
    ahead.waitingFor.store(nth);
    Done.wait(lock, [&] { return slot.state.load() == PreparedDirectory::Ready; });
    ahead.waitingFor.store(SIZE_MAX);
  }
  std::shared_ptr<const PreparedEntry> result = std::move(slot.result);
  if (result) ahead.unpackedPassed += result->unpacked;
  // Inside an archive the worker's look is of its own reading of the very
  // archive the walk entered, which no look of now would tell more of.
  if (ahead.inContainer) return result;
  // The worker's look is older than the one the walk would take now: what it
  // found serves only while the file is still as it found it, so that what
  // the walk prints is what it would find on its own.
  if (result && result->examined) {
    Entry now;
    bool there = ahead.dir->Look((*ahead.listing)[ahead.order[nth]], now);
    if (there != result->there || (there && !SameHostLook(now, result->now))) return nullptr;
  }
  return result;
}

void StopAhead(PreparedDirectory& ahead) {
  auto lock = Acquire();
  std::size_t size = ahead.order.size();
  ahead.consumed.store(size);
  std::size_t taken = ahead.next.exchange(size);
  // What the workers found and the walk did not ask for is let go; a file
  // still being examined is let go with the directory.
  for (std::size_t nth = 0; nth < std::min(taken, size); ++nth)
    if (ahead.slots[nth].state.load() == PreparedDirectory::Ready) ahead.slots[nth].result.reset();
  ahead.unpackedPassed.store(UINT64_MAX);
}

std::shared_ptr<PreparedDirectory> AheadEnter(const std::shared_ptr<PreparedDirectory>& parent,
                                              const Entry& entered) {
  if (!parent) return nullptr;
  auto lock = Acquire();
  if (parent->dropped || parent->state != PreparedDirectory::State::Ready) return nullptr;
  // Below an archive that the walk did not take from the workers, nothing
  // of theirs is used.
  if (parent->inContainer && !parent->taken) return nullptr;
  for (std::size_t i = parent->firstChild; i < parent->subdirectories.size(); ++i) {
    if ((*parent->listing)[parent->subdirectories[i]].shown != entered.shown) continue;
    std::shared_ptr<PreparedDirectory>& child = ChildAt(*parent, i);
    if (child->container) {
      child->entered = entered;
      child->enteredSet = true;
    }
    for (std::size_t passed = parent->firstChild; passed < i; ++passed)
      Drop(std::move(parent->children[passed]));
    parent->firstChild = i;
    Cursor = child;
    return child;
  }
  return nullptr;
}

// ahead, as a worker listed it, where it is not yet the walk's; under Lock.
bool Prepared(const std::shared_ptr<PreparedDirectory>& ahead) {
  return ahead && !ahead->dropped && !ahead->taken &&
         ahead->state == PreparedDirectory::State::Ready;
}

std::shared_ptr<Directory> AheadDirectory(const std::shared_ptr<PreparedDirectory>& ahead,
                                          const Entry& looked) {
  if (!ahead) return nullptr;
  auto lock = Acquire();
  // A host subdirectory that a worker is listing now is waited for: listed
  // again here, each of its files would be looked into a second time. (In
  // an archive a worker may be held behind another's unpacking.) Only the
  // walk drops a node, so none is dropped while it waits.
  if (!ahead->inContainer)
    Done.wait(lock,
              [&] { return ahead->state != PreparedDirectory::State::Entering || ahead->dropped; });
  return Prepared(ahead) && ahead->looks && ahead->dir->IsLooked(looked) ? ahead->dir : nullptr;
}

std::shared_ptr<Directory> AheadDirectory(const std::shared_ptr<PreparedDirectory>& ahead,
                                          const Directory& entered) {
  if (!ahead) return nullptr;
  auto lock = Acquire();
  return Prepared(ahead) && ahead->dir->SameAs(entered) ? ahead->dir : nullptr;
}

std::shared_ptr<Directory> AheadContainer(const std::shared_ptr<PreparedDirectory>& ahead) {
  if (!ahead) return nullptr;
  auto lock = Acquire();
  bool outermost = ahead->parent == nullptr || !ahead->parent->inContainer;
  return Prepared(ahead) && ahead->container && outermost && ahead->enteredSet &&
                 SameHostLook(ahead->entry, ahead->entered)
             ? ahead->dir
             : nullptr;
}

std::shared_ptr<const PreparedLooks> AheadLooksOf(const std::shared_ptr<PreparedDirectory>& ahead,
                                                  const Listing& listing) {
  if (!ahead) return nullptr;
  auto lock = Acquire();
  if (ahead->dropped || ahead->state != PreparedDirectory::State::Ready ||
      ahead->listing != listing)
    return nullptr;
  return ahead->looks;
}

void AheadLeave(const std::shared_ptr<PreparedDirectory>& ahead) {
  if (!ahead) return;
  auto lock = Acquire();
  PreparedDirectory* up = ahead->parent;
  if (up != nullptr && !up->dropped && ahead->place < up->children.size() &&
      up->children[ahead->place] == ahead) {
    up->firstChild = std::max(up->firstChild, ahead->place + 1);
    Drop(std::move(up->children[ahead->place]));
    Cursor = up->shared_from_this();
  } else {
    if (Root == ahead) Drop(std::move(Root));
    if (Cursor == ahead) Cursor.reset();
  }
}

std::unique_ptr<File> AheadFile(std::shared_ptr<const PreparedEntry> result,
                                std::shared_ptr<Directory> dir, Entry entry) {
  return std::make_unique<TailFile>(std::move(result), std::move(dir), std::move(entry));
}

void SetKnown(bool (*known)(const Entry& now)) {
  Known = known;
}

void SetEnters(bool (*enters)(const std::string& path, const std::string& name)) {
  Enters = enters;
}

bool EntersSome() {
  return Enters != nullptr;
}

void SetWorkers(unsigned count) {
  Workers = std::max(1u, count);
}

void SetPlan(const char* pattern, std::uint8_t mask, std::uint32_t minimum, std::uint32_t tail) {
  PlanPattern = pattern;
  PlanMask = mask;
  Minimum = minimum;
  TailLength = tail;
}

void StopWorkers() {
  {
    auto lock = Acquire();
    Ending = true;
    Drop(std::move(Root));
    Cursor.reset();
  }
  Work.notify_all();
  Done.notify_all();
  for (std::thread& thread : Threads) thread.join();
  Threads.clear();
  LetGo.clear();
  auto lock = Acquire();
  Ending = false;
}

}  // namespace host
