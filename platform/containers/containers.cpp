// Archives shown as directories, in a directory of any kind.
#include "platform/containers/containers.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/archives/archive_drive.h"
#include "platform/archives/file_bytes.h"
#include "platform/base/errors.h"
#include "platform/base/names.h"
#include "platform/base/run_mode.h"
#include "platform/containers/archive_formats.h"
#include "platform/containers/cabinet_sets.h"
#include "platform/containers/cd_images.h"
#include "platform/containers/container_formats.h"
#include "platform/containers/contents.h"
#include "platform/containers/in_parallel.h"
#include "platform/containers/volume_sets.h"
#include "platform/disks/disk.h"
#include "platform/disks/image_file.h"
#include "platform/disks/overlays.h"
#include "platform/disks/raw.h"
#include "platform/fat/fat_drive.h"
#include "platform/host/host_drive.h"
#include "platform/iso/iso_drive.h"
#include "platform/setup/setup.h"

namespace host {

ContainerSettings Containers;

namespace {

// The largest member of an archive that is unpacked only to tell whether it
// holds a container, its name saying nothing of one.
constexpr std::uint64_t LookedAtInArchives = std::uint64_t{64} << 20;

// A file read to tell what it holds, that notes whether a read of it failed.
class WatchedFile : public File {
 public:
  explicit WatchedFile(File& file) : file_(file) {}
  bool StampOf(Stamp& stamp) override { return file_.StampOf(stamp); }
  std::int64_t Length() override { return Noted(file_.Length()); }
  int Read(std::int64_t position, void* bytes, unsigned count) override {
    return static_cast<int>(Noted(file_.Read(position, bytes, count)));
  }
  int Write(std::int64_t position, const void* bytes, unsigned count) override {
    return file_.Write(position, bytes, count);
  }
  bool Flush() override { return file_.Flush(); }
  bool Resize(std::uint32_t length) override { return file_.Resize(length); }
  bool Close() override { return file_.Close(); }
  bool Failed() const { return failed_; }

 private:
  std::int64_t Noted(std::int64_t done) {
    failed_ = failed_ || done < 0;
    return done;
  }
  File& file_;
  bool failed_ = false;
};

// An image's file read through this handle alone, never written: no path
// to open it again by, for writing, is given.
class ReadOnlyFile : public File {
 public:
  explicit ReadOnlyFile(std::unique_ptr<File> file) : file_(std::move(file)) {}
  bool StampOf(Stamp& stamp) override { return file_->StampOf(stamp); }
  std::int64_t Length() override { return file_->Length(); }
  int Read(std::int64_t position, void* bytes, unsigned count) override {
    return file_->Read(position, bytes, count);
  }
  int Write(std::int64_t, const void*, unsigned) override {
    SetError(ErrorAccessDenied, "the image is only read");
    return -1;
  }
  bool Flush() override { return true; }
  bool Resize(std::uint32_t) override {
    SetError(ErrorAccessDenied, "the image is only read");
    return false;
  }
  bool Close() override { return file_->Close(); }

 private:
  std::unique_ptr<File> file_;
};

// Why an archive that is a member of another cannot be entered, from why
// the member could not be unpacked: a member's words ("is encrypted") made
// the words of a directory not entered.
Failure MemberNotUnpacked(Failure failure) {
  if (failure.code != ErrorCannotRead) return failure;
  std::string why = failure.what.empty() ? failure.why : failure.what + ": " + failure.why;
  if (why.rfind("it ", 0) != 0) why.insert(0, "it ");
  why += ", so the files in it were not checked";
  failure.what.clear();
  failure.why = std::move(why);
  return failure;
}

// A set of volumes shown as one archive under its first volume's name.
struct SetOfVolumes {
  std::vector<Entry> volumes;  // as looked at when listed, in order
  std::string missing;         // what is missing of it, or empty
};

class ContainerDirectory : public Directory {
 public:
  ContainerDirectory(std::unique_ptr<Directory> inner, unsigned depth, UnpackBudget budget)
      : inner_(std::move(inner)), depth_(depth), budget_(std::move(budget)) {}

  bool List(Listing& entries) override {
    Listing raw;
    if (!inner_->List(raw)) return false;
    if (raw != innerListing_ || !listing_) Show(raw);
    entries = listing_;
    return true;
  }

  bool Look(const Entry& listed, Entry& now) override {
    Entry file;
    if (!ArchiveFile(listed, &file)) return inner_->Look(listed, now);
    // An archive that went away is still given, so that the walk says it
    // could not enter it rather than pass it over unsaid.
    now = listed;
    Entry looked;
    if (inner_->Look(file, looked)) {
      now.time = looked.time;
      now.date = looked.date;
      now.identity = looked.identity;
    }
    return true;
  }

