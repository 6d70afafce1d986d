// The archive kind.
#include "platform/archives/archive_drive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

#include "platform/archives/file_bytes.h"
#include "platform/archives/member_tree.h"
#include "platform/archives/packed_range.h"
#include "platform/base/dos_time.h"
#include "platform/base/errors.h"
#include "platform/base/fd.h"
#include "platform/base/names.h"
#include "platform/drive/copy.h"
#include "platform/drive/read_only.h"
#include "platform/drive/temporary_file.h"

namespace host {

namespace {

// A member unpacked to this size or less is held in memory.
constexpr std::uint64_t HeldInMemory = 1u << 20;

// A member's identity: its place among the archive's members, its name there,
// and its place in its directory's listing.
struct MemberIdentity : Identity {
  MemberIdentity(std::size_t i, std::string n, std::size_t s)
      : index(i), name(std::move(n)), slot(s) {}
  std::size_t index;
  std::string name;
  std::size_t slot;
};

const MemberIdentity* MemberOf(const Entry& entry) {
  return dynamic_cast<const MemberIdentity*>(entry.identity.get());
}

using archives::MemberPath;
using archives::Node;
using archives::PathOf;
using archives::ShownPart;

std::string Showable(std::string name) {
  std::replace(name.begin(), name.end(), '\0', '?');
  return name;
}

// A member whose writes are held for a visit of what it holds: its contents
// as they are now, beside the archive, once anything changed them.
struct HeldMember {
  std::shared_ptr<TemporaryFile> contents;  // null until first opened for writing or replaced
  bool changed = false;                     // since the archive last took the contents
  bool ended = false;   // the visit ended: writes go to the archive at each flush again
  bool undone = false;  // the visit's writes did not reach the archive
};

// An archive entered from its file: the file, its format's reading of it,
// and the tree of its members.
class EnteredArchive {
 public:
  EnteredArchive(std::shared_ptr<Directory> parent, Entry entry, std::unique_ptr<File> file,
                 UnpackBudget budget, const archives::Format& format)
      : parent_(std::move(parent)),
        entry_(std::move(entry)),
        file_(std::move(file)),
        budget_(std::move(budget)),
        format_(format) {}
  ~EnteredArchive() {
    if (file_) file_->Close();
  }
  EnteredArchive(const EnteredArchive&) = delete;
  EnteredArchive& operator=(const EnteredArchive&) = delete;

  bool Load() {
    if (Injected("headers")) return false;
    std::int64_t length = file_->Length();
    if (length < 0) return false;
    bytes_ = std::make_unique<archives::FileBytes>(*file_, static_cast<std::uint64_t>(length));
    bytes_->SetVolumeStarts(joined_.starts);
    archive_ = format_.Make();
    return archive_->ReadWithin(*bytes_, *budget_) &&
           archives::BuildTree(archive_->Members(), nodes_);
  }

  // Takes the reading of another visit of the same file, which nothing
  // writes: false where it cannot be copied, or is not of the same bytes as
  // far as can be told here.
  bool LoadFrom(const EnteredArchive& read) {
    std::int64_t length = file_->Length();
    if (length < 0 || &read.format_ != &format_ || read.generation_ != 0 || read.lost_ ||
        !read.held_.empty() || !read.bytes_ ||
        read.bytes_->Size() != static_cast<std::uint64_t>(length))
      return false;
    std::unique_ptr<archives::Archive> copied = read.archive_->CopyReading();
    if (!copied) return false;
    bytes_ = std::make_unique<archives::FileBytes>(*file_, static_cast<std::uint64_t>(length));
    archive_ = std::move(copied);
    nodes_ = read.nodes_;
    return true;
  }

  // The volumes its file joins: where they start, and why it is never
  // written anew.
  void Join(VolumesJoined joined) { joined_ = std::move(joined); }

