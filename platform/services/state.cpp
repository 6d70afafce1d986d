// --state: what the run takes from the state file and records in it: the
// COM files of host directories, and the containers in them whose files
// were all found clean, each whole.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/containers/containers.h"
#include "platform/read_ahead/read_ahead.h"
#include "platform/services/remembered.h"
#include "platform/services/services.h"
#include "platform/setup/setup.h"
#include "platform/state/state_store.h"

using namespace host;

namespace {

std::unique_ptr<state::Store> Store;

// The host's look at a listed entry of the current directory, where it is
// a host file outside any container.
const struct stat* HostLookOf(const Entry& entry) {
  return entry.identity ? entry.identity->HostLook() : nullptr;
}

// A file the state knows, or a container it knows whole: the workers leave
// either to the walk.
bool KnownAhead(const Entry& now) {
  const struct stat* look = HostLookOf(now);
  if (!Store || look == nullptr) return false;
  state::Identity identity = state::IdentityOf(*look);
  return now.directory ? Store->KnowsContainer(identity) : Store->TakenFromBefore(identity);
}

// The host files found to hold no container, by the threads that tell
// them, waiting for the walk's thread to record them.
std::mutex PlainLock;
std::vector<state::Identity> FoundPlain;

bool KnownPlain(const Entry& now) {
  const struct stat* look = HostLookOf(now);
  return Store && look != nullptr && Store->KnownPlain(state::IdentityOf(*look));
}

void NotePlain(const Entry& now) {
  const struct stat* look = HostLookOf(now);
  if (look == nullptr) return;
  std::lock_guard<std::mutex> lock(PlainLock);
  FoundPlain.push_back(state::IdentityOf(*look));
}

// Records what the threads found plain; on the walk's thread.
void RecordPlain();

// The container being read from a host directory, and the host's look at it
// before it was read.
SeenRecorder Recorder;
state::Identity RecordedIdentity;
// Why the last container could not be recorded, said once.
std::string RecordFailure;

// The entry of name that the last search returned in the current directory.
const Entry* ListedHere(const std::string& name) {
  Level* current = CurrentLevel();
  if (current == nullptr || current->dir->InContainer() || !ListedIn(*current, name))
    return nullptr;
  return &LastListed.entry;
}

}  // namespace

