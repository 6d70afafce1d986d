// The archive kind.
#include "platform/zip_drive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/containers.h"
#include "platform/fd.h"
#include "platform/host.h"
#include "platform/temporary_file.h"
#include "platform/zip_format.h"

namespace host {

namespace {

// A member unpacked to this size or less is held in memory.
constexpr std::uint64_t HeldInMemory = 1u << 20;

// A member's identity: its place in the central directory and its name there.
struct MemberIdentity : Identity {
  // Both parts are compared when an entry is used again. Rename keeps a member's index but changes
  // its name, so an entry listed before the rename still matches by index and fails by name.
  MemberIdentity(std::size_t i, std::string n) : index(i), name(std::move(n)) {}
  std::size_t index;
  std::string name;
};

const MemberIdentity* MemberOf(const Entry& entry) {
  return dynamic_cast<const MemberIdentity*>(entry.identity.get());
}

// One directory of the archive: its entries, and where each leads.
struct Node {
  std::vector<Entry> entries;
  std::vector<std::size_t> children;  // for a directory entry, its node; else unused
  // A copy of entries that callers share. Publish makes a new one and does not alter the old, so a
  // listing taken before a rename keeps its contents.
  Listing listing;
};

// The high byte of madeBy names the system that made the member; for the four accepted here the
// low byte of external is read as DOS attributes. A madeBy of 0x0A14 gives 10 and is accepted,
// 0x0314 gives 3 and is not.
bool DosMade(const zip::Member& m) {
  unsigned system = m.madeBy >> 8;
  return system == 0 || system == 6 || system == 10 || system == 14;
}

// The state that directories, open members and replacements share through a shared_ptr: the file,
// its parsed records, the tree of entries and the unpacking budget. Load must succeed before the
// rest is used, for bytes_ and nodes_ are empty until then. A rewrite replaces the file and the
// records inside this object, so its holders go on with the new archive.
class Archive {
 public:
  Archive(std::shared_ptr<Directory> parent, Entry entry, std::unique_ptr<File> file)
      : parent_(std::move(parent)),
        entry_(std::move(entry)),
        file_(std::move(file)),
        budget_(Containers.limit) {}
  ~Archive() {
    if (file_) file_->Close();
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  bool Load() {
    std::int64_t length = file_->Length();
    if (length < 0) return false;
    bytes_ = std::make_unique<zip::FileBytes>(*file_, static_cast<std::uint64_t>(length));
    return zip::ReadArchive(*bytes_, zip_) && Build();
  }

  Node& NodeAt(std::size_t i) { return nodes_[i]; }
  const zip::Member& MemberAt(std::size_t i) const { return zip_.members[i]; }
  zip::Bytes& Bytes() { return *bytes_; }
  std::uint64_t& Budget() { return budget_; }

  // Whether the archive itself may be written: its file is not read-only,
  // and the directory that holds it can take a new one in its place.
  bool Writable() {
    if (!parent_->Replaces()) {
      std::string why = DosErrorText();
      SetError(ErrorNotAllowed, "the archive cannot be written anew where it lies: " + why);
      return false;
    }
    Stamp stamp;
    if (!file_->StampOf(stamp)) return false;
    // The owner's write bit decides. An archive that is itself a member is tested the same way, as
    // MemberFile gives 0444 for a read-only member and 0644 otherwise.
    if ((stamp.mode & S_IWUSR) == 0) {
      SetError(ErrorReadOnly, "the archive is read-only");
      return false;
    }
    return true;
  }

  // Writes the archive anew with change, reads it back, and puts it in the
  // old one's place.
  bool Rewrite(const zip::Change& change) {
    // Up to Commit it is the replacement that is written, so a failure before then leaves file_,
    // bytes_ and zip_ as they were. The change's contents are produced inside zip::Rewrite, while
    // bytes_ still reads the old file; a stored member that supplies its own new contents depends
    // on that.
    if (!Writable()) return false;
    std::unique_ptr<Replacement> replacement = parent_->Replace(entry_, *file_);
    if (!replacement) return false;
    zip::Archive written;
    File& out = replacement->Contents();
    if (!zip::Rewrite(*bytes_, zip_, change, out, written) || !out.Flush()) return false;
    std::int64_t length = out.Length();
    if (length < 0) return false;
    zip::FileBytes now(out, static_cast<std::uint64_t>(length));
    if (!zip::CheckRewrite(*bytes_, zip_, now, written, change)) return false;
    std::unique_ptr<File> committed = replacement->Commit();
    if (!committed) return false;
    // bytes_ refers to the old file, so nothing may read through it from here until it is made
    // anew below. The new one also starts with an empty window, free of pieces of the old archive.
    file_->Close();
    file_ = std::move(committed);
    bytes_ = std::make_unique<zip::FileBytes>(*file_, static_cast<std::uint64_t>(length));
    // Copied before zip_ is replaced, since Relist needs the old path to tell how the entry was
    // named.
    std::string oldName = zip_.members[change.index].name;
    zip_ = std::move(written);
    Relist(change.index, oldName);
    return true;
  }

 private:
  // The tree of directories that the members' paths make.
  bool Build() {
    nodes_.assign(1, Node());
    std::vector<std::map<std::string, std::size_t>> named(1);  // entry index by name
    // Adds an entry to a node and returns the child it was given or, where a directory of that
    // name is there already, that one's child. After A/X.TXT, the path A/Y.TXT finds A and goes on
    // in its node. A file that meets an entry of its own name is damage, answered by SIZE_MAX.
    auto add = [&](std::size_t node, Entry entry, std::size_t child) -> std::size_t {
      auto found = named[node].find(entry.name);
      if (found != named[node].end()) {
        const Entry& there = nodes_[node].entries[found->second];
        if (!there.directory || !entry.directory) {
          SetError(ErrorDamaged, "the archive is damaged: two members have the same name");
          return SIZE_MAX;
        }
        return nodes_[node].children[found->second];
      }
      named[node][entry.name] = nodes_[node].entries.size();
      nodes_[node].entries.push_back(std::move(entry));
      nodes_[node].children.push_back(child);
      return child;
    };
    for (std::size_t i = 0; i < zip_.members.size(); ++i) {
      const zip::Member& m = zip_.members[i];
      std::vector<std::string> parts;
      std::string part;
      bool unsafe = !m.name.empty() && (m.name[0] == '/' || m.name[0] == '\\');
      if (m.name.size() >= 2 && m.name[1] == ':') unsafe = true;
      // The added slash closes the last part, so that needs no code after the loop. Empty parts
      // and single dots are dropped: A//./B.TXT gives A and B.TXT.
      for (char c : m.name + "/") {
        if (c != '/' && c != '\\') {
          part += c;
          continue;
        }
        if (part == "..") unsafe = true;
        if (!part.empty() && part != ".") parts.push_back(part);
        part.clear();
      }
      bool directory = !m.name.empty() && (m.name.back() == '/' || m.name.back() == '\\');
      if (unsafe) {
        // Shown whole, as one file of the archive's root: never a way out of it.
        if (directory) continue;
        std::string whole = m.name;
        std::replace(whole.begin(), whole.end(), '\\', '/');
        parts.assign(1, whole);
      }
      if (parts.empty()) continue;
      std::size_t node = 0;
      // How many of the parts are directories: A/B/C.TXT gives 2 of 3, A/B/ gives both, and a name
      // shown whole gives none.
      std::size_t dirs = unsafe ? 0 : directory ? parts.size() : parts.size() - 1;
      for (std::size_t k = 0; k < dirs; ++k) {
        Entry dir;
        dir.name = parts[k];
        dir.directory = true;
        dir.attribute = AttrDirectory;
        if (directory && k + 1 == dirs) {
          dir.time = m.time;
          dir.date = m.date;
        }
        // The number that a new directory's node would get. The node is created after add has
        // returned, and only if add returned this very number; a directory that was there already
        // has its node.
        std::size_t next = nodes_.size();
        std::size_t child = add(node, dir, next);
        if (child == SIZE_MAX) return false;
        if (child == next) {
          nodes_.emplace_back();
          named.emplace_back();
        }
        node = child;
      }
      if (directory) continue;
      if (add(node, FileEntry(i, parts.back()), 0) == SIZE_MAX) return false;
    }
    for (Node& node : nodes_) Publish(node);
    return true;
  }

  Entry FileEntry(std::size_t index, const std::string& name) const {
    const zip::Member& m = zip_.members[index];
    Entry entry;
    entry.name = name;
    // 0x27 keeps the read-only, hidden, system and archive bits and drops those for volume label
    // and directory. Members made on other systems get no attributes.
    entry.attribute = DosMade(m) ? static_cast<std::uint8_t>(m.external & 0x27) : 0;
    entry.size = m.size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<std::uint32_t>(m.size);
    entry.time = m.time;
    entry.date = m.date;
    entry.identity = std::make_shared<MemberIdentity>(index, m.name);
    return entry;
  }

  // The shown names, as on the host: upper case, but as stored where two
  // would fold alike.
  static void Publish(Node& node) {
    // README.TXT and Readme.txt in one directory fold alike, count 2 and are both shown as stored;
    // a name that counts 1 is shown folded.
    std::map<std::string, int> folded;
    for (Entry& entry : node.entries) ++folded[FoldName(entry.name)];
    for (Entry& entry : node.entries) {
      std::string shown = FoldName(entry.name);
      entry.shown = folded[shown] > 1 ? entry.name : shown;
    }
    node.listing = std::make_shared<const std::vector<Entry>>(node.entries);
  }

  // The changed member's entry, as the new archive has it: named by the last
  // part of its path, or by the whole of it where it was shown whole.
  void Relist(std::size_t index, const std::string& oldName) {
    auto last = [](const std::string& path) { return path.substr(path.find_last_of("/\\") + 1); };
    const zip::Member& m = zip_.members[index];
    for (Node& node : nodes_) {
      for (Entry& entry : node.entries) {
        const MemberIdentity* member = MemberOf(entry);
        if (member == nullptr || member->index != index) continue;
        std::string whole = m.name;
        std::replace(whole.begin(), whole.end(), '\\', '/');
        // An entry named by the last part of the old path gets the last part of the new one:
        // DOCS/A.TXT renamed to DOCS/B.TXT becomes B.TXT. Its new identity carries the new path,
        // which Current and Look compare.
        entry = FileEntry(index, entry.name == last(oldName) ? last(m.name) : whole);
        Publish(node);
        return;
      }
    }
  }

  std::shared_ptr<Directory> parent_;
  Entry entry_;
  std::unique_ptr<File> file_;
  std::unique_ptr<zip::FileBytes> bytes_;
  zip::Archive zip_;
  std::vector<Node> nodes_;
  std::uint64_t budget_;
};

// Gives the first length bytes of file to put, a piece at a time.
bool PutWhole(File& file, std::int64_t length,
              const std::function<bool(const char*, std::size_t)>& put) {
  std::vector<char> buffer(1 << 16);
  // A short read just takes another turn, as at moves by what was read. A file that ends before
  // length is a failure, and a length of 0 succeeds without a call of put.
  for (std::int64_t at = 0; at < length;) {
    unsigned part = static_cast<unsigned>(std::min<std::int64_t>(length - at, 1 << 16));
    int got = file.Read(at, buffer.data(), part);
    if (got <= 0) return false;
    if (!put(buffer.data(), static_cast<std::size_t>(got))) return false;
    at += got;
  }
  return true;
}

// A member, unpacked, and what a remedy changed of it so far; the changes go
// into the archive when they are flushed.
class MemberFile : public File {
 public:
  MemberFile(std::shared_ptr<Archive> archive, std::size_t index, bool writable)
      : archive_(std::move(archive)), index_(index), writable_(writable) {}