  const Node& NodeAt(std::size_t i) const { return nodes_[i]; }
  const archives::Member& MemberAt(std::size_t i) const { return archive_->Members()[i]; }
  std::uint64_t UnpackCost(std::size_t i) const { return archive_->UnpackCost(i); }
  // The member's contents, given to put. What a member unpacked before in
  // this visit (its telling, then its walk) is counted once: only what goes
  // past it is charged again.
  bool Unpack(std::size_t index, const archives::Put& put) {
    if (Lost()) return false;
    std::uint64_t& counted = counted_[index];
    std::uint64_t left = LeftFor(index), from = left;
    bool unpacked = archive_->Unpack(*bytes_, index, left, put);
    Charge(counted, from - left);
    return unpacked;
  }
  // What is left to unpack of the member: the budget, and what it was
  // charged already.
  std::uint64_t LeftFor(std::size_t index) const {
    auto found = counted_.find(index);
    std::uint64_t counted = found == counted_.end() ? 0 : found->second;
    return counted > UINT64_MAX - *budget_ ? UINT64_MAX : *budget_ + counted;
  }
  const std::map<std::size_t, std::uint64_t>& Counted() const { return counted_; }
  // Takes what another visit's reading of the same archive charged, each
  // member's bytes counted as unpacked here too.
  void TakeCounted(const std::map<std::size_t, std::uint64_t>& counted) {
    for (const auto& [index, bytes] : counted) counted_[index] = std::max(counted_[index], bytes);
  }
  // The member's bytes where it lies stored.
  bool ReadStored(std::size_t index, std::uint64_t position, char* into, std::size_t count) {
    return bytes_->ReadAt(MemberAt(index).data + position, into, count);
  }
  // What is left to unpack of the outermost archive and all inside it.
  std::uint64_t& Budget() const { return *budget_; }
  const UnpackBudget& SharedBudget() const { return budget_; }
  const char* FormatName() const { return format_.name; }
  // A set's archive written anew whole into a temporary file and checked;
  // the one volume in which it differs from the old one is then written
  // beside that volume, read back and put in its place, every other volume
  // as it was.
  bool RewriteVolume(const archives::Change& change) {
    auto* volumes = dynamic_cast<VolumesFile*>(file_.get());
    std::unique_ptr<TemporaryFile> whole = TemporaryFile::Make();
    if (volumes == nullptr) return Across();
    if (!archive_->Rewrite(*bytes_, change, *whole) || !whole->Flush()) return false;
    std::int64_t length = whole->Length();
    if (length < 0) return false;
    archives::FileBytes now(*whole, static_cast<std::uint64_t>(length));
    const std::vector<std::uint64_t>& starts = joined_.starts;
    std::uint64_t oldSize = bytes_->Size(), newSize = now.Size();
    auto endOf = [&](std::size_t k) { return k + 1 < starts.size() ? starts[k + 1] : oldSize; };
    // The first volume that differs, and the bytes of those after it, which
    // must end the new archive as they end the old one.
    std::size_t v = 0;
    bool failed = false;
    while (v + 1 < starts.size() && endOf(v) <= newSize &&
           Equal(*bytes_, starts[v], endOf(v), now, starts[v], failed))
      ++v;
    if (failed) return false;
    std::uint64_t after = oldSize - endOf(v);
    if (newSize < starts[v] + after ||
        !Equal(*bytes_, endOf(v), oldSize, now, newSize - after, failed))
      return failed ? false : Across();
    std::uint64_t newEnd = newSize - after;
    std::vector<std::uint64_t> newStarts = starts;
    for (std::size_t k = v + 1; k < newStarts.size(); ++k)
      newStarts[k] = newStarts[k] - endOf(v) + newEnd;
    now.SetVolumeStarts(newStarts);
    if (!archive_->CheckRewrite(*bytes_, now, change)) return false;
    std::unique_ptr<Replacement> replacement =
        parent_->BeginReplacement(joined_.entries.at(v), volumes->Volume(v));
    if (!replacement) return Undone();
    File& out = replacement->Contents();
    archives::Writer to(out);
    if (!archives::Copy(now, starts[v], newEnd, to) || !to.Drain() || !out.Flush()) return Undone();
    archives::FileBytes back(out, newEnd - starts[v]);
    if (out.Length() != static_cast<std::int64_t>(newEnd - starts[v]) ||
        !archives::SameBytes(now, starts[v], newEnd, back, 0))
      return Undone();
    std::unique_ptr<File> committed = replacement->Commit();
    if (!committed) return Undone();
    volumes->PutVolume(v, std::move(committed));
    joined_.starts = std::move(newStarts);
    bytes_ = std::make_unique<archives::FileBytes>(*file_, newSize);
    bytes_->SetVolumeStarts(joined_.starts);
    ++generation_;
    return true;
  }