  bool Resolve(const std::string& name, Entry& entry) override {
    Listing entries;
    if (!List(entries)) return false;
    for (const Entry& candidate : *entries) {
      if (candidate.name == name && ArchiveFile(candidate, nullptr)) {
        entry = candidate;
        return true;
      }
    }
    if (!inner_->Resolve(name, entry)) return false;
    for (const Entry& candidate : *entries) {
      if (candidate.name == entry.name && ArchiveFile(candidate, nullptr)) entry = candidate;
    }
    return true;
  }

  std::unique_ptr<Directory> Enter(const Entry& entry, bool listed) override {
    return EnterReading(entry, listed, nullptr);
  }

  std::unique_ptr<Directory> EnterAsPrepared(const Entry& entry,
                                             const Directory& prepared) override {
    // A worker's entering of an archive shows its root as this layer does.
    return EnterReading(entry, true, dynamic_cast<const ContainerDirectory*>(&prepared));
  }

  // Enters entry; an archive is taken from read (the root of the same one,
  // entered from the very same file before, as shown) where it serves.
  std::unique_ptr<Directory> EnterReading(const Entry& entry, bool listed,
                                          const ContainerDirectory* read) {
    Entry file;
    if (!ArchiveFile(entry, &file)) {
      std::unique_ptr<Directory> entered = inner_->Enter(entry, listed);
      return entered ? Below(std::move(entered)) : nullptr;
    }
    if (Failure why; Unreadable(entry, why)) {
      Fail(why);
      return nullptr;
    }
    if (std::string what = Unopened(entry); !what.empty()) {
      // Of those, a RAR archive whose names are encrypted says so.
      bool encrypted = what.find("encrypted") != std::string::npos;
      SetError(
          ErrorCannotRead,
          "it is " + what + ", which klaricom cannot open, so the files in it were not checked",
          encrypted ? VerdictEncrypted : nullptr);
      return nullptr;
    }
    const SetOfVolumes* set = SetOf(entry);
    if (set != nullptr && !set->missing.empty()) {
      SetError(ErrorCannotRead, set->missing + ", so the files in it were not checked",
               VerdictVolumeOfASet);
      return nullptr;
    }
    if (depth_ >= Containers.depth) {
      const char* what = IsImage(entry) ? "an image " : "an archive ";
      SetError(ErrorNotAllowed,
               "it is " + std::string(what) + std::to_string(depth_ + 1) +
                   " deep, past the limit of " + std::to_string(Containers.depth) +
                   " (--archive-depth)",
               VerdictOverLimit);
      return nullptr;
    }
    if (listed && entry.identity) file.identity = entry.identity;
    bool fromListing = listed && file.identity;
    if (IsImage(entry)) {
      // A disk image that is no host file is written through this
      // directory's file of it: opened for writing where it can be, once.
      bool writable = false;
      std::string readOnly = "the run only reports";
      std::unique_ptr<File> opened;
      std::unique_ptr<Visit> visit;
      // One that only its contents show to be an image may be another's
      // part (the parent of a differencing image, found anywhere): it is
      // read, never written.
      bool named = KindByName(file.name) == ContainerKind::Image;
      if (!named) readOnly = "its name does not say that it is a disk image, so it is only read";
      if (!ReportingOnly() && named) {
        // Where each flush would write the whole archive around the image
        // anew, its writes wait for the walk to leave it.
        visit = inner_->HoldWrites(file);
        opened = inner_->Open(file, fromListing, OpenReadWrite);
        writable = opened != nullptr;
        if (!opened) readOnly = std::string("the image cannot be written here: ") + DosErrorText();
      }
      if (!opened) opened = inner_->Open(file, fromListing, OpenRead);
      if (!opened) return nullptr;
      if (!named) opened = std::make_unique<ReadOnlyFile>(std::move(opened));
      bool alone = true;
      if (std::unique_ptr<Directory> cd; EnterCd(opened, inner_, cd, &alone))
        return cd ? Alone(WithContainers(std::move(cd), depth_ + 1, budget_), alone) : nullptr;
      // A raw disk has no parent: what it shows is its own bytes alone.
      std::shared_ptr<disks::ImageFile> image = disks::DriveImageFile(*opened);
      alone = image && disks::LayoutOf(*image).Open == disks::RawLayout().Open;
      image.reset();
      // Where images made over this one are seen on the drive, a heal in it
      // changes nothing they show but the file healed.
      std::shared_ptr<disks::BasePlace> base;
      if (writable) {
        base = std::make_shared<disks::BasePlace>();
        base->name = file.name;
        base->places.push_back(inner_);
        for (const Place* up = above_.get(); up != nullptr; up = up->up.get())
          base->places.push_back(up->dir);
      }
      std::unique_ptr<Directory> disk =
          EnterDiskImage(std::move(opened), writable, readOnly, ReportingOnly(),
                         disks::BesideIn(inner_), std::move(base));
      if (!disk) return nullptr;
      return Alone(Visited(std::move(disk), writable ? std::move(visit) : nullptr, budget_), alone);
    }
    if (set != nullptr) return EnterSet(*set, listed);
    ClearLeftovers(file.name);
    // An archive inside an archive is written into the outer one once, as
    // the walk leaves it.
    std::unique_ptr<Visit> visit = ReportingOnly() ? nullptr : inner_->HoldWrites(file);
    std::unique_ptr<File> opened = inner_->Open(file, fromListing, OpenRead);
    if (!opened) return nullptr;
    // The archive keeps the directory that holds it, to write it anew there.
    UnpackBudget budget = budget_ ? budget_ : std::make_shared<std::uint64_t>(Containers.limit);
    const archives::Format* format = FormatOf(entry);
    if (format == nullptr) {
      SetError(ErrorFileNotFound, "it is no longer an archive of this directory");
      return nullptr;
    }
    std::unique_ptr<Directory> root =
        EnterArchive(inner_, file, std::move(opened), budget, *format,
                     fromListing && read != nullptr ? read->inner_.get() : nullptr);
    if (!root) return nullptr;
    std::unique_ptr<Directory> shown = Visited(std::move(root), std::move(visit), budget);
    if (fromListing && read != nullptr) static_cast<ContainerDirectory&>(*shown).TakeShown(*read);
    return Alone(std::move(shown), true);
  }

