// A directory whose entries are made once, when it is entered, and stand for
// parts of its container (a disk's partitions, a CD's tracks): it lists and
// looks them up as held, and none of them is a file. Part of the platform's
// insides.
#pragma once

#include <memory>
#include <string>

#include "platform/drive/drive.h"

namespace host {

class HeldListingDirectory : public Directory {
 public:
  bool List(Listing& entries) override;
  bool Look(const Entry& listed, Entry& now) override;
  bool Resolve(const std::string& name, Entry& entry) override;
  std::unique_ptr<File> Open(const Entry& entry, bool listed, OpenMode mode) override;
  bool SameAs(const Directory& other) const override { return &other == this; }
  bool StillIn(const Directory&) const override { return true; }
  bool InContainer() const override { return true; }

 protected:
  explicit HeldListingDirectory(Listing listing) : listing_(std::move(listing)) {}
  const std::vector<Entry>& Entries() const { return *listing_; }

 private:
  Listing listing_;
};

}  // namespace host
