// The entry that a search returned last: set by the searches, asked by the
// drives and the files when a name comes back to them.
#include "platform/services/services.h"

namespace host {

ListedEntry LastListed;

bool ListedIn(const Level& dir, const std::string& name) {
  return LastListed.valid && LastListed.serial == dir.serial && LastListed.entry.shown == name;
}

bool ResolveName(const Level& dir, const std::string& name, Entry& entry, bool& listed) {
  listed = ListedIn(dir, name);
  if (listed) {
    entry = LastListed.entry;
    return true;
  }
  return dir.dir->Resolve(name, entry);
}

void ForgetListed() {
  LastListed = ListedEntry();
}

}  // namespace host

bool FoundFileWalked(const std::string& name) {
  host::Level* current = host::CurrentLevel();
  return current != nullptr && host::ListedIn(*current, name) &&
         current->dir->EntersFile(host::LastListed.entry);
}