  // A stored member is later read from the archive itself, so its pieces are dropped here; it
  // still goes through zip::Unpack, whose result decides whether the member opens. Others are kept
  // whole: 1,048,576 bytes stay in memory, one more goes to a temporary file.
  bool Unpack() {
    const zip::Member& m = archive_->MemberAt(index_);
    length_ = static_cast<std::int64_t>(std::min<std::uint64_t>(m.size, INT64_MAX));
    direct_ = m.method == 0;
    if (!direct_ && m.size > HeldInMemory) {
      spill_ = TemporaryFile::Make();
      if (!spill_) return false;
    }
    std::int64_t at = 0;
    return zip::Unpack(
        archive_->Bytes(), m, archive_->Budget(), [&](const char* piece, std::size_t count) {
          if (direct_) return true;
          if (!spill_) {
            memory_.append(piece, count);
            return true;
          }
          bool put =
              spill_->Write(at, piece, static_cast<unsigned>(count)) == static_cast<int>(count);
          at += static_cast<std::int64_t>(count);
          return put;
        });
  }

  bool StampOf(Stamp& stamp) override {
    stamp = Stamp();
    const zip::Member& m = archive_->MemberAt(index_);
    stamp.mode = DosMade(m) && (m.external & AttrReadOnly) != 0 ? 0444 : 0644;
    stamp.accessed = stamp.modified = DosTimeOnHost(m.date, m.time);
    return true;
  }
  std::int64_t Length() override { return length_; }

