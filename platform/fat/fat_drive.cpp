// The FAT kind: a volume's directories and files, and the drives of
// images mapped with --drive.
#include "platform/fat/fat_drive.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/base/dos_time.h"
#include "platform/base/errors.h"
#include "platform/base/names.h"
#include "platform/drive/temporary_file.h"
#include "platform/fat/fat.h"
#include "platform/fat/fat_kind.h"

namespace host {

namespace {

// The images mapped as drives in this run, so that one image is never two
// drives, each with its own copy of the FAT.
struct MappedImage {
  const FatVolume* volume;
  char letter;
};
std::vector<MappedImage> Mapped;

// An entry's identity: the entry itself, where it lies in its directory, as
// it lay after the volume's first writes of this run.
struct FatIdentity : Identity {
  FatIdentity(FatEntry entry, std::uint64_t seen) : fat(std::move(entry)), writes(seen) {}
  FatEntry fat;
  std::uint64_t writes;
};

const FatEntry& FatOf(const Entry& entry) {
  return static_cast<const FatIdentity&>(*entry.identity).fat;
}

// Nothing but this run writes a locked volume: an entry read before none of
// its writes is as it was; else it is read again where it lies.
bool StillAsListed(const FatVolume& volume, const Entry& entry) {
  const auto& identity = static_cast<const FatIdentity&>(*entry.identity);
  if (identity.writes == volume.writes) return true;
  FatEntry now;
  if (!ReadEntryAt(volume, identity.fat.offset, now)) return false;
  const FatEntry& then = identity.fat;
  if (std::memcmp(now.name, then.name, 11) != 0 || now.attribute != then.attribute ||
      now.cluster != then.cluster || now.size != then.size) {
    SetError(ErrorChanged, "it has changed since it was listed");
    return false;
  }
  return true;
}

Entry EntryOf(FatEntry fat, std::uint64_t writes) {
  Entry entry;
  entry.shown = entry.name = ShortName(fat.name);
  entry.directory = (fat.attribute & AttrDirectory) != 0;
  entry.attribute = fat.attribute;
  entry.size = fat.size;
  entry.time = fat.time;
  entry.date = fat.date;
  entry.identity = std::make_shared<FatIdentity>(std::move(fat), writes);
  return entry;
}

// The clusters of a file: enough for its size, and for writing, exactly so
// many and the file's alone. The cost follows the file's size.
bool FileChain(FatVolume& volume, const FatEntry& fat, bool writing,
               std::vector<std::uint32_t>& chain) {
  std::size_t needed = ClustersFor(volume, fat.size);
  bool more = false;
  if (!FatChain(volume, fat.cluster, needed, chain, more)) return false;
  if (chain.size() < needed) {
    SetError(ErrorDamaged, "the volume is damaged: the file is longer than its clusters");
    return false;
  }
  if (!writing) return true;
  if (more) {
    SetError(ErrorDamaged, "the volume is damaged: the file's clusters do not match its size");
    return false;
  }
  return CheckWritable(volume, fat, chain);
}

class FatFile : public File {
 public:
  FatFile(FatVolume& volume, FatEntry entry, std::vector<std::uint32_t> chain,
          std::shared_ptr<FatVolume> owner)
      : volume_(volume),
        owner_(std::move(owner)),
        entry_(std::move(entry)),
        chain_(std::move(chain)),
        length_(entry_.size) {}

  std::int64_t Length() override { return length_; }
  // The entry as it was when the file was opened.
  const FatEntry& Entry() const { return entry_; }

  int Read(std::int64_t position, void* bytes, unsigned count) override {
    std::int64_t left = std::max<std::int64_t>(0, length_ - position);
    unsigned part = static_cast<unsigned>(std::min<std::int64_t>(count, left));
    if (Injected("pread") ||
        !ReadData(volume_, chain_, static_cast<std::uint64_t>(position), bytes, part))
      return -1;
    return static_cast<int>(part);
  }

  int Write(std::int64_t position, const void* bytes, unsigned count) override {
    // A file on a volume is written within its length only: it never grows.
    if (position + count > length_) {
      SetError(ErrorNotAllowed, "a file on a disk image cannot grow");
      return -1;
    }
    if (!WriteData(volume_, chain_, static_cast<std::uint64_t>(position), bytes, count)) return -1;
    return static_cast<int>(count);
  }