  std::unique_ptr<Directory> EnterAhead(const Entry& entry) override {
    Entry file;
    if (!ArchiveFile(entry, &file)) {
      std::unique_ptr<Directory> entered = inner_->EnterAhead(entry);
      return entered ? Below(std::move(entered)) : nullptr;
    }
    // What the walk would refuse to enter, or enter as it may write it (an
    // image in a run that heals, whose lock would keep the walk out), it
    // enters alone.
    bool image = IsImage(entry);
    const archives::Format* format = FormatOf(entry);
    if (depth_ >= Containers.depth || SetOf(entry) != nullptr ||
        (image ? !ReportingOnly() : format == nullptr || !format->unpacksAnyMember)) {
      SetError(ErrorNotAllowed, "it is left to the walk");
      return nullptr;
    }
    if (entry.identity) file.identity = entry.identity;
    std::unique_ptr<File> opened = inner_->Open(file, file.identity != nullptr, OpenRead);
    if (!opened) return nullptr;
    if (image) {
      if (std::unique_ptr<Directory> cd; EnterCd(opened, inner_, cd))
        return cd ? WithContainers(std::move(cd), depth_ + 1, budget_) : nullptr;
      std::unique_ptr<Directory> disk = EnterDiskImage(
          std::move(opened), false, "the run only reports", true, disks::BesideIn(inner_));
      return disk ? WithContainers(std::move(disk), depth_ + 1, budget_) : nullptr;
    }
    // A budget of the worker's own: what it unpacks is counted again where
    // the walk takes it.
    UnpackBudget budget = budget_ ? budget_ : std::make_shared<std::uint64_t>(Containers.limit);
    return WithContainers(EnterArchive(inner_, file, std::move(opened), budget, *format),
                          depth_ + 1, budget);
  }

  bool ListedWhole() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return listedWhole_ && inner_->ListedWhole();
  }
  std::uint64_t UnpackLeft() const override { return inner_->UnpackLeft(); }
  bool CountUnpacked(const Entry& entry, std::uint64_t bytes) override {
    return !ArchiveFile(entry, nullptr) && inner_->CountUnpacked(entry, bytes);
  }
  std::map<std::size_t, std::uint64_t> Counted() const override { return inner_->Counted(); }
  void TakeCounted(const std::map<std::size_t, std::uint64_t>& counted) override {
    inner_->TakeCounted(counted);
  }

  std::unique_ptr<File> Open(const Entry& entry, bool listed, OpenMode mode) override {
    if (ArchiveFile(entry, nullptr)) {
      SetError(ErrorNotAllowed, "it is an archive, walked as a directory");
      return nullptr;
    }
    return inner_->Open(entry, listed, mode);
  }

  bool Rename(const Entry& entry, bool listed, const std::string& newName) override {
    if (ArchiveFile(entry, nullptr)) {
      SetError(ErrorNotAllowed, "it is an archive, walked as a directory");
      return false;
    }
    bool renamed = inner_->Rename(entry, listed, newName);
    listing_.reset();
    return renamed;
  }

  bool SameAs(const Directory& other) const override {
    auto* container = dynamic_cast<const ContainerDirectory*>(&other);
    return inner_->SameAs(container != nullptr ? *container->inner_ : other);
  }

  bool StillIn(const Directory& parent) const override {
    auto* container = dynamic_cast<const ContainerDirectory*>(&parent);
    return inner_->StillIn(container != nullptr ? *container->inner_ : parent);
  }

  int WatchMoves(int watcher) const override { return inner_->WatchMoves(watcher); }

  std::unique_ptr<Replacement> BeginReplacement(const Entry& entry, File& current) override {
    return inner_->BeginReplacement(entry, current);
  }