namespace host {

Listing WithQuarantined(const Level& current, const Listing& listing,
                        std::vector<std::size_t>& replayed) {
  replayed.clear();
  if (!Store || !Store->Resuming() || current.dir->InContainer()) return listing;
  std::string directory;
  if (!GetCurrentDirectory(directory)) return listing;
  const std::vector<state::Store::Quarantined>* quarantined = Store->QuarantinedIn(directory);
  if (quarantined == nullptr) return listing;
  std::shared_ptr<std::vector<Entry>> shown;
  for (const state::Store::Quarantined& file : *quarantined) {
    for (const Entry& listed : *listing) {
      Entry now;
      if (listed.directory || listed.name != file.newName || !current.dir->Look(listed, now))
        continue;
      const struct stat* look = HostLookOf(now);
      if (look == nullptr || look->st_dev != file.device || look->st_ino != file.inode) continue;
      // Shown as the file was listed before it was renamed, with the look of
      // it as it is now, which the state takes.
      if (!shown) shown = std::make_shared<std::vector<Entry>>(*listing);
      now.shown = file.shown;
      now.name = file.name;
      replayed.push_back(shown->size());
      shown->push_back(std::move(now));
    }
  }
  return shown ? Listing(std::move(shown)) : listing;
}

std::shared_ptr<Directory> RememberedContainer(const Level& parent, const Entry& entry) {
  if (!Store) return nullptr;
  Entry looked;
  const Entry* now = &entry;
  if (HostLookOf(entry) == nullptr) {
    if (!parent.dir->Look(entry, looked)) return nullptr;
    now = &looked;
  }
  const struct stat* look = HostLookOf(*now);
  std::string bytes;
  if (look == nullptr || !Store->TakeContainer(state::IdentityOf(*look), bytes)) return nullptr;
  auto seen = std::make_shared<Seen>();
  if (!seen->FromBytes(bytes)) return nullptr;
  return RememberedRoot(std::move(seen));
}

void StateEntered(const Level& parent, const Level& level, std::size_t depth, bool container) {
  if (!Store) return;
  if (Recorder.Active()) {
    Recorder.Entered(depth, level.shown, *level.dir, container);
    return;
  }
  // Only a container that reads nothing but its own file, in a host
  // directory, is recorded whole.
  if (!container || parent.dir->InContainer() || !level.dir->StandsAlone() ||
      level.dir->MadeOverFormat() != nullptr)
    return;
  Entry entry, now;
  bool listed = false;
  if (!ResolveName(parent, level.shown, entry, listed)) return;
  if (HostLookOf(entry) == nullptr) {
    if (!parent.dir->Look(entry, now)) return;
    entry = std::move(now);
  }
  const struct stat* look = HostLookOf(entry);
  if (look == nullptr) return;
  RecordedIdentity = state::IdentityOf(*look);
  Recorder.Start(depth, *level.dir);
}

void StateListed(const Listing& listing, const std::vector<std::size_t>& order) {
  RecordPlain();
  if (!Recorder.Active()) return;
  Level* current = CurrentLevel();
  std::vector<std::string> names;
  char letter = 0;
  CurrentNames(letter, names);
  if (current == nullptr) return;
  Recorder.Listed(names.size(), listing, order);
}

void StateLeaving(std::size_t depth, bool kept) {
  std::shared_ptr<const Seen> whole;
  if (!Recorder.Active() || !Recorder.Leaving(depth, kept, whole)) return;
  // A container whose walk a signal or a failed output cut short is not
  // seen whole.
  if (StopRequested() || OutputFailed()) return;
  std::string why;
  if (!Store->RecordContainer(RecordedIdentity, whole->Bytes(), why) && RecordFailure.empty())
    RecordFailure = why;
}

void StateDropped() {
  Recorder.Stop();
}

}  // namespace host

void StateProblem() {
  Recorder.Spoil();
}

int OpenState(const char* path, const std::string& signature, const std::string& scope,
              const std::string& letters) {
  if (CheckLogPlace(path, letters) != 0) return -1;
  std::string why;
  Store = state::Store::Open(path, signature, scope, why);
  if (!Store) {
    SetError(ErrorNotAllowed, why);
    return -1;
  }
  SetKnown(&KnownAhead);
  Containers.knownPlain = &KnownPlain;
  Containers.foundPlain = &NotePlain;
  return 0;
}

namespace {

// Whether the run resumed was about to heal the file of entry when it was
// killed, and did: the file is now of the length the heal leaves, and
// begins with the bytes it puts back.
bool HealMade(const Entry& entry, state::Finding& finding) {
  const struct stat* look = HostLookOf(entry);
  const state::Store::Healing* healing =
      look != nullptr && Store->Resuming() ? Store->HealingOf(state::IdentityOf(*look)) : nullptr;
  Level* current = CurrentLevel();
  if (healing == nullptr || current == nullptr || look->st_size != healing->healedSize)
    return false;
  std::unique_ptr<File> file = current->dir->Open(entry, true, OpenRead);
  if (!file) return false;
  unsigned char first[3] = {};
  bool read = file->Read(0, first, 3) == 3;
  file->Close();
  static const char* digits = "0123456789abcdef";
  std::string bytes;
  for (unsigned char byte : first) {
    if (!bytes.empty()) bytes += ' ';
    bytes += digits[byte >> 4];
    bytes += digits[byte & 15];
  }
  if (!read || bytes != healing->restored) return false;
  finding = state::Finding{"infected", "healed", bytes};
  return true;
}

}  // namespace

void NoteHealing(const std::string& name, std::uint32_t healedLength, const std::string& restored) {
  if (!Store) return;
  const Entry* entry = ListedHere(name);
  const struct stat* look = entry ? HostLookOf(*entry) : nullptr;
  if (look == nullptr) return;
  std::string why;
  if (!Store->RecordHealing(state::IdentityOf(*look), state::Store::Healing{healedLength, restored},
                            why) &&
      RecordFailure.empty())
    RecordFailure = why;
}