  bool Flush() override {
    if (Injected("fdatasync")) return false;
    return SyncVolume(volume_);
  }

  bool Resize(std::uint32_t length) override {
    if (Injected("ftruncate")) return false;
    if (length > length_) {
      SetError(ErrorNotAllowed, "a file on a disk image cannot grow");
      return false;
    }
    // The file's clusters may be new ones now.
    if (!ShortenFile(volume_, entry_, chain_, length)) return false;
    length_ = length;
    return true;
  }

  bool CanResize(std::uint32_t length) override {
    if (length > length_) {
      SetError(ErrorNotAllowed, "a file on a disk image cannot grow");
      return false;
    }
    return length == length_ || CanShorten(volume_, chain_, length);
  }

  bool Close() override { return !Injected("close"); }

  bool StampOf(Stamp& stamp) override {
    // The entry's DOS time, for both times.
    stamp.mode = (entry_.attribute & AttrReadOnly) != 0 ? 0444 : 0644;
    stamp.accessed = stamp.modified = DosTimeOnHost(entry_.date, entry_.time);
    return true;
  }

 private:
  FatVolume& volume_;
  std::shared_ptr<FatVolume> owner_;  // for an image found in a walk, the volume itself
  FatEntry entry_;
  std::vector<std::uint32_t> chain_;
  std::int64_t length_;
};

// A new file for an entry of the volume, made in a temporary file first; its
// commit writes it into free clusters and gives the entry the new chain.
class FatReplacement : public Replacement {
 public:
  FatReplacement(FatVolume& volume, FatEntry entry, std::shared_ptr<FatVolume> owner,
                 std::unique_ptr<TemporaryFile> contents)
      : volume_(volume),
        entry_(std::move(entry)),
        owner_(std::move(owner)),
        contents_(std::move(contents)) {}
  File& Contents() override { return *contents_; }
  std::unique_ptr<File> Commit() override {
    // The entry still is the file that was read: the same name, first
    // cluster and size where it lies.
    FatEntry now;
    if (!ReadEntryAt(volume_, entry_.offset, now)) return nullptr;
    if (std::memcmp(now.name, entry_.name, 11) != 0 || now.cluster != entry_.cluster ||
        now.size != entry_.size) {
      SetError(ErrorChanged, "the file has changed since it was read");
      return nullptr;
    }
    std::vector<std::uint32_t> chain;
    if (!FileChain(volume_, now, true, chain)) return nullptr;
    std::int64_t length = contents_->Length();
    if (length < 0 || length > 0xFFFFFFFF) {
      SetError(ErrorNotAllowed, "the new file is too long for a FAT volume");
      return nullptr;
    }
    if (!ReplaceContents(volume_, now, chain, *contents_, static_cast<std::uint32_t>(length)))
      return nullptr;
    FatEntry replaced;
    std::vector<std::uint32_t> newChain;
    if (!ReadEntryAt(volume_, entry_.offset, replaced) ||
        !FileChain(volume_, replaced, false, newChain))
      return nullptr;
    return std::make_unique<FatFile>(volume_, replaced, std::move(newChain), owner_);
  }

 private:
  FatVolume& volume_;
  FatEntry entry_;
  std::shared_ptr<FatVolume> owner_;
  std::unique_ptr<TemporaryFile> contents_;
};

// A directory of the volume is its first cluster (0: the fixed root).
class FatDirectory : public Directory {
 public:
  // owner holds the volume of an image found in a walk, which lives as long
  // as its directories and files; a drive's volume lives with the drive.
  FatDirectory(FatVolume& volume, std::uint32_t cluster, std::shared_ptr<FatVolume> owner = nullptr)
      : volume_(volume), cluster_(cluster), owner_(std::move(owner)) {}

  bool List(Listing& entries) override {
    // The last read is kept for the next search of this visit of the
    // directory (the walk searches each one twice, and the same listing is
    // looked into only once) until this run writes the volume.
    if (listing_ && listedWrites_ == volume_.writes) {
      entries = listing_;
      return true;
    }
    std::vector<FatEntry> stored;
    if (!ReadDirectory(volume_, cluster_, stored)) return false;
    auto listed = std::make_shared<std::vector<Entry>>();
    listed->reserve(stored.size());
    for (FatEntry& fat : stored) listed->push_back(EntryOf(std::move(fat), volume_.writes));
    listedWrites_ = volume_.writes;
    listing_ = listed;
    entries = std::move(listed);
    return true;
  }