  bool CanReplace() const override { return inner_->CanReplace(); }
  bool InContainer() const override { return inner_->InContainer(); }
  const char* MadeOverFormat() const override { return inner_->MadeOverFormat(); }
  const char* KindName() const override { return inner_->KindName(); }
  bool EntersFile(const Entry& entry) const override {
    return ArchiveFile(entry, nullptr) || inner_->EntersFile(entry);
  }
  bool IsLooked(const Entry& looked) const override { return inner_->IsLooked(looked); }
  std::unique_ptr<Visit> HoldWrites(const Entry& entry) override {
    return inner_->HoldWrites(entry);
  }
  bool Leave() override {
    if (!visit_) return true;
    bool ended = visit_->End();
    visit_.reset();
    return ended;
  }
  bool HoldsWrites() const override { return visit_ != nullptr; }
  bool StandsAlone() const override { return standsAlone_; }

 private:
  // A directory above this one on its drive, up to the drive's root or the
  // root of the container it lies in.
  struct Place {
    std::shared_ptr<Directory> dir;
    std::shared_ptr<const Place> up;
  };

  // What read (a worker's root of the same archive) found its members to
  // hold, taken in place of unpacking them again to tell: where it showed
  // the very listing that this root's reading, copied from its, shows, and
  // was read whole with no more left to unpack than this visit has left,
  // which is then charged what the worker's telling unpacked.
  void TakeShown(const ContainerDirectory& read) {
    Listing raw;
    if (!budget_ || !inner_->List(raw)) return;
    std::scoped_lock lock(mutex_, read.mutex_);
    if (!read.listing_ || raw != read.innerListing_ || !read.listedWhole_ ||
        *budget_ < read.toldFrom_)
      return;
    *budget_ -= read.toldFrom_ - read.toldTo_;
    inner_->TakeCounted(read.toldCounted_);
    listedWhole_ = read.listedWhole_;
    leftovers_ = read.leftovers_;
    archives_ = read.archives_;
    unopened_ = read.unopened_;
    formats_ = read.formats_;
    sets_ = read.sets_;
    images_ = read.images_;
    unreadable_ = read.unreadable_;
    innerListing_ = read.innerListing_;
    listing_ = read.listing_;
  }

  // The root of a container entered, which reads no file but its own where
  // alone says so.
  static std::unique_ptr<Directory> Alone(std::unique_ptr<Directory> root, bool alone) {
    if (auto* shown = dynamic_cast<ContainerDirectory*>(root.get())) shown->standsAlone_ = alone;
    return root;
  }

  // A plain subdirectory entered from this one.
  std::unique_ptr<Directory> Below(std::unique_ptr<Directory> entered) {
    auto below = std::make_unique<ContainerDirectory>(std::move(entered), depth_, budget_);
    below->above_ = std::make_shared<const Place>(Place{inner_, above_});
    return below;
  }

  // Shows set as one entry, its first volume's, in shown: an archive where
  // its joined volumes hold one, or the line of what is missing of it. Its
  // other volumes are no entries of their own. False if a volume could not
  // be read to tell.
  bool ShowSet(const std::vector<Entry>& raw, const VolumeSet& set, std::vector<Entry>& shown,
               std::map<std::string, Entry>& found,
               std::map<std::string, const archives::Format*>& formats,
               std::map<std::string, std::string>& unopened,
               std::map<std::string, SetOfVolumes>& sets) {
    SetOfVolumes volumes{{}, set.missing};
    for (std::size_t index : set.volumes) {
      Entry now;
      if (!inner_->Look(raw[index], now)) return false;
      volumes.volumes.push_back(now);
    }
    if (volumes.missing.empty() && !set.volumesMarked)
      volumes.missing = OutOfPlace(volumes.volumes);
    if (!volumes.missing.empty() && set.volumesMarked &&
        std::none_of(volumes.volumes.begin(), volumes.volumes.end(),
                     [this](const Entry& volume) { return MarkedVolume(volume); }))
      return true;
    const archives::Format* format = nullptr;
    if (volumes.missing.empty()) {
      std::vector<std::uint64_t> starts;
      std::unique_ptr<File> joined = OpenVolumes(*inner_, volumes.volumes, true, &starts);
      if (!joined) return false;
      std::string what;
      WatchedFile watched(*joined);
      bool archive =
          KindByContents(watched, set.archiveName, what, format, &starts) == ContainerKind::Archive;
      joined->Close();
      if (watched.Failed()) return false;
      if (!archive) return true;
    }
    const Entry& first = volumes.volumes.front();
    for (std::size_t k = 0; k < set.volumes.size(); ++k) {
      Entry& entry = shown[set.volumes[k]];
      found.erase(entry.name);
      formats.erase(entry.name);
      unopened.erase(entry.name);
      if (k > 0) entry = raw[set.volumes[k]];
    }
    Entry& entry = shown[set.volumes.front()];
    entry.directory = true;
    entry.attribute = AttrDirectory;  // a hidden file's set is walked, as it is checked
    entry.size = 0;
    entry.time = first.time;
    entry.date = first.date;
    entry.identity = first.identity;
    found[entry.name] = first;
    if (format != nullptr) formats[entry.name] = format;
    sets[entry.name] = std::move(volumes);
    return true;
  }