namespace {

void RecordPlain() {
  std::vector<state::Identity> found;
  {
    std::lock_guard<std::mutex> lock(PlainLock);
    found.swap(FoundPlain);
  }
  std::string why;
  for (const state::Identity& identity : found)
    if (Store && !Store->RecordPlain(identity, why) && RecordFailure.empty()) RecordFailure = why;
}

}  // namespace

bool StateResumed() {
  return Store && Store->Resuming();
}

bool RememberedOutcome(const std::string& name, std::string& verdict, std::string& action,
                       std::string& detail) {
  if (!Store) return false;
  // A file of a container taken from the state was found clean.
  if (Level* current = CurrentLevel(); current != nullptr && Remembered(*current->dir)) {
    if (!ListedIn(*current, name) || !RememberedClean(*current->dir, name)) return false;
    verdict = "ok";
    action.clear();
    detail.clear();
    return true;
  }
  const Entry* entry = ListedHere(name);
  const struct stat* look = entry ? HostLookOf(*entry) : nullptr;
  state::Finding finding;
  if (look == nullptr) return false;
  if (!Store->Take(state::IdentityOf(*look), finding) && !HealMade(*entry, finding)) return false;
  verdict = finding.verdict;
  action = finding.action;
  detail = finding.detail;
  return true;
}

int RememberOutcome(const std::string& name, const char* verdict, const char* action,
                    const std::string& detail) {
  if (!Store) return 0;
  if (!RecordFailure.empty()) {
    SetError(ErrorSystem, RecordFailure);
    RecordFailure.clear();
    return -1;
  }
  // A file too small to hold the virus is never opened: nothing to spare.
  bool small = verdict != nullptr && std::string(verdict) == "too small";
  if (Recorder.Active() && !small)
    Recorder.Found(name, verdict != nullptr && std::string(verdict) == "ok" && action == nullptr);
  if (verdict == nullptr || small) return 0;
  const Entry* entry = ListedHere(name);
  if (entry == nullptr || HostLookOf(*entry) == nullptr) return 0;
  // What a remedy left is recorded as it is now; an examined file as it was
  // when its look was taken, before it was opened.
  Entry now;
  const Entry* recorded = entry;
  std::string why;
  if (action != nullptr) {
    Level* current = CurrentLevel();
    if (current == nullptr) return 0;
    bool quarantined = std::string(action) == "quarantined";
    // A file quarantined is found by its new name, and where it lay is kept
    // for a run that resumes this one, which lists it by that name.
    Entry renamed;
    if (quarantined && !current->dir->Resolve(detail, renamed)) return 0;
    if (!current->dir->Look(quarantined ? renamed : *entry, now) || HostLookOf(now) == nullptr)
      return 0;
    recorded = &now;
    std::string directory;
    if (quarantined &&
        (!GetCurrentDirectory(directory) ||
         !Store->RecordQuarantine(
             state::IdentityOf(*HostLookOf(now)), directory,
             state::Store::Quarantined{0, 0, entry->shown, entry->name, now.name}, why))) {
      SetError(ErrorSystem, why.empty() ? std::string("its directory is not known") : why);
      return -1;
    }
  }
  if (!Store->Record(state::IdentityOf(*HostLookOf(*recorded)),
                     state::Finding{verdict, action ? action : "", detail}, why)) {
    SetError(ErrorSystem, why);
    return -1;
  }
  return 0;
}

int CloseState(bool finished) {
  if (!Store) return 0;
  // The workers first: until they stop, they ask the state what it knows
  // (a worker that read Known as set called it as cleared, and the store
  // went while one asked it).
  StopWorkers();
  SetKnown(nullptr);
  Containers.knownPlain = nullptr;
  Containers.foundPlain = nullptr;
  RecordPlain();
  Recorder.Stop();
  std::string why = RecordFailure;
  RecordFailure.clear();
  bool committed = why.empty() && Store->Commit(finished, why);
  Store.reset();
  if (!committed) {
    SetError(ErrorSystem, why);
    return -1;
  }
  return 0;
}
