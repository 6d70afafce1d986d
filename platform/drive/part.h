// What of a drive's tree a run takes, where it takes less than all of it (a
// list of files, a share of a run spread over machines). Each directory the
// run enters has its part: which entries of its listing the run takes, and
// what it takes below each directory among them. A null part takes all, as
// every archive and image that the run takes is taken whole.
//
// The walk and the workers that read ahead of it list a directory through
// the same part, so both see the same entries, and a directory no part
// takes is never entered, nor listed.
#pragma once

#include <memory>
#include <mutex>

#include "platform/drive/drive.h"

namespace host {

class Part;
using PartPtr = std::shared_ptr<const Part>;

class Part {
 public:
  virtual ~Part() = default;
  // Whether the run takes entry of this part's directory; container says
  // that entering it opens a file (an archive, an image). below is then what
  // the run takes of it, null for all of it.
  virtual bool Takes(const Entry& entry, bool container, PartPtr& below) const = 0;

 private:
  friend Listing TakenOf(const PartPtr& part, const Directory& dir, const Listing& listing);
  // The last listing filtered and what was taken of it, so that the walk and
  // a worker that list the directory through one listing share what is taken.
  mutable std::mutex lastLock_;
  mutable Listing lastListed_;
  mutable Listing lastTaken_;
};

// The part of entry, listed in a directory of part: null where part is
// null, and a part that takes nothing where part does not take entry.
PartPtr PartBelow(const PartPtr& part, const Entry& entry, bool container);
// The entries of listing, dir's, that part takes, in their order; listing
// itself where part is null.
Listing TakenOf(const PartPtr& part, const Directory& dir, const Listing& listing);
// What both parts take (either may be null).
PartPtr BothParts(PartPtr first, PartPtr second);

}  // namespace host
