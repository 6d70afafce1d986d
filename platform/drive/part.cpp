// What of a drive's tree a run takes.
#include "platform/drive/part.h"

#include <utility>
#include <vector>

namespace host {

namespace {

class NoPart : public Part {
 public:
  bool Takes(const Entry&, bool, PartPtr&) const override { return false; }
};

// An entry must pass both parts, and what each allows below it is joined again, so both limits
// hold at every depth.
class Both : public Part {
 public:
  Both(PartPtr first, PartPtr second) : first_(std::move(first)), second_(std::move(second)) {}
  bool Takes(const Entry& entry, bool container, PartPtr& below) const override {
    PartPtr firstBelow, secondBelow;
    if (!first_->Takes(entry, container, firstBelow) ||
        !second_->Takes(entry, container, secondBelow))
      return false;
    below = BothParts(std::move(firstBelow), std::move(secondBelow));
    return true;
  }

 private:
  PartPtr first_, second_;
};

}  // namespace

PartPtr PartBelow(const PartPtr& part, const Entry& entry, bool container) {
  if (!part) return nullptr;
  PartPtr below;
  if (part->Takes(entry, container, below)) return below;
  // Null would mean that all is taken, so a refused entry gets a part that refuses everything.
  static const PartPtr nothing = std::make_shared<NoPart>();
  return nothing;
}

Listing TakenOf(const PartPtr& part, const Directory& dir, const Listing& listing) {
  if (!part || !listing) return listing;
  // Held through the filtering, so a second caller with the same listing waits and then reuses the
  // result.
  std::lock_guard<std::mutex> hold(part->lastLock_);
  // This compares which listing it is, not its entries; lastListed_ keeps that listing alive, so a
  // new one cannot reuse its address.
  if (part->lastListed_ == listing) return part->lastTaken_;
  auto taken = std::make_shared<std::vector<Entry>>();
  for (const Entry& entry : *listing) {
    PartPtr below;
    if (part->Takes(entry, entry.directory && dir.EntersFile(entry), below))
      taken->push_back(entry);
  }
  part->lastListed_ = listing;
  part->lastTaken_ = std::move(taken);
  return part->lastTaken_;
}

PartPtr BothParts(PartPtr first, PartPtr second) {
  // Null sets no limit, so the other part alone decides; two nulls give null, which still takes
  // everything.
  if (!first) return second;
  if (!second) return first;
  return std::make_shared<Both>(std::move(first), std::move(second));
}

}  // namespace host
