// Containers in the state file: what the walk saw in a container whose
// files were all found clean, recorded as it leaves it, and shown again, in
// place of the container, by a run that comes to it unchanged.
#include "platform/services/remembered.h"

#include <cstring>
#include <map>
#include <utility>

#include "platform/base/errors.h"
#include "platform/base/names.h"

namespace host {

namespace {

// The bytes of what was seen: each directory's kind and entries, in order;
// numbers little-endian, strings by their length.
void PutNumber(std::string& out, std::uint64_t value, int bytes) {
  // The lowest byte goes first: 0x1234 in two bytes is appended as 0x34, then 0x12. Bits above the
  // bytes asked for are dropped without notice.
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The length goes in four bytes ahead of the text, so a string may hold any byte, and an empty one
// still takes four.
void PutString(std::string& out, const std::string& text) {
  PutNumber(out, text.size(), 4);
  out += text;
}

// Reads back what PutNumber and PutString wrote. It holds a reference, so the bytes must outlive
// it. A failure stays set in failed, which lets a caller read several fields and check once; at
// never passes the end.
struct Reader {
  const std::string& bytes;
  std::size_t at = 0;
  bool failed = false;
  std::uint64_t Number(int count) {
    // Compared by what is left, which cannot wrap since at stays within the bytes. A number cut
    // short gives 0 and leaves at where it was.
    if (bytes.size() - at < static_cast<std::size_t>(count)) {
      failed = true;
      return 0;
    }
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i)
      value |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    at += static_cast<std::size_t>(count);
    return value;
  }
  std::string String() {
    std::uint64_t size = Number(4);
    // The length is checked against what is left before anything is copied; a damaged one fails
    // here.
    if (failed || bytes.size() - at < size) {
      failed = true;
      return std::string();
    }
    std::string text = bytes.substr(at, size);
    at += size;
    return text;
  }
};

// Bits of the one flags byte each entry has: a clean file is written as 2, a directory not marked
// clean as 1.
constexpr std::uint8_t SeenDirectoryFlag = 1, SeenCleanFlag = 2;

}  // namespace

// The order and width of the fields here must match FromBytes exactly, as nothing in the bytes
// names them.
std::string Seen::Bytes() const {
  std::string out;
  PutNumber(out, directories.size(), 4);
  for (const SeenDirectory& dir : directories) {
    PutString(out, dir.kind);
    PutNumber(out, dir.entries.size(), 4);
    for (const SeenEntry& seen : dir.entries) {
      PutString(out, seen.entry.shown);
      PutString(out, seen.entry.name);
      PutNumber(out,
                (seen.entry.directory ? SeenDirectoryFlag : 0) | (seen.clean ? SeenCleanFlag : 0),
                1);
      PutNumber(out, seen.entry.attribute, 1);
      PutNumber(out, seen.entry.size, 4);
      PutNumber(out, seen.entry.time, 2);
      PutNumber(out, seen.entry.date, 2);
      // A child of -1 is written as 0xFFFFFFFF, and the casts in FromBytes turn it back into -1.
      PutNumber(out, static_cast<std::uint32_t>(seen.child), 4);
    }
  }
  return out;
}

// Fills directories as it reads, so after false they may hold part of a container and the object
// must be discarded, as RememberedContainer does.
bool Seen::FromBytes(const std::string& bytes) {
  Reader in{bytes};
  std::uint64_t count = in.Number(4);
  // Each directory takes at least eight bytes: a count past that is damage.
  if (in.failed || count == 0 || count > bytes.size() / 8) return false;
  // Sized in full before the loop: the check of a child below compares the addresses of elements,
  // which must not move meanwhile.
  directories.assign(static_cast<std::size_t>(count), SeenDirectory());
  for (SeenDirectory& dir : directories) {
    dir.kind = in.String();
    std::uint64_t entries = in.Number(4);
    // A coarse bound, as an entry takes at least 22 bytes; it keeps a damaged count from reserving
    // memory out of proportion to the input.
    if (in.failed || entries > bytes.size()) return false;
    dir.entries.reserve(static_cast<std::size_t>(entries));
    for (std::uint64_t i = 0; i < entries && !in.failed; ++i) {
      SeenEntry seen;
      seen.entry.shown = in.String();
      seen.entry.name = in.String();
      auto flags = static_cast<std::uint8_t>(in.Number(1));
      seen.entry.directory = (flags & SeenDirectoryFlag) != 0;
      seen.clean = (flags & SeenCleanFlag) != 0;
      seen.entry.attribute = static_cast<std::uint8_t>(in.Number(1));
      seen.entry.size = static_cast<std::uint32_t>(in.Number(4));
      seen.entry.time = static_cast<std::uint16_t>(in.Number(2));
      seen.entry.date = static_cast<std::uint16_t>(in.Number(2));
      seen.child = static_cast<std::int32_t>(static_cast<std::uint32_t>(in.Number(4)));
      // A child lies after its parent, so that no directory holds itself.
      if (seen.child >= 0 && (static_cast<std::uint64_t>(seen.child) >= count ||
                              &directories[static_cast<std::size_t>(seen.child)] <= &dir))
        return false;
      // Only a directory can lead to another; a file with a child makes the whole record refused.
      if (seen.child >= 0 && !seen.entry.directory) return false;
      dir.entries.push_back(std::move(seen));
    }
    if (in.failed) return false;
  }
  // Bytes left over mean that this is not what Bytes wrote, even if each field could be read.
  return in.at == bytes.size();
}

namespace {

// A directory of a container as it was seen: listed, looked at and entered
// as the container was, and never opened.
class RememberedDirectory : public Directory {
 public:
  // The index must be within seen's directories, as Here does not check it: RememberedRoot passes
  // 0 after ruling out an empty list, and Enter passes a recorded child. The listing is built once
  // and shared by each List.
  RememberedDirectory(std::shared_ptr<const Seen> seen, std::size_t index)
      : seen_(std::move(seen)), index_(index) {
    auto entries = std::make_shared<std::vector<Entry>>();
    for (const SeenEntry& each : Here().entries) entries->push_back(each.entry);
    listing_ = std::move(entries);
  }