  static bool Across() {
    SetError(ErrorNotAllowed, "the member lies across volumes of a set", VerdictVolumeOfASet);
    return false;
  }

  // The old archive read again after a checked rewrite did not take its
  // place; the failed step's error is kept.
  bool Undone() {
    ReadAgain();
    return false;
  }

  // Whether old's bytes from..to stand in now at at; failed says a read failed.
  static bool Equal(archives::Bytes& old, std::uint64_t from, std::uint64_t to,
                    archives::Bytes& now, std::uint64_t at, bool& failed) {
    std::vector<char> a(1 << 16), b(1 << 16);
    while (from < to) {
      std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, a.size()));
      if (!old.ReadAt(from, a.data(), part) || !now.ReadAt(at, b.data(), part)) {
        failed = true;
        return false;
      }
      if (std::memcmp(a.data(), b.data(), part) != 0) return false;
      from += part;
      at += part;
    }
    return true;
  }

  // Counts the rewrites, after each of which the listings are made anew.
  std::uint64_t Generation() const { return generation_; }

  // Whether the archive itself may be written: its format writes it, its
  // file is not read-only, and the directory that holds it can take a new
  // one in its place.
  bool Writable() {
    if (Lost()) return false;
    if (!Rewritable()) return false;
    Stamp stamp;
    if (!file_->StampOf(stamp)) return false;
    if ((stamp.mode & S_IWUSR) == 0) {
      SetError(ErrorReadOnly, "the archive is read-only");
      return false;
    }
    return true;
  }

  // Whether its format writes it and the directory that holds it can take a
  // new one in its place, so that a remedy inside it is refused before it
  // begins: a member of an archive that lies in a 7z is as unwritable as a
  // member of the 7z.
  bool Rewritable() const {
    if (std::string why = archive_->CannotRewrite(); !why.empty()) {
      SetError(ErrorNotAllowed, why);
      return false;
    }
    if (!parent_->CanReplace()) {
      std::string why = DosErrorText();
      SetError(ErrorNotAllowed, "the archive cannot be written anew where it lies: " + why);
      return false;
    }
    return true;
  }

  // Whether the member itself may be written, the archive being writable.
  bool MemberWritable(std::size_t index) const {
    if (std::string why = archive_->CannotRewriteMember(index); !why.empty()) {
      SetError(ErrorNotAllowed, why);
      return false;
    }
    return true;
  }

  // Holds what is written to the member until EndHold; false if it is held
  // already.
  bool Hold(std::size_t index) {
    return held_.emplace(index, std::make_shared<HeldMember>()).second;
  }
  // The member's held writes, while its visit lasts; else null.
  const std::shared_ptr<HeldMember>* HeldFor(std::size_t index) const {
    auto found = held_.find(index);
    return found == held_.end() ? nullptr : &found->second;
  }
  // Ends the member's visit: what it changed is written into the archive,
  // anew, once; if that fails, it is undone.
  bool EndHold(std::size_t index) {
    auto found = held_.find(index);
    if (found == held_.end()) return true;
    std::shared_ptr<HeldMember> held = std::move(found->second);
    held_.erase(found);
    held->ended = true;
    if (!held->changed) return true;
    held->changed = false;
    archives::Change change;
    change.index = index;
    std::shared_ptr<TemporaryFile> from = held->contents;
    change.contents = [from](const std::function<bool(const char*, std::size_t)>& put) {
      return CopyOut(*from, static_cast<std::uint64_t>(from->Length()), put);
    };
    if (Rewrite(change)) return true;
    held->undone = true;
    return false;
  }

  // Writes the archive anew with change, reads it back, and puts it in the
  // old one's place.
  bool Rewrite(const archives::Change& change) {
    if (!Writable()) return false;
    if (!joined_.starts.empty()) return RewriteVolume(change);
    std::unique_ptr<Replacement> replacement = parent_->BeginReplacement(entry_, *file_);
    if (!replacement) return false;
    File& out = replacement->Contents();
    if (!archive_->Rewrite(*bytes_, change, out) || !out.Flush()) return false;
    std::int64_t length = out.Length();
    if (length < 0) return false;
    archives::FileBytes now(out, static_cast<std::uint64_t>(length));
    if (!archive_->CheckRewrite(*bytes_, now, change)) return false;
    // Checked, the format's reading is of the new archive; the old one is
    // read again if the new one does not take its place.
    std::unique_ptr<File> committed = replacement->Commit();
    if (!committed) {
      ReadAgain();
      return false;
    }
    file_->Close();
    file_ = std::move(committed);
    bytes_ = std::make_unique<archives::FileBytes>(*file_, static_cast<std::uint64_t>(length));
    // A member keeps its place and its directory; only its last part may
    // have changed, which its directory's next listing shows.
    ++generation_;
    return true;
  }