  int Read(std::int64_t position, void* bytes, unsigned count) override {
    // At or past the end 0 is returned, and a read across it is cut: with a length of 100, 20
    // bytes from 90 give 10.
    if (position >= length_) return 0;
    count = static_cast<unsigned>(std::min<std::int64_t>(count, length_ - position));
    char* into = static_cast<char*>(bytes);
    if (direct_) {
      const zip::Member& m = archive_->MemberAt(index_);
      if (!archive_->Bytes().ReadAt(m.data + static_cast<std::uint64_t>(position), into, count))
        return -1;
    } else if (spill_) {
      if (spill_->Read(position, into, count) != static_cast<int>(count)) return -1;
    } else {
      std::memcpy(into, memory_.data() + position, count);
    }
    // Writes lie over the unpacked bytes, which stay as they were. They are laid on in the order
    // made, so where two overlap the later wins. A patch of 8 bytes at 95 gives a read from 100
    // its bytes 5 to 7, as into[0] to into[2].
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
      SetError(ErrorAccessDenied, "the file is open for reading only");
      return -1;
    }
    if (position + count > length_) {
      SetError(ErrorNotAllowed, "a member of an archive does not grow here");
      return -1;
    }
    patches_.emplace_back(position, std::string(static_cast<const char*>(bytes), count));
    dirty_ = true;
    return static_cast<int>(count);
  }