  // Cabinets not opened that name one another as the cabinets before and
  // after them: each set has one line, on its first cabinet present, that
  // names its cabinets (or what is missing of it); the others have none.
  void ShowCabinetSets(const std::vector<Entry>& raw, std::vector<Entry>& shown,
                       std::map<std::string, Entry>& found,
                       std::map<std::string, const archives::Format*>& formats,
                       std::map<std::string, std::string>& unopened,
                       std::map<std::string, SetOfVolumes>& sets) {
    std::vector<Cabinet> cabinets;
    for (const auto& [name, what] : unopened) {
      // Only a cabinet told as a volume of its set is read again.
      if (what.find("CAB archive") == std::string::npos) continue;
      std::unique_ptr<File> file = inner_->Open(found.at(name), true, OpenRead);
      if (!file) continue;  // its line says why, when it is entered
      Cabinet cabinet;
      cabinet.name = name;
      if (ReadCabinetLinks(*file, cabinet)) cabinets.push_back(std::move(cabinet));
      file->Close();
    }
    if (cabinets.empty()) return;
    std::map<std::string, std::size_t> at;  // each cabinet's place in shown
    for (std::size_t i = 0; i < shown.size(); ++i)
      if (unopened.count(shown[i].name) != 0) at[shown[i].name] = i;
    for (const CabinetSet& set : CabinetSets(cabinets)) {
      const std::string& first = cabinets[set.first].name;
      if (set.missing.empty()) {
        std::string names;
        for (const std::string& name : set.names) names += (names.empty() ? "" : ", ") + name;
        unopened[first] =
            "the first of a set of cabinets whose files run on from one into the "
            "next (" +
            names + ")";
      } else {
        unopened.erase(first);
        sets[first] = SetOfVolumes{{found.at(first)}, set.missing};
      }
      for (std::size_t other : set.others) {
        const std::string& name = cabinets[other].name;
        shown[at.at(name)] = raw[at.at(name)];
        found.erase(name);
        formats.erase(name);
        unopened.erase(name);
      }
    }
  }

  // Whether volume, of a set with one missing, holds what its name says: an
  // archive or a volume of one. A set none of whose volumes does is files
  // like any others.
  bool MarkedVolume(const Entry& volume) {
    std::unique_ptr<File> file = inner_->Open(volume, true, OpenRead);
    if (!file) return true;  // its line then says why it cannot be read
    std::string what;
    const archives::Format* format = nullptr;
    bool marked = KindByContents(*file, volume.name, what, format) != ContainerKind::Nothing;
    file->Close();
    return marked;
  }

  // The root of the archive that set's joined volumes hold: read only, as a
  // member's bytes may lie in more than one volume.
  std::unique_ptr<Directory> EnterSet(const SetOfVolumes& set, bool listed) {
    VolumesJoined volumes{{}, set.volumes};
    std::unique_ptr<File> joined = OpenVolumes(*inner_, set.volumes, listed, &volumes.starts);
    if (!joined) return nullptr;
    const archives::Format* format = FormatOf(set.volumes.front());
    if (format == nullptr) {
      SetError(ErrorFileNotFound, "it is no longer an archive of this directory");
      return nullptr;
    }
    UnpackBudget budget = budget_ ? budget_ : std::make_shared<std::uint64_t>(Containers.limit);
    std::unique_ptr<Directory> root = EnterArchive(inner_, set.volumes.front(), std::move(joined),
                                                   budget, *format, nullptr, std::move(volumes));
    if (!root) return nullptr;
    return Visited(std::move(root), nullptr, budget);
  }

  // The root of a container entered from this directory, with the visit
  // that holds its writes, if any.
  std::unique_ptr<Directory> Visited(std::unique_ptr<Directory> root, std::unique_ptr<Visit> visit,
                                     UnpackBudget budget) {
    auto shown =
        std::make_unique<ContainerDirectory>(std::move(root), depth_ + 1, std::move(budget));
    shown->visit_ = std::move(visit);
    return shown;
  }