 private:
  bool Lost() const {
    if (lost_)
      SetError(ErrorCannotRead, "the archive could not be read again after its rewrite failed");
    return lost_;
  }

  // The old archive, whose place the new one did not take, read as it was;
  // the error of the failed step is kept.
  void ReadAgain() {
    auto code = static_cast<DosErrorCode>(DosError());
    std::string why = DosErrorText();
    std::unique_ptr<archives::Archive> again = format_.Make();
    if (again->Read(*bytes_) && again->Members().size() == archive_->Members().size())
      archive_ = std::move(again);
    else
      lost_ = true;
    SetError(code, std::move(why));
  }

  void Charge(std::uint64_t& counted, std::uint64_t bytes) {
    if (bytes <= counted) return;
    *budget_ -= std::min(*budget_, bytes - counted);
    counted = bytes;
  }

  std::shared_ptr<Directory> parent_;
  Entry entry_;
  std::unique_ptr<File> file_;
  std::unique_ptr<archives::FileBytes> bytes_;
  UnpackBudget budget_;
  std::map<std::size_t, std::uint64_t> counted_;  // by member: what its unpacking was charged
  const archives::Format& format_;
  std::unique_ptr<archives::Archive> archive_;
  std::vector<Node> nodes_;
  bool lost_ = false;     // the old archive could not be read again
  VolumesJoined joined_;  // where its file joins the volumes of a set
  std::uint64_t generation_ = 0;
  std::map<std::size_t, std::shared_ptr<HeldMember>> held_;  // by member
};

// The visit of what a member holds, whose writes the archive holds.
class MemberVisit : public Visit {
 public:
  MemberVisit(std::shared_ptr<EnteredArchive> archive, std::size_t index)
      : archive_(std::move(archive)), index_(index) {}
  ~MemberVisit() override {
    if (!ended_) End();
  }
  MemberVisit(const MemberVisit&) = delete;
  MemberVisit& operator=(const MemberVisit&) = delete;
  bool End() override {
    ended_ = true;
    return archive_->EndHold(index_);
  }

 private:
  std::shared_ptr<EnteredArchive> archive_;
  std::size_t index_;
  bool ended_ = false;
};

// A member, unpacked, and what a remedy changed of it so far; the changes go
// into the archive when they are flushed.
class MemberFile : public File {
 public:
  MemberFile(std::shared_ptr<EnteredArchive> archive, std::size_t index, bool writable)
      : archive_(std::move(archive)), index_(index), writable_(writable) {}

  bool Unpack() {
    const archives::Member& m = archive_->MemberAt(index_);
    length_ = static_cast<std::int64_t>(std::min<std::uint64_t>(m.size, INT64_MAX));
    // A held member is read from its contents beside the archive, once they
    // changed; opened for writing, it is unpacked there whole, and written
    // there.
    if (const std::shared_ptr<HeldMember>* held = archive_->HeldFor(index_)) {
      if ((*held)->contents) {
        held_ = *held;
        spill_ = held_->contents;
        length_ = spill_->Length();
        return true;
      }
      if (writable_) {
        held_ = *held;
        spill_ = TemporaryFile::Make();
      }
    }
    // A member that says it is larger than what is left is not begun (its
    // format says so of a stored one, or that it is damaged).
    if (!m.stored && archive_->UnpackCost(index_) > archive_->LeftFor(index_)) {
      SetError(ErrorDamaged,
               "the archive unpacks to more than the limit for one archive (--unpack-limit)",
               VerdictOverLimit);
      return false;
    }
    if (Injected("unpack")) return false;
    direct_ = m.stored && !held_;
    if (!direct_ && !spill_ && m.size > HeldInMemory) spill_ = TemporaryFile::Make();
    std::int64_t at = 0;
    bool spillFailed = false;
    bool unpacked = archive_->Unpack(index_, [&](const char* piece, std::size_t count) {
      if (direct_) return true;
      if (!spill_) {
        memory_.append(piece, count);
        return true;
      }
      bool put = spill_->Write(at, piece, static_cast<unsigned>(count)) == static_cast<int>(count);
      at += static_cast<std::int64_t>(count);
      spillFailed = !put;
      return put;
    });
    if (spillFailed && spill_->InMemory()) {
      SetError(ErrorCannotRead, "could not be unpacked: " + spill_->Why() +
                                    ", and it is too large to hold in memory");
    }
    if (unpacked && held_) held_->contents = spill_;
    return unpacked;
  }