  const SeenDirectory& Here() const { return seen_->directories[index_]; }

  // Matches the shown name exactly, as callers hand back an entry that was listed; Resolve, given
  // a typed name, ignores case. The pointer leads into seen_ and lives as long as it does.
  const SeenEntry* Find(const std::string& shown) const {
    for (const SeenEntry& seen : Here().entries)
      if (seen.entry.shown == shown) return &seen;
    return nullptr;
  }

  bool List(Listing& entries) override {
    entries = listing_;
    return true;
  }
  bool Look(const Entry& listed, Entry& now) override {
    const SeenEntry* seen = Find(listed.shown);
    if (seen == nullptr) {
      SetError(ErrorFileNotFound, "it is not in the container as it was recorded");
      return false;
    }
    now = seen->entry;
    return true;
  }
  bool Resolve(const std::string& name, Entry& entry) override {
    for (const SeenEntry& seen : Here().entries) {
      if (EqualIgnoringCase(seen.entry.shown, name)) {
        entry = seen.entry;
        return true;
      }
    }
    SetError(ErrorFileNotFound, "there is no such file");
    return false;
  }
  // A directory that the walk never entered has a child of -1 and is refused like an unknown name.
  // The new directory shares seen_, so it may outlive this one.
  std::unique_ptr<Directory> Enter(const Entry& entry, bool) override {
    const SeenEntry* seen = Find(entry.shown);
    if (seen == nullptr || seen->child < 0) {
      SetError(ErrorPathNotFound, "it is not a directory of the container as it was recorded");
      return nullptr;
    }
    return std::make_unique<RememberedDirectory>(seen_, static_cast<std::size_t>(seen->child));
  }
  std::unique_ptr<File> Open(const Entry&, bool, OpenMode) override {
    SetError(ErrorCannotRead, "the container was taken from the state file, not read");
    return nullptr;
  }
  bool Rename(const Entry&, bool, const std::string&) override {
    SetError(ErrorAccessDenied, "the container was taken from the state file, not read");
    return false;
  }
  // Two directories are the same only if they share one Seen object; the same container loaded
  // twice from the state file gives different ones.
  bool SameAs(const Directory& other) const override {
    auto* same = dynamic_cast<const RememberedDirectory*>(&other);
    return same != nullptr && same->seen_ == seen_ && same->index_ == index_;
  }
  // What was recorded does not change in memory, so no directory can have moved out of another.
  bool StillIn(const Directory&) const override { return true; }
  std::unique_ptr<Replacement> BeginReplacement(const Entry&, File&) override {
    SetError(ErrorAccessDenied, "the container was taken from the state file, not read");
    return nullptr;
  }
  bool CanReplace() const override {
    SetError(ErrorAccessDenied, "the container was taken from the state file, not read");
    return false;
  }
  bool InContainer() const override { return true; }
  const char* KindName() const override { return Here().kind.c_str(); }
  std::unique_ptr<Directory> EnterAhead(const Entry&) override {
    SetError(ErrorNotAllowed, "it is left to the walk");
    return nullptr;
  }