  // What interrupted rewrites of the archive named archive left beside it:
  // ".NAME.klaricom-PID-N", or ".klaricom-PID-N" where NAME was too long.
  void ClearLeftovers(const std::string& archive) {
    std::vector<std::string> names;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const std::string& name : leftovers_) {
        bool whole = name.size() > 1 + archive.size() &&
                     name.compare(1, archive.size(), archive) == 0 &&
                     name.compare(1 + archive.size(), 10, ".klaricom-") == 0;
        bool cut = name.rfind(".klaricom-") == 0 && 1 + archive.size() + name.size() > 255;
        if (whole || cut) names.push_back(name);
      }
    }
    for (const std::string& name : names) inner_->ClearLeftover(name);
  }

  // The listing with each archive among the files as a directory; a listing
  // with no file that could be one is taken as it is.
  // Notes the files beside it that the image in file names as parts of its
  // disk, by their folded names, and whether it is a part itself (an image
  // of a layout of its own, not a raw disk, as a flat extent is). The
  // files a cue sheet names are read through it alone: sheet notes them.
  static void NoteParts(File& file, const std::string& name,
                        std::map<std::string, std::string>& parts, std::set<std::string>& layered,
                        std::set<std::string>& sheet) {
    for (const std::string& part : CueSheetFiles(file)) {
      parts.emplace(FoldName(part), name);
      sheet.insert(FoldName(part));
    }
    std::shared_ptr<disks::ImageFile> image = disks::DriveImageFile(file);
    if (!image) return;
    const disks::Layout& layout = disks::LayoutOf(*image);
    if (layout.Open != disks::RawLayout().Open) layered.insert(name);
    if (layout.PartFiles == nullptr) return;
    for (std::string part : layout.PartFiles(*image)) {
      if (part.size() > 2 && part[0] == '.' && (part[1] == '\\' || part[1] == '/'))
        part.erase(0, 2);  // beside it, said so
      if (part.find_first_of("/\\") == std::string::npos) parts.emplace(FoldName(part), name);
    }
  }

  void Show(const Listing& raw) {
    std::uint64_t from = budget_ ? *budget_ : 0;
    std::map<std::string, Entry> found;
    std::map<std::string, std::string> unopened;
    std::map<std::string, const archives::Format*> formats;
    std::set<std::string> images;
    std::map<std::string, Failure> unreadable;
    std::vector<std::string> leftovers;
    std::vector<VolumeSet> sets = FindVolumeSets(
        *raw, [](const std::string& name) { return KindByName(name) == ContainerKind::Archive; });
    bool candidates = !sets.empty();
    for (const Entry& entry : *raw) {
      candidates = candidates || (!entry.directory && Candidate(entry.name));
      if (!entry.directory && Leftover(entry.name)) leftovers.push_back(entry.name);
    }
    if (!candidates) {
      std::lock_guard<std::mutex> lock(mutex_);
      listedWhole_ = true;
      leftovers_.clear();
      archives_.clear();
      formats_.clear();
      images_.clear();
      unreadable_.clear();
      unopened_.clear();
      sets_.clear();
      toldFrom_ = toldTo_ = from;
      toldCounted_.clear();
      innerListing_ = raw;
      listing_ = raw;
      return;
    }
    auto shown = std::make_shared<std::vector<Entry>>(*raw);
    bool whole = true;
    std::map<std::string, std::string> parts;  // folded: a part file and the image that names it
    std::set<std::string> layered;             // the images that are no raw disk
    std::set<std::string> sheetParts;          // folded: the files read through a cue sheet
    // What each file that may be a container holds; in a host directory,
    // where a file is opened on its own, the files of a large one are told
    // on a few threads.
    struct Told {
      std::size_t index;
      ContainerKind kind = ContainerKind::Nothing;
      std::string what;
      const archives::Format* format = nullptr;
      Entry now;
      bool failed = false;  // a file named as a container could not be read
      Failure unreadable;   // why, where it could not be opened at all
      bool opened = true;
      std::map<std::string, std::string> parts;
      std::set<std::string> layered, sheetParts;
    };
    std::vector<Told> told;
    for (std::size_t i = 0; i < shown->size(); ++i) {
      const Entry& entry = (*shown)[i];
      if (!entry.directory && Candidate(entry.name) && !Leftover(entry.name)) {
        told.emplace_back();
        told.back().index = i;
      }
    }
    bool host = std::strcmp(inner_->KindName(), "host") == 0;
    auto tell = [this, &shown, host](Told& t) {
      const Entry& entry = (*shown)[t.index];
      bool named = KindByName(entry.name) != ContainerKind::Nothing;
      // A file that only its contents may make a container is opened as
      // listed, and looked at only where it is one, unless it lies in an
      // archive, where one too short to hold one or too large to unpack
      // only to look at is the file it is.
      bool looked = named || budget_;
      if (looked && !inner_->Look(entry, t.now)) return;
      // One that a state file knows as it is now to hold none is not opened;
      // one found to hold none is noted for it.
      bool noted = !looked && host && Containers.knownPlain != nullptr;
      if (noted && (!inner_->Look(entry, t.now) || Containers.knownPlain(t.now))) return;
      struct Note {
        bool& noted;
        const Told& t;
        ~Note() {
          if (noted && t.opened && !t.failed && t.kind == ContainerKind::Nothing)
            Containers.foundPlain(t.now);
        }
      } note{noted, t};
      if (!named && budget_ && (t.now.size < 22 || t.now.size > LookedAtInArchives)) return;
      std::unique_ptr<File> file =
          looked ? inner_->Open(t.now, true, OpenRead) : OpenToPeek(*inner_, entry);
      if (!file) {
        t.failed = named;
        t.opened = false;
        t.unreadable = LastFailure();
        return;
      }
      // Too short to hold one.
      if (!named && file->Length() < 22) {
        file->Close();
        return;
      }
      WatchedFile watched(*file);
      if (named) {
        t.kind = KindByContents(watched, t.now.name, t.what, t.format);
      } else {
        HeadAndTail sniffed(watched);
        t.kind = KindByContents(sniffed, t.now.name, t.what, t.format);
      }
      if (t.kind == ContainerKind::Image)
        NoteParts(*file, entry.name, t.parts, t.layered, t.sheetParts);
      t.failed = watched.Failed();
      file->Close();
      if (!looked && !noted && t.kind != ContainerKind::Nothing && !inner_->Look(entry, t.now))
        t.kind = ContainerKind::Nothing;
    };
    constexpr std::size_t Shared = 64;  // files enough to be worth splitting
    // Only a host directory: its files are read through descriptors of
    // their own, where the files of a disk image share the image's tables
    // and caches, which one thread reads at a time.
    if (told.size() >= Shared && Containers.helpers > 0 && host) {
      InParallel(told.size(), Containers.helpers, [&](std::size_t i) { tell(told[i]); });
    } else {
      for (Told& t : told) tell(t);
    }
    for (Told& t : told) {
      whole = whole && !t.failed;
      parts.insert(t.parts.begin(), t.parts.end());
      layered.insert(t.layered.begin(), t.layered.end());
      sheetParts.insert(t.sheetParts.begin(), t.sheetParts.end());
      Entry& entry = (*shown)[t.index];
      // A file named as a container that may not be read is shown as one
      // whose entering says why, as a COM file gets its line, rather than
      // passed over; one that changed meanwhile is listed again.
      if (!t.opened && t.failed && t.unreadable.code == ErrorAccessDenied) {
        t.kind = ContainerKind::Unopened;
        unreadable[entry.name] = t.unreadable;
      }
      // So is a member of an archive named as one that cannot be unpacked
      // (damaged, encrypted, packed in a way not read, past the budget):
      // its failure is its own, and the same at every depth.
      if (!t.opened && t.failed && budget_ && t.unreadable.code != ErrorChanged &&
          t.unreadable.code != ErrorFileNotFound) {
        t.kind = ContainerKind::Unopened;
        t.failed = false;
        unreadable[entry.name] = MemberNotUnpacked(t.unreadable);
      }
      if (t.kind == ContainerKind::Nothing) continue;
      const Entry& now = t.now;
      if (t.kind == ContainerKind::Image) images.insert(entry.name);
      if (t.kind == ContainerKind::Unopened) unopened[entry.name] = t.what;
      if (t.format != nullptr) formats[entry.name] = t.format;
      found[entry.name] = now;
      entry.directory = true;
      // A hidden file is checked, and so a hidden archive or image is walked.
      entry.attribute = AttrDirectory;
      entry.size = 0;
      entry.time = now.time;
      entry.date = now.date;
      entry.identity = now.identity;
    }
    std::map<std::string, SetOfVolumes> shownSets;
    for (const VolumeSet& set : sets)
      whole = ShowSet(*raw, set, *shown, found, formats, unopened, shownSets) && whole;
    if (!unopened.empty()) ShowCabinetSets(*raw, *shown, found, formats, unopened, shownSets);
    // A part of an image named by another image beside it is read through
    // that one, and is no image of its own; a raw disk (a flat extent) is
    // one still, and is walked as such too, but for a file a cue sheet
    // names, whose tracks the sheet shows.
    for (std::size_t i = 0; i < shown->size() && !parts.empty(); ++i) {
      Entry& entry = (*shown)[i];
      auto part = parts.find(FoldName(entry.name));
      if (!entry.directory || part == parts.end() || part->second == entry.name ||
          found.count(entry.name) == 0 ||
          (layered.count(entry.name) == 0 && sheetParts.count(part->first) == 0))
        continue;
      entry = (*raw)[i];
      found.erase(entry.name);
      formats.erase(entry.name);
      unopened.erase(entry.name);
      images.erase(entry.name);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    listedWhole_ = whole;
    leftovers_ = std::move(leftovers);
    archives_ = std::move(found);
    unopened_ = std::move(unopened);
    formats_ = std::move(formats);
    sets_ = std::move(shownSets);
    images_ = std::move(images);
    unreadable_ = std::move(unreadable);
    toldFrom_ = from;
    toldTo_ = budget_ ? *budget_ : 0;
    toldCounted_ = budget_ ? inner_->Counted() : std::map<std::size_t, std::uint64_t>();
    innerListing_ = raw;
    listing_ = std::move(shown);
  }

  // Whether entry is an archive shown as a directory, and if so its entry as
  // the file it is. Asked from the threads that read ahead too.
  bool ArchiveFile(const Entry& entry, Entry* file) const {
    if (!entry.directory) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = archives_.find(entry.name);
    if (found == archives_.end()) return false;
    if (file != nullptr) *file = found->second;
    return true;
  }

  // Why entry, shown as a directory, could not be read, if it could not.
  bool Unreadable(const Entry& entry, Failure& why) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = unreadable_.find(entry.name);
    if (found == unreadable_.end()) return false;
    why = found->second;
    return true;
  }

  // Whether entry, shown as a directory, holds a disk or CD image.
  bool IsImage(const Entry& entry) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return images_.count(entry.name) != 0;
  }

  // Whether name is that of the hidden new file of an interrupted rewrite,
  // which is no archive of the drive's, whatever it holds.
  static bool Leftover(const std::string& name) {
    return !name.empty() && name[0] == '.' && name.find(".klaricom-") != std::string::npos;
  }

  // Whether a file of the listing named name is looked at to tell whether
  // it holds a container: by its name, or by its contents.
  static bool Candidate(const std::string& name) {
    return KindByName(name) != ContainerKind::Nothing || ToldByContents(ExtensionOf(name));
  }

  // What entry, shown as a directory, is if it is a container not opened.
  std::string Unopened(const Entry& entry) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = unopened_.find(entry.name);
    return found == unopened_.end() ? std::string() : found->second;
  }

  // The set of volumes that entry, shown as a directory, stands for, if any.
  const SetOfVolumes* SetOf(const Entry& entry) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = sets_.find(entry.name);
    return found == sets_.end() ? nullptr : &found->second;
  }

  // The format of entry, shown as a directory, if it is an archive opened.
  const archives::Format* FormatOf(const Entry& entry) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = formats_.find(entry.name);
    return found == formats_.end() ? nullptr : found->second;
  }

  // Ends after the directories it holds writes for, when it is left or goes.
  std::unique_ptr<Visit> visit_;
  bool standsAlone_ = false;  // a container's root that reads no other file
  // In an archive, what was left to unpack before and after the listing was
  // last shown (the telling of its members' contents unpacks them).
  std::uint64_t toldFrom_ = 0, toldTo_ = 0;
  std::map<std::size_t, std::uint64_t> toldCounted_;  // and by member, as its archive counted them
  std::shared_ptr<Directory> inner_;
  std::shared_ptr<const Place> above_;  // null at the root
  unsigned depth_;
  UnpackBudget budget_;  // null outside any archive
  Listing innerListing_;
  Listing listing_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> archives_;        // each archive's entry as the file it is
  std::map<std::string, std::string> unopened_;  // what those not opened are
  std::map<std::string, const archives::Format*> formats_;  // of the archives opened
  std::map<std::string, SetOfVolumes> sets_;                // by the first volume's name
  std::set<std::string> images_;                            // those that hold a disk or CD image
  std::map<std::string, Failure> unreadable_;               // those that may not be read, and why
  std::vector<std::string> leftovers_;  // hidden new files of interrupted rewrites
  bool listedWhole_ = true;
};

}  // namespace