  bool Look(const Entry& listed, Entry& now) override {
    // What the listing read is what lies there: nothing else writes the volume.
    now = listed;
    return true;
  }

  bool Resolve(const std::string& name, Entry& entry) override {
    Listing entries;
    if (!List(entries)) return false;
    for (const Entry& candidate : *entries) {
      if ((candidate.attribute & AttrVolume) == 0 && EqualIgnoringCase(candidate.shown, name)) {
        entry = candidate;
        return true;
      }
    }
    SetError(ErrorFileNotFound, "it does not exist");
    return false;
  }

  std::unique_ptr<Directory> Enter(const Entry& entry, bool) override {
    if (!StillAsListed(volume_, entry)) return nullptr;
    if (!entry.directory) {
      SetError(ErrorPathNotFound, "it is not a directory");
      return nullptr;
    }
    std::uint32_t cluster = FatOf(entry).cluster;
    if (cluster < 2 || cluster > volume_.clusters + 1) {
      SetError(ErrorDamaged, "the volume is damaged: the directory starts off the volume");
      return nullptr;
    }
    return std::make_unique<FatDirectory>(volume_, cluster, owner_);
  }

  // Reading needs a chain that covers the file's size; writing needs the
  // chain to be the file's alone, checked before anything is written.
  std::unique_ptr<File> Open(const Entry& entry, bool, OpenMode mode) override {
    if (!StillAsListed(volume_, entry)) return nullptr;
    const FatEntry& fat = FatOf(entry);
    if (entry.directory || (fat.attribute & AttrVolume) != 0) {
      SetError(ErrorNotAllowed, "it is not a file");
      return nullptr;
    }
    if (mode == OpenReadWrite && (fat.attribute & AttrReadOnly) != 0) {
      SetError(ErrorReadOnly, "the file is read-only");
      return nullptr;
    }
    if (mode == OpenReadWrite && !volume_.writable) {
      SetError(ErrorAccessDenied, volume_.readOnly);
      return nullptr;
    }
    std::vector<std::uint32_t> chain;
    if (!FileChain(volume_, fat, mode == OpenReadWrite, chain)) return nullptr;
    return std::make_unique<FatFile>(volume_, fat, std::move(chain), owner_);
  }

  // The new 8.3 name must be free in the directory; then the entry's 11 bytes
  // are rewritten in place and its long name goes.
  bool Rename(const Entry& entry, bool, const std::string& newName) override {
    if (!StillAsListed(volume_, entry)) return false;
    const FatEntry& fat = FatOf(entry);
    unsigned char packed[11];
    if (!PackShortName(newName, packed)) {
      SetError(ErrorNotAllowed, "the new name is no DOS name");
      return false;
    }
    if (!volume_.writable) {
      SetError(ErrorAccessDenied, volume_.readOnly);
      return false;
    }
    // A file is renamed only through the same checks as a heal: nothing is
    // written for an entry whose clusters are damaged or shared.
    std::vector<std::uint32_t> chain;
    if (!entry.directory && !FileChain(volume_, fat, true, chain)) return false;
    std::vector<FatEntry> entries;
    if (!ReadDirectory(volume_, cluster_, entries)) return false;
    // Taken: another short name, or a long name that is the new name in
    // another case, which would then open this file.
    for (const FatEntry& other : entries) {
      if ((other.attribute & AttrVolume) != 0 || other.offset == fat.offset) continue;
      std::string longName;
      if (!LongName(volume_, other, longName)) return false;
      if (std::memcmp(other.name, packed, 11) == 0 || EqualIgnoringCase(longName, newName)) {
        SetError(ErrorFileExists, ShortName(other.name) + " exists already");
        return false;
      }
    }
    if (Injected("renameat2")) return false;
    return RenameEntry(volume_, fat, packed);
  }