 private:
  std::shared_ptr<const Seen> seen_;
  std::size_t index_;
  Listing listing_;
};

}  // namespace

std::unique_ptr<Directory> RememberedRoot(std::shared_ptr<const Seen> seen) {
  if (!seen || seen->directories.empty()) return nullptr;
  return std::make_unique<RememberedDirectory>(std::move(seen), 0);
}

// The match is exact, and an unknown name, a directory or a file not marked clean gives false.
// RememberedOutcome answers "ok" on the strength of this, without the file being opened.
bool RememberedClean(const Directory& dir, const std::string& shown) {
  auto* remembered = dynamic_cast<const RememberedDirectory*>(&dir);
  if (remembered == nullptr) return false;
  const SeenEntry* seen = remembered->Find(shown);
  return seen != nullptr && seen->clean && !seen->entry.directory;
}

bool Remembered(const Directory& dir) {
  return dynamic_cast<const RememberedDirectory*>(&dir) != nullptr;
}

// Recording.

void SeenRecorder::Start(std::size_t depth, const Directory& root) {
  *this = SeenRecorder();
  active_ = true;
  rootDepth_ = depth;
  Open(root);
}

// Directories are appended as the walk enters them, which puts each parent before its children, as
// FromBytes demands. Only the address of dir is kept, so dir must live until Leaving has used it.
void SeenRecorder::Open(const Directory& dir) {
  if (!dir.InContainer() && !Remembered(dir)) spoiled_ = true;
  Pending pending;
  // An index and not a pointer, since directories grows, and may move, while this one is open.
  pending.index = seen_.directories.size();
  seen_.directories.emplace_back();
  seen_.directories.back().kind = dir.KindName();
  pending.dir = &dir;
  open_.push_back(std::move(pending));
}

void SeenRecorder::Entered(std::size_t depth, const std::string& shown, const Directory& dir,
                           bool container) {
  if (!active_) return;
  // The open directories take up consecutive depths from rootDepth_: with the root at 3 and two
  // open, the next must be at 5. Anything else means the recorder lost step with the walk, and the
  // recording is dropped.
  if (depth != rootDepth_ + open_.size()) {
    Stop();
    return;
  }
  // A container inside is read from the bytes of this one, unless it reads
  // a file beside it (a parent image, another volume).
  if (container && (!dir.StandsAlone() || dir.MadeOverFormat() != nullptr)) spoiled_ = true;
  // Done before Open, while back() is still the parent and the size is still the index the new
  // directory will get. If a name is entered again, the later visit replaces the earlier.
  open_.back().children[shown] = static_cast<std::int32_t>(seen_.directories.size());
  Open(dir);
}

void SeenRecorder::Listed(std::size_t depth, const Listing& listing,
                          const std::vector<std::size_t>& order) {
  if (!active_) return;
  // The search must be of the deepest open directory: with the root at 3 and two open, that is
  // depth 4.
  if (depth + 1 != rootDepth_ + open_.size()) {
    Stop();
    return;
  }
  Pending& here = open_.back();
  // The first search fixes the listing; later ones, such as one for files and one for
  // subdirectories, add their matches to the same picked flags.
  if (!here.listing) {
    here.listing = listing;
    here.picked.assign(listing->size(), false);
  } else if (here.listing->size() != listing->size()) {
    // The directory changed between its searches: what is shown again
    // would be neither.
    spoiled_ = true;
    return;
  }
  // Indices past the listing stand for "." and ".." and are skipped: with five entries, 5 and 6
  // are.
  for (std::size_t index : order)
    if (index < here.picked.size()) here.picked[index] = true;
}

// No depth is given, so the file is taken to be in the deepest open directory. One file not clean
// keeps the whole container from being recorded.
void SeenRecorder::Found(const std::string& shown, bool clean) {
  if (!active_ || open_.empty()) return;
  if (!clean) {
    spoiled_ = true;
    return;
  }
  open_.back().clean.insert(shown);
}

bool SeenRecorder::Leaving(std::size_t depth, bool kept, std::shared_ptr<const Seen>& whole) {
  if (!active_) return false;
  if (depth + 1 != rootDepth_ + open_.size()) {
    Stop();
    return false;
  }
  if (!kept) spoiled_ = true;
  Pending& here = open_.back();
  // What holds an overlay's base, found only by the walk's visit, is read
  // again next time.
  if (here.dir->MadeOverFormat() != nullptr) spoiled_ = true;
  SeenDirectory& dir = seen_.directories[here.index];
  if (here.listing) {
    // Entries are kept in the listing's order, not the search's, and those no search returned are
    // left out.
    for (std::size_t i = 0; i < here.picked.size(); ++i) {
      if (!here.picked[i]) continue;
      SeenEntry seen;
      const Entry& listed = (*here.listing)[i];
      seen.entry.shown = listed.shown;
      seen.entry.name = listed.name;
      seen.entry.directory = listed.directory;
      seen.entry.attribute = listed.attribute;
      seen.entry.size = listed.size;
      seen.entry.time = listed.time;
      seen.entry.date = listed.date;
      // A file whose outcome was never passed to Found, such as one too small, stays unmarked, so
      // RememberedClean is false for it later.
      seen.clean = here.clean.count(listed.shown) != 0;
      auto child = here.children.find(listed.shown);
      if (child != here.children.end()) seen.child = child->second;
      dir.entries.push_back(std::move(seen));
    }
  }
  open_.pop_back();
  // False here only means that the container's root is still open, not that something failed.
  if (!open_.empty()) return false;
  bool done = !spoiled_;
  // Moves seen_ out, which is fine only because Stop resets the recorder next; done is held apart
  // since Stop clears spoiled_ too. On false, whole is left untouched.
  if (done) whole = std::make_shared<const Seen>(std::move(seen_));
  Stop();
  return done;
}

// Unlike Stop, this keeps following the walk's depths, and Leaving then returns false at the root.
void SeenRecorder::Spoil() {
  if (active_) spoiled_ = true;
}

// Forgets everything at once; until the next Start, the other calls return at their check of
// active_.
void SeenRecorder::Stop() {
  *this = SeenRecorder();
}

}  // namespace host
