// --state: what the run takes from the state file and records in it, for
// the COM files of host directories (not those inside archives or images,
// which are read again with their container).
#include <memory>
#include <string>

#include "platform/base/errors.h"
#include "platform/read_ahead/read_ahead.h"
#include "platform/services/services.h"
#include "platform/state/state_store.h"

using namespace host;

namespace {

std::unique_ptr<state::Store> Store;

// The host's look at a listed entry of the current directory, where it is
// a host file outside any container.
const struct stat* HostLookOf(const Entry& entry) {
  return entry.identity ? entry.identity->HostLook() : nullptr;
}

bool KnownAhead(const Entry& now) {
  const struct stat* look = HostLookOf(now);
  return Store && look != nullptr && Store->TakenFromBefore(state::IdentityOf(*look));
}

// The entry of name that the last search returned in the current directory.
const Entry* ListedHere(const std::string& name) {
  Level* current = CurrentLevel();
  if (current == nullptr || current->dir->InContainer() || !ListedIn(*current, name))
    return nullptr;
  return &LastListed.entry;
}

}  // namespace

int OpenState(const char* path, const std::string& signature, const std::string& letters) {
  if (CheckLogPlace(path, letters) != 0) return -1;
  std::string why;
  Store = state::Store::Open(path, signature, why);
  if (!Store) {
    SetError(ErrorNotAllowed, why);
    return -1;
  }
  SetKnown(&KnownAhead);
  return 0;
}

bool StateResumed() {
  return Store && Store->Resuming();
}

bool RememberedOutcome(const std::string& name, std::string& verdict, std::string& action,
                       std::string& detail) {
  if (!Store) return false;
  const Entry* entry = ListedHere(name);
  const struct stat* look = entry ? HostLookOf(*entry) : nullptr;
  state::Finding finding;
  if (look == nullptr || !Store->Take(state::IdentityOf(*look), finding)) return false;
  verdict = finding.verdict;
  action = finding.action;
  detail = finding.detail;
  return true;
}

int RememberOutcome(const std::string& name, const char* verdict, const char* action,
                    const std::string& detail) {
  // A file too small to hold the virus is never opened: nothing to spare.
  if (!Store || verdict == nullptr || std::string(verdict) == "too small") return 0;
  const Entry* entry = ListedHere(name);
  if (entry == nullptr || HostLookOf(*entry) == nullptr) return 0;
  // What a remedy left is recorded as it is now; an examined file as it was
  // when its look was taken, before it was opened.
  Entry now;
  const Entry* recorded = entry;
  if (action != nullptr) {
    Level* current = CurrentLevel();
    if (current == nullptr || !current->dir->Look(*entry, now) || HostLookOf(now) == nullptr)
      return 0;
    recorded = &now;
  }
  std::string why;
  if (!Store->Record(state::IdentityOf(*HostLookOf(*recorded)),
                     state::Finding{verdict, action ? action : "", detail}, why)) {
    SetError(ErrorSystem, why);
    return -1;
  }
  return 0;
}

int CloseState(bool finished) {
  if (!Store) return 0;
  SetKnown(nullptr);
  std::string why;
  bool committed = Store->Commit(finished, why);
  Store.reset();
  if (!committed) {
    SetError(ErrorSystem, why);
    return -1;
  }
  return 0;
}