  bool StampOf(Stamp& stamp) override {
    stamp = Stamp();
    const archives::Member& m = archive_->MemberAt(index_);
    stamp.mode = (m.attribute & AttrReadOnly) != 0 ? 0444 : 0644;
    stamp.accessed = stamp.modified = DosTimeOnHost(m.date, m.time);
    return true;
  }
  std::int64_t Length() override { return length_; }

  int Read(std::int64_t position, void* bytes, unsigned count) override {
    if (position >= length_) return 0;
    count = static_cast<unsigned>(std::min<std::int64_t>(count, length_ - position));
    char* into = static_cast<char*>(bytes);
    if (direct_) {
      if (!archive_->ReadStored(index_, static_cast<std::uint64_t>(position), into, count))
        return -1;
    } else if (spill_) {
      if (spill_->Read(position, into, count) != static_cast<int>(count)) return -1;
    } else {
      std::memcpy(into, memory_.data() + position, count);
    }
    for (const auto& [at, patch] : patches_) {
      for (std::size_t k = 0; k < patch.size(); ++k) {
        std::int64_t p = at + static_cast<std::int64_t>(k);
        if (p >= position && p < position + count) into[p - position] = patch[k];
      }
    }
    return static_cast<int>(count);
  }

  int Write(std::int64_t position, const void* bytes, unsigned count) override {
    if (!writable_) {
      Refuse(Refusal::OpenForReading);
      return -1;
    }
    if (position + count > length_) {
      SetError(ErrorNotAllowed, "a member of an archive does not grow here");
      return -1;
    }
    if (held_) return WriteHeld(position, bytes, count);
    patches_.emplace_back(position, std::string(static_cast<const char*>(bytes), count));
    dirty_ = true;
    return static_cast<int>(count);
  }

  bool Flush() override {
    if (!dirty_) return true;
    const std::uint64_t size = archive_->MemberAt(index_).size;
    archives::Change change;
    change.index = index_;
    // A stored member stays stored, so a direct read finds it in the new
    // archive too, where the patches read the same again.
    change.contents = [this](const std::function<bool(const char*, std::size_t)>& put) {
      return CopyOut(*this, static_cast<std::uint64_t>(length_), put);
    };
    // A change that did not reach the archive is dropped: what the remedy
    // did not finish leaves the member as it was.
    bool written = archive_->Rewrite(change);
    if (!written) {
      patches_.clear();
      length_ = static_cast<std::int64_t>(std::min<std::uint64_t>(size, INT64_MAX));
    }
    dirty_ = false;
    return written;
  }

  bool Resize(std::uint32_t length) override {
    if (!writable_) return Refuse(Refusal::OpenForReading);
    if (length > length_) {
      SetError(ErrorNotAllowed, "a member of an archive does not grow here");
      return false;
    }
    if (held_) {
      if (Undone() || !spill_->Resize(length)) return false;
      MarkChanged();
    } else {
      dirty_ = true;
    }
    length_ = length;
    return true;
  }

  bool Close() override {
    bool flushed = Flush();
    // Held contents stay the archive's until its visit ends.
    if (spill_ && !held_) spill_->Close();
    spill_.reset();
    return flushed;
  }

 private:
  // A write of a held member goes into its contents beside the archive; the
  // archive takes them when the visit ends, or at the next flush after.
  int WriteHeld(std::int64_t position, const void* bytes, unsigned count) {
    if (Undone()) return -1;
    int put = spill_->Write(position, bytes, count);
    if (put != static_cast<int>(count)) {
      if (put >= 0) SetSystemError(EIO);
      return -1;
    }
    MarkChanged();
    return put;
  }
  void MarkChanged() {
    if (held_->ended) {
      dirty_ = true;
    } else {
      held_->changed = true;
    }
  }
  bool Undone() const {
    if (held_->undone)
      SetError(ErrorNotAllowed, "what was written in this visit did not reach the archive");
    return held_->undone;
  }

