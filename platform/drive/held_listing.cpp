/*
 * Answers listing and name lookups from the one listing held since construction, and refuses every
 * open.
 */
#include "platform/drive/held_listing.h"

#include "platform/base/errors.h"

namespace host {

bool HeldListingDirectory::List(Listing& entries) {
  entries = listing_;
  return true;
}

bool HeldListingDirectory::Look(const Entry& listed, Entry& now) {
  // The held listing never changes, so the entry as listed is still current.
  now = listed;
  return true;
}

bool HeldListingDirectory::Resolve(const std::string& name, Entry& entry) {
  return FindNamed(*listing_, name, entry);
}

std::unique_ptr<File> HeldListingDirectory::Open(const Entry&, bool, OpenMode) {
  SetError(ErrorNotAllowed, "it is not a file");
  return nullptr;
}

}  // namespace host