std::unique_ptr<Directory> EnterContainerFile(std::shared_ptr<Directory> dir, const Entry& file) {
  std::unique_ptr<File> opened = dir->Open(file, false, OpenRead);
  if (!opened) return nullptr;
  if (std::unique_ptr<Directory> cd; EnterCd(opened, dir, cd))
    return cd ? WithContainers(std::move(cd), 1) : nullptr;
  std::int64_t length = opened->Length();
  if (length < 0) return nullptr;
  const archives::Format* format = nullptr;
  {
    archives::FileBytes bytes(*opened, static_cast<std::uint64_t>(length));
    for (const archives::Format* candidate : ArchiveFormats()) {
      if (candidate->Recognise(bytes, file.name)) {
        format = candidate;
        break;
      }
    }
  }
  if (format != nullptr) {
    // Given as a drive, an archive is entered even with archives off; the
    // archives inside it then stay files.
    auto budget = std::make_shared<std::uint64_t>(Containers.limit);
    std::unique_ptr<Directory> root = EnterArchive(dir, file, std::move(opened), budget, *format);
    return root ? WithContainers(std::move(root), 1, budget) : nullptr;
  }
  if (std::string what = UnopenedContainer(*opened, ExtensionOf(file.name)); !what.empty()) {
    SetError(ErrorCannotRead, "it is " + what + ", which klaricom cannot open");
    return nullptr;
  }
  // None of the kinds: marked so, as the FAT kind marks a file with no
  // volume, for whoever tries the file as yet another kind.
  Fail(Failure{
      ErrorNotAllowed, {}, "it is no disk image, CD image or archive that klaricom reads", true});
  return nullptr;
}

std::unique_ptr<Directory> WithContainers(std::unique_ptr<Directory> dir, unsigned depth,
                                          UnpackBudget budget) {
  // With archives off, a directory is as its kind shows it, at no cost.
  if (!dir || !Containers.on) return dir;
  return std::make_unique<ContainerDirectory>(std::move(dir), depth, std::move(budget));
}

}  // namespace host

void SetArchives(bool on, unsigned depth, std::uint64_t limit) {
  host::Containers.on = on;
  host::Containers.depth = depth;
  host::Containers.limit = limit;
}

void SetContainersByName(bool byName) {
  host::Containers.byName = byName;
}