  std::shared_ptr<EnteredArchive> archive_;
  std::size_t index_;
  bool writable_;
  bool direct_ = false;
  std::string memory_;
  std::shared_ptr<TemporaryFile> spill_;
  std::shared_ptr<HeldMember> held_;  // where the archive holds the member's writes
  std::int64_t length_ = 0;
  std::vector<std::pair<std::int64_t, std::string>> patches_;
  bool dirty_ = false;
};

// A new member's contents for an archive inside this one, in a temporary
// file; committed, the outer archive is written anew with them.
class MemberReplacement : public Replacement {
 public:
  MemberReplacement(std::shared_ptr<EnteredArchive> archive, std::size_t index,
                    std::unique_ptr<TemporaryFile> contents)
      : archive_(std::move(archive)), index_(index), contents_(std::move(contents)) {}
  File& Contents() override { return *contents_; }
  std::unique_ptr<File> Commit() override {
    // Held for a visit, the new contents wait beside the archive.
    if (const std::shared_ptr<HeldMember>* held = archive_->HeldFor(index_)) {
      (*held)->contents = std::move(contents_);
      (*held)->changed = true;
      auto file = std::make_unique<MemberFile>(archive_, index_, false);
      if (!file->Unpack()) return nullptr;
      return file;
    }
    archives::Change change;
    change.index = index_;
    TemporaryFile& from = *contents_;
    change.contents = [&from](const std::function<bool(const char*, std::size_t)>& put) {
      return CopyOut(from, static_cast<std::uint64_t>(from.Length()), put);
    };
    if (!archive_->Rewrite(change)) return nullptr;
    auto file = std::make_unique<MemberFile>(archive_, index_, false);
    if (!file->Unpack()) return nullptr;
    return file;
  }

 private:
  std::shared_ptr<EnteredArchive> archive_;
  std::size_t index_;
  std::unique_ptr<TemporaryFile> contents_;
};

class ArchiveDirectory : public Directory {
 public:
  ArchiveDirectory(std::shared_ptr<EnteredArchive> archive, std::size_t node)
      : archive_(std::move(archive)), node_(node) {}

  bool List(Listing& entries) override {
    entries = Entries();
    return true;
  }

  bool Look(const Entry& listed, Entry& now) override {
    if (listed.directory) {
      now = listed;
      return true;
    }
    const MemberIdentity* member = MemberOf(listed);
    if (member == nullptr) return false;
    const std::vector<Entry>& entries = *Entries();
    if (member->slot >= entries.size()) return false;
    const MemberIdentity* there = MemberOf(entries[member->slot]);
    if (there == nullptr || there->index != member->index || there->name != member->name)
      return false;
    now = entries[member->slot];
    return true;
  }

  bool Resolve(const std::string& name, Entry& entry) override {
    return FindNamed(*Entries(), name, entry);
  }

  std::unique_ptr<Directory> Enter(const Entry& entry, bool) override {
    Entries();
    auto found = directories_.find(entry.name);
    if (!entry.directory || found == directories_.end()) {
      SetError(ErrorFileNotFound, "it is not a directory of the archive");
      return nullptr;
    }
    // The directory that holds this one shows the archives in it.
    return std::make_unique<ArchiveDirectory>(archive_, found->second);
  }

  std::unique_ptr<File> Open(const Entry& entry, bool, OpenMode mode) override {
    std::size_t index = 0;
    if (!Current(entry, index)) return nullptr;
    const archives::Member& m = archive_->MemberAt(index);
    if (!m.cannotUnpack.empty()) {
      SetError(ErrorCannotRead, m.cannotUnpack, m.cannotUnpackVerdict);
      return nullptr;
    }
    if (mode == OpenReadWrite) {
      if ((m.attribute & AttrReadOnly) != 0) {
        SetError(ErrorReadOnly, "the file is read-only");
        return nullptr;
      }
      if (!archive_->Writable() || !archive_->MemberWritable(index)) return nullptr;
    }
    auto file = std::make_unique<MemberFile>(archive_, index, mode == OpenReadWrite);
    if (!file->Unpack()) return nullptr;
    return file;
  }