  bool Flush() override {
    if (!dirty_) return true;
    // Taken by value, for Rewrite puts a new member table in place of the one that MemberAt refers
    // to.
    const std::uint64_t size = archive_->MemberAt(index_).size;
    zip::Change change;
    change.index = index_;
    change.deflate = archive_->MemberAt(index_).method == 8;
    // A stored member stays stored, so a direct read finds it in the new
    // archive too, where the patches read the same again.
    change.contents = [this](const std::function<bool(const char*, std::size_t)>& put) {
      // Goes through Read, so the patches and a shortened length_ are part of what is packed.
      return PutWhole(*this, length_, put);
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

  // Cuts the file by length_ alone, where Read stops; the kept bytes are not touched. What is cut
  // off cannot be brought back, as a later call with a greater length is refused.
  bool Resize(std::uint32_t length) override {
    if (!writable_) {
      SetError(ErrorAccessDenied, "the file is open for reading only");
      return false;
    }
    if (length > length_) {
      SetError(ErrorNotAllowed, "a member of an archive does not grow here");
      return false;
    }
    length_ = length;
    dirty_ = true;
    return true;
  }

  // Flush goes first, because it may read the contents back out of the temporary file. Its result
  // is returned, so a caller learns here that a change did not reach the archive.
  bool Close() override {
    bool flushed = Flush();
    if (spill_) spill_->Close();
    return flushed;
  }

 private:
  std::shared_ptr<Archive> archive_;
  std::size_t index_;
  bool writable_;
  bool direct_ = false;
  std::string memory_;
  std::unique_ptr<TemporaryFile> spill_;
  std::int64_t length_ = 0;
  // The position and bytes of each write, in order. They are kept after a successful Flush, since
  // the unpacked bytes beneath them are still the old ones.
  std::vector<std::pair<std::int64_t, std::string>> patches_;
  bool dirty_ = false;
};

// A new member's contents for an archive inside this one, in a temporary
// file; committed, the outer archive is written anew with them.
class MemberReplacement : public Replacement {
 public:
  MemberReplacement(std::shared_ptr<Archive> archive, std::size_t index,
                    std::unique_ptr<TemporaryFile> contents)
      : archive_(std::move(archive)), index_(index), contents_(std::move(contents)) {}
  File& Contents() override { return *contents_; }
  // Rewriting the outer archive may in turn replace a member of a third one. A change in C.ZIP
  // inside B.ZIP inside A.ZIP goes from C's Rewrite to this Commit, on to B's Rewrite, and through
  // a second Commit to A's Rewrite, which ends at the directory that holds A.
  std::unique_ptr<File> Commit() override {
    const zip::Member& m = archive_->MemberAt(index_);
    zip::Change change;
    change.index = index_;
    change.deflate = m.method == 8;
    TemporaryFile& from = *contents_;
    change.contents = [&from](const std::function<bool(const char*, std::size_t)>& put) {
      return PutWhole(from, from.Length(), put);
    };
    if (!archive_->Rewrite(change)) return nullptr;
    auto file = std::make_unique<MemberFile>(archive_, index_, false);
    if (!file->Unpack()) return nullptr;
    return file;
  }

 private:
  std::shared_ptr<Archive> archive_;
  std::size_t index_;
  std::unique_ptr<TemporaryFile> contents_;
};

// A view of one node. It holds no entries of its own, so a change made through another view of the
// same archive shows here at once. nodes_ keeps its length after Build, and that keeps node_
// valid.
class ArchiveDirectory : public Directory {
 public:
  ArchiveDirectory(std::shared_ptr<Archive> archive, std::size_t node)
      : archive_(std::move(archive)), node_(node) {}

  bool List(Listing& entries) override {
    entries = archive_->NodeAt(node_).listing;
    return true;
  }

  // Directories are returned as listed, for nothing changes them after Build. A file is found by
  // index and name together and returned as it is now, perhaps with another size; one renamed
  // since is not found.
  bool Look(const Entry& listed, Entry& now) override {
    if (listed.directory) {
      now = listed;
      return true;
    }
    const MemberIdentity* member = MemberOf(listed);
    if (member == nullptr) return false;
    for (const Entry& entry : archive_->NodeAt(node_).entries) {
      const MemberIdentity* there = MemberOf(entry);
      if (there != nullptr && there->index == member->index && there->name == member->name) {
        now = entry;
        return true;
      }
    }
    return false;
  }

  bool Resolve(const std::string& name, Entry& entry) override {
    return FindNamed(archive_->NodeAt(node_).entries, name, entry);
  }

  std::unique_ptr<Directory> Enter(const Entry& entry, bool) override {
    const Node& node = archive_->NodeAt(node_);
    for (std::size_t i = 0; i < node.entries.size(); ++i) {
      if (node.entries[i].directory && node.entries[i].name == entry.name) {
        // The directory that holds this one shows the archives in it.
        return std::make_unique<ArchiveDirectory>(archive_, node.children[i]);
      }
    }
    SetError(ErrorFileNotFound, "it is not a directory of the archive");
    return nullptr;
  }

  std::unique_ptr<File> Open(const Entry& entry, bool, OpenMode mode) override {
    std::size_t index = 0;
    if (!Current(entry, index)) return nullptr;
    const zip::Member& m = archive_->MemberAt(index);
    if (std::string why = zip::CannotUnpack(m); !why.empty()) {
      SetError(ErrorCannotRead, why);
      return nullptr;
    }
    // Both refusals come before the member is unpacked, so a caller learns at once that its
    // changes could not be written. Rewrite asks Writable again at the flush.
    if (mode == OpenReadWrite) {
      if (DosMade(m) && (m.external & AttrReadOnly) != 0) {
        SetError(ErrorReadOnly, "the file is read-only");
        return nullptr;
      }
      if (!archive_->Writable()) return nullptr;
    }
    auto file = std::make_unique<MemberFile>(archive_, index, mode == OpenReadWrite);
    if (!file->Unpack()) return nullptr;
    return file;
  }

  bool Rename(const Entry& entry, bool, const std::string& newName) override {
    std::size_t index = 0;
    if (!Current(entry, index)) return false;
    std::string spelled = HostSpelling(entry.name, newName);
    // A separator in the new name would move the member to another directory, while Relist changes
    // an entry just where it lies.
    if (spelled.empty() || spelled.find_first_of("/\\") != std::string::npos) {
      SetError(ErrorNotAllowed, "the new name is not a name in this directory");
      return false;
    }
    for (const Entry& other : archive_->NodeAt(node_).entries) {
      if (EqualIgnoringCase(other.name, spelled)) {
        SetError(ErrorFileExists, other.shown + " exists already");
        return false;
      }
    }
    const zip::Member& m = archive_->MemberAt(index);
    zip::Change change;
    change.index = index;
    // The member's path keeps all but its last part: a name shown whole
    // (one that would lead out of the archive) is changed at its end alone.
    std::size_t cut = m.name.size() - entry.name.size();
    // For DOCS/A.TXT with the entry A.TXT, cut is 10 - 5 = 5, which leaves DOCS/ in front of the
    // new name. No contents are set, so Rewrite copies the packed data as it is.
    change.name = m.name.substr(0, cut) + spelled;
    return archive_->Rewrite(change);
  }

  bool SameAs(const Directory& other) const override {
    auto* dir = dynamic_cast<const ArchiveDirectory*>(&other);
    return dir != nullptr && dir->archive_ == archive_ && dir->node_ == node_;
  }

  // A node stays where Build put it: Rename takes members alone, so a directory in here is not
  // moved.
  bool StillIn(const Directory&) const override { return true; }

  std::unique_ptr<Replacement> Replace(const Entry& entry, File& current) override {
    std::size_t index = 0;
    if (!Current(entry, index)) return nullptr;
    if (dynamic_cast<MemberFile*>(&current) == nullptr) {
      SetError(ErrorNotAllowed, "the file is not one of this archive's");
      return nullptr;
    }
    if (!archive_->Writable()) return nullptr;
    std::unique_ptr<TemporaryFile> contents = TemporaryFile::Make();
    if (!contents) return nullptr;
    return std::make_unique<MemberReplacement>(archive_, index, std::move(contents));
  }

  bool Replaces() const override { return true; }
  bool InContainer() const override { return true; }

 private:
  // The member that a listed entry stands for, if it is still as listed.
  bool Current(const Entry& entry, std::size_t& index) {
    // The index is used without a test of its range, so the entry must come from this archive. A
    // member whose contents changed under the same name passes; one whose name changed does not.
    const MemberIdentity* member = MemberOf(entry);
    if (member == nullptr) {
      SetError(ErrorNotAllowed, "it is not a member of the archive");
      return false;
    }
    index = member->index;
    const zip::Member& m = archive_->MemberAt(index);
    if (m.name != member->name) {
      SetError(ErrorChanged, "it has changed since it was listed");
      return false;
    }
    return true;
  }

  std::shared_ptr<Archive> archive_;
  std::size_t node_;
};

}  // namespace

bool HoldsArchive(File& file, const std::string& name) {
  std::int64_t length = file.Length();
  if (length < 22) return false;
  zip::FileBytes bytes(file, static_cast<std::uint64_t>(length));
  std::string folded = FoldName(name);
  if (folded.size() > 4 && folded.compare(folded.size() - 4, 4, ".EXE") == 0) {
    // A program first, then a whole archive whose comment, if any, is short:
    // most programs are looked at no further than their last kilobyte.
    return zip::LooksLikeArchive(bytes, 22 + 1024);
  }
  // 0xFFFF is the longest comment that the record's 16-bit length can give, so the window reaches
  // an end record behind the longest comment.
  return zip::MeantAsArchive(bytes, 22 + 0xFFFF);
}

// The archive takes over file and closes it in its destructor, also when Load fails. Node 0 is the
// root.
std::unique_ptr<Directory> EnterArchive(std::shared_ptr<Directory> parent, const Entry& entry,
                                        std::unique_ptr<File> file, unsigned depth) {
  auto archive = std::make_shared<Archive>(std::move(parent), entry, std::move(file));
  if (!archive->Load()) return nullptr;
  return WithContainers(std::make_unique<ArchiveDirectory>(std::move(archive), 0), depth);
}

}  // namespace host