  bool SameAs(const Directory& other) const override {
    auto* fat = dynamic_cast<const FatDirectory*>(&other);
    return fat != nullptr && &fat->volume_ == &volume_ && fat->cluster_ == cluster_;
  }

  // Nothing but this run writes the volume while it is locked.
  bool StillIn(const Directory&) const override { return true; }

  // A file is written anew in free clusters beside itself, then takes them.
  // The file current is open on is the one replaced, as it was when opened
  // (the entry may have been written anew since it was listed).
  std::unique_ptr<Replacement> BeginReplacement(const Entry&, File& current) override {
    auto* file = dynamic_cast<FatFile*>(&current);
    if (file == nullptr) {
      SetError(ErrorNotAllowed, "the file is not one of this volume's");
      return nullptr;
    }
    if (!CanReplace()) return nullptr;
    if ((file->Entry().attribute & AttrReadOnly) != 0) {
      SetError(ErrorReadOnly, "the file is read-only");
      return nullptr;
    }
    std::unique_ptr<TemporaryFile> contents = TemporaryFile::Make();
    if (!contents) return nullptr;
    return std::make_unique<FatReplacement>(volume_, file->Entry(), owner_, std::move(contents));
  }
  bool CanReplace() const override {
    if (volume_.writable) return true;
    SetError(ErrorAccessDenied, volume_.readOnly);
    return false;
  }

  bool InContainer() const override { return owner_ != nullptr; }
  // Of any format where images made over it were found (a raw base).
  const char* MadeOverFormat() const override {
    if (volume_.madeOver != nullptr) return volume_.madeOver;
    return volume_.disk && volume_.disk->Overlaid() ? volume_.format : nullptr;
  }
  const char* KindName() const override { return "FAT"; }

 private:
  FatVolume& volume_;
  std::uint32_t cluster_;
  std::shared_ptr<FatVolume> owner_;
  Listing listing_;
  std::uint64_t listedWrites_ = 0;
};

class FatDrive : public Drive {
 public:
  FatDrive(std::unique_ptr<FatVolume> volume, char letter, std::string image)
      : volume_(std::move(volume)), image_(std::move(image)) {
    Mapped.push_back({volume_.get(), letter});
  }
  ~FatDrive() override {
    std::erase_if(Mapped,
                  [this](const MappedImage& image) { return image.volume == volume_.get(); });
  }
  FatDrive(const FatDrive&) = delete;
  FatDrive& operator=(const FatDrive&) = delete;

  std::unique_ptr<Directory> Root() override {
    return std::make_unique<FatDirectory>(*volume_, volume_->rootCluster);
  }
  bool StoredOrder() const override { return true; }
  std::string HostRoot() const override { return std::string(); }
  // A volume's FAT is the walk's to change while it heals: no worker reads it.
  bool ReadsAhead() const override { return false; }
  std::string Container() const override { return image_; }

 private:
  std::unique_ptr<FatVolume> volume_;
  std::string image_;
};

}  // namespace

std::unique_ptr<Directory> HeldVolumeRoot(std::shared_ptr<FatVolume> volume) {
  FatVolume& held = *volume;
  return std::make_unique<FatDirectory>(held, held.rootCluster, std::move(volume));
}

char MappedAs(std::uint64_t device, std::uint64_t inode) {
  for (const MappedImage& mapped : Mapped) {
    if (mapped.volume->device == device && mapped.volume->inode == inode) return mapped.letter;
  }
  return 0;
}

std::unique_ptr<Drive> OpenFatDrive(char letter, const std::string& image, unsigned partition,
                                    bool reportOnly) {
  struct stat st {};
  for (const MappedImage& mapped : Mapped) {
    if (::stat(image.c_str(), &st) == 0 && mapped.volume->device == st.st_dev &&
        mapped.volume->inode == st.st_ino) {
      SetError(ErrorAccessDenied, std::string("the image is drive ") + mapped.letter +
                                      ": already; map one partition of it at a time");
      return nullptr;
    }
  }
  auto volume = std::make_unique<FatVolume>();
  if (!OpenVolume(image, partition, reportOnly, *volume)) return nullptr;
  MendFatCopies(*volume);
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(image.c_str(), nullptr), &std::free);
  return std::make_unique<FatDrive>(std::move(volume), letter, real ? real.get() : image);
}

}  // namespace host