  bool Rename(const Entry& entry, bool, const std::string& newName) override {
    std::size_t index = 0;
    if (!Current(entry, index)) return false;
    // A name shown with "?" for its NUL bytes keeps them where the new
    // name keeps its base.
    std::string showable = Showable(entry.name);
    std::string spelled = HostSpelling(showable, newName);
    std::size_t dot = showable.rfind('.');
    if (showable != entry.name && dot != std::string::npos &&
        spelled.compare(0, dot + 1, showable, 0, dot + 1) == 0)
      spelled.replace(0, dot + 1, entry.name, 0, dot + 1);
    const archives::Member& m = archive_->MemberAt(index);
    MemberPath path = PathOf(m.name);
    // A name shown whole (one that would lead out of the archive) keeps all
    // before its last part, as shown; only that last part is new.
    std::size_t kept = 0;
    if (path.whole) {
      std::size_t slash = entry.name.find_last_of('/');
      kept = slash == std::string::npos ? 0 : slash + 1;
      if (spelled.compare(0, kept, entry.name, 0, kept) != 0) kept = std::string::npos;
    }
    if (spelled.empty() || kept == std::string::npos || kept == spelled.size() ||
        spelled.find_first_of("/\\", kept) != std::string::npos) {
      SetError(ErrorNotAllowed, "the new name is not a name in this directory");
      return false;
    }
    for (const Entry& other : *Entries()) {
      if (EqualIgnoringCase(other.name, spelled)) {
        SetError(ErrorFileExists, other.shown + " exists already");
        return false;
      }
    }
    archives::Change change;
    change.index = index;
    // The member's path keeps the directories before its last part, and its
    // last part becomes the new name: whatever followed it ("X.COM/.")
    // goes, so that every reader finds the member under the name the view
    // shows. A name shown whole is changed in its last part alone, its
    // separators as stored.
    change.name = path.whole ? m.name.substr(0, kept) + spelled.substr(kept)
                             : m.name.substr(0, path.lastAt) + spelled;
    return archive_->Rewrite(change);
  }

  std::uint64_t UnpackLeft() const override { return archive_->Budget(); }

  bool CountUnpacked(const Entry& entry, std::uint64_t bytes) override {
    std::size_t index = 0;
    if (!Current(entry, index)) return false;
    // What decides that the walk's own unpacking goes as the worker's did:
    // the member is begun, and no piece of it is refused for the budget.
    const archives::Member& m = archive_->MemberAt(index);
    std::uint64_t& left = archive_->Budget();
    if (!m.cannotUnpack.empty() || bytes > left ||
        (!m.stored && archive_->UnpackCost(index) > left))
      return false;
    left -= bytes;
    return true;
  }

  std::map<std::size_t, std::uint64_t> Counted() const override { return archive_->Counted(); }
  void TakeCounted(const std::map<std::size_t, std::uint64_t>& counted) override {
    archive_->TakeCounted(counted);
  }

  bool SameAs(const Directory& other) const override {
    auto* dir = dynamic_cast<const ArchiveDirectory*>(&other);
    return dir != nullptr && dir->archive_ == archive_ && dir->node_ == node_;
  }

  bool StillIn(const Directory&) const override { return true; }

  std::unique_ptr<Replacement> BeginReplacement(const Entry& entry, File& current) override {
    std::size_t index = 0;
    if (!Current(entry, index)) return nullptr;
    if (dynamic_cast<MemberFile*>(&current) == nullptr) {
      SetError(ErrorNotAllowed, "the file is not one of this archive's");
      return nullptr;
    }
    if (!archive_->Writable() || !archive_->MemberWritable(index)) return nullptr;
    return std::make_unique<MemberReplacement>(archive_, index, TemporaryFile::Make());
  }

  bool CanReplace() const override { return archive_->Rewritable(); }
  bool InContainer() const override { return true; }
  const char* KindName() const override { return archive_->FormatName(); }

  // The archive whose root this is; null for a directory inside it.
  const EnteredArchive* RootOf() const { return node_ == 0 ? archive_.get() : nullptr; }
  // Lists what read, the same directory of the reading that this one's
  // archive copied, listed: the same members in the same places.
  void ListedAs(const ArchiveDirectory& read) {
    if (!read.listing_ || read.generation_ != 0 || read.node_ != node_ || generation_ != 0) return;
    listing_ = read.listing_;
    directories_ = read.directories_;
  }

  std::unique_ptr<Visit> HoldWrites(const Entry& entry) override {
    std::size_t index = 0;
    if (!Current(entry, index) || !archive_->Hold(index)) return nullptr;
    return std::make_unique<MemberVisit>(archive_, index);
  }

 private:
  // The directory's entries, made from its node when it is first listed and
  // again after each rewrite of the archive.
  const Listing& Entries() {
    if (listing_ && generation_ == archive_->Generation()) return listing_;
    const Node& node = archive_->NodeAt(node_);
    auto entries = std::make_shared<std::vector<Entry>>();
    entries->reserve(node.items.size());
    directories_.clear();
    for (const Node::Item& item : node.items) {
      Entry entry;
      if (item.directory) {
        const Node& child = archive_->NodeAt(item.index);
        entry.name = child.name;
        entry.directory = true;
        entry.attribute = AttrDirectory;
        entry.time = child.time;
        entry.date = child.date;
        directories_[entry.name] = item.index;
      } else {
        const archives::Member& m = archive_->MemberAt(item.index);
        entry.name = ShownPart(m.name);
        entry.attribute = static_cast<std::uint8_t>(m.attribute & 0x27);
        entry.size = m.size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<std::uint32_t>(m.size);
        entry.time = m.time;
        entry.date = m.date;
        entry.identity = std::make_shared<MemberIdentity>(item.index, m.name, entries->size());
      }
      entries->push_back(std::move(entry));
    }
    // The shown names, as on the host: upper case, but as stored where two
    // would fold alike; a NUL byte, which no DOS name can hold, shown as "?".
    std::vector<std::uint32_t> order(entries->size());
    for (std::size_t i = 0; i < entries->size(); ++i) {
      (*entries)[i].shown = FoldName(Showable((*entries)[i].name));
      order[i] = static_cast<std::uint32_t>(i);
    }
    std::vector<Entry>& all = *entries;
    std::sort(order.begin(), order.end(),
              [&all](std::uint32_t a, std::uint32_t b) { return all[a].shown < all[b].shown; });
    for (std::size_t i = 0; i < order.size();) {
      std::size_t end = i + 1;
      while (end < order.size() && all[order[end]].shown == all[order[i]].shown) ++end;
      if (end - i > 1)
        for (std::size_t k = i; k < end; ++k) all[order[k]].shown = Showable(all[order[k]].name);
      i = end;
    }
    listing_ = std::move(entries);
    generation_ = archive_->Generation();
    return listing_;
  }

  // The member that a listed entry stands for, if it is still as listed.
  bool Current(const Entry& entry, std::size_t& index) {
    const MemberIdentity* member = MemberOf(entry);
    if (member == nullptr) {
      SetError(ErrorNotAllowed, "it is not a member of the archive");
      return false;
    }
    index = member->index;
    const archives::Member& m = archive_->MemberAt(index);
    if (m.name != member->name) {
      SetError(ErrorChanged, "it has changed since it was listed");
      return false;
    }
    return true;
  }

  std::shared_ptr<EnteredArchive> archive_;
  std::size_t node_;
  Listing listing_;
  std::uint64_t generation_ = 0;
  std::map<std::string, std::size_t> directories_;  // each subdirectory's node
};

}  // namespace

std::unique_ptr<Directory> EnterArchive(std::shared_ptr<Directory> parent, const Entry& entry,
                                        std::unique_ptr<File> file, UnpackBudget budget,
                                        const archives::Format& format, const Directory* read,
                                        VolumesJoined joined) {
  auto archive = std::make_shared<EnteredArchive>(std::move(parent), entry, std::move(file),
                                                  std::move(budget), format);
  archive->Join(std::move(joined));
  auto* before = dynamic_cast<const ArchiveDirectory*>(read);
  const EnteredArchive* readBefore = before != nullptr ? before->RootOf() : nullptr;
  bool copied = readBefore != nullptr && archive->LoadFrom(*readBefore);
  if (!copied && !archive->Load()) return nullptr;
  auto root = std::make_unique<ArchiveDirectory>(std::move(archive), 0);
  if (copied) root->ListedAs(*before);
  return root;
}

}  // namespace host
