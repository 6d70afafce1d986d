// The overlays of a base image, the writes they allow, and the base as it
// was for those read later in the run.
#include "platform/disks/overlays.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/base/errors.h"
#include "platform/disks/image_file.h"
#include "platform/drive/drive.h"

namespace host::disks {

namespace {

constexpr std::uint64_t kSector = 512;

// Whether a file named name is looked at as an image of a format that is
// made over another, as the walk looks at it: by its extension.
bool LayeredByName(const std::string& name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string extension = name.substr(dot + 1);
  for (char& c : extension)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const Layout& layout : Layouts()) {
    if (!layout.madeOver) continue;
    std::string_view words = layout.extensions;
    for (std::size_t at = 0; at < words.size();) {
      std::size_t end = std::min(words.find(' ', at), words.size());
      if (words.substr(at, end - at) == extension) return true;
      at = end + 1;
    }
  }
  return false;
}

// An image made over the base, found where a walk sees it.
struct Overlay {
  std::string name;            // as a line names it: "CHILD.QCOW2", "..\CHILD.QCOW2"
  std::unique_ptr<Disk> disk;  // null where it names the base but cannot be read
};

// The overlays of the base at place, each read through base, the base's file.
std::vector<Overlay> FindOverlays(const BasePlace& place, std::shared_ptr<ImageFile> base) {
  std::vector<Overlay> found;
  if (place.places.empty()) return found;
  const std::shared_ptr<Directory>& holding = place.places.front();
  std::string up;  // the way from the base's directory to the one looked in
  for (const std::shared_ptr<Directory>& dir : place.places) {
    Listing entries;
    if (dir->List(entries)) {
      for (const Entry& entry : *entries) {
        if (entry.directory || !LayeredByName(entry.name)) continue;
        if (dir == holding && entry.name == place.name) continue;
        std::unique_ptr<File> opened = dir->Open(entry, false, OpenRead);
        if (!opened) continue;
        std::shared_ptr<File> held(opened.release(), [](File* file) {
          file->Close();
          delete file;
        });
        std::shared_ptr<ImageFile> image = DriveImageFile(held);
        if (!image) continue;
        const Layout& layout = LayoutOf(*image);
        if (!layout.madeOver) continue;
        // Whether the image, or an image beneath it, names the base.
        auto reached = std::make_shared<bool>(false);
        StandIn standIn = [holding, name = place.name, base, reached](
                              const Directory& in,
                              const Entry& parent) -> std::shared_ptr<ImageFile> {
          if (!in.SameAs(*holding) || parent.name != name) return nullptr;
          *reached = true;
          return base;
        };
        std::unique_ptr<Disk> disk = layout.Open(image, BesideIn(dir, standIn));
        if (*reached) found.push_back(Overlay{up + entry.shown, std::move(disk)});
      }
    }
    up += "..\\";
  }
  return found;
}

// A base that this run wrote while images made over it were seen: the
// sectors of its file as they were before the run's first write to each.
struct WrittenBase {
  std::shared_ptr<const BasePlace> place;
  std::map<std::uint64_t, std::string> before;  // by sector of the file
};

std::mutex WrittenMutex;
std::vector<std::shared_ptr<WrittenBase>>& WrittenBases() {
  static std::vector<std::shared_ptr<WrittenBase>> bases;
  return bases;
}

// The base written as the entry named name of in, if any; WrittenMutex held.
std::shared_ptr<WrittenBase> WrittenAt(const Directory& in, const std::string& name) {
  for (const std::shared_ptr<WrittenBase>& written : WrittenBases()) {
    const BasePlace& place = *written->place;
    if (in.SameAs(*place.places.front()) && name == place.name) return written;
  }
  return nullptr;
}

// The base's file, which keeps what each write replaces once its base is
// noted as written.
class KeepingFile : public ImageFile {
 public:
  explicit KeepingFile(std::shared_ptr<ImageFile> file) : file_(std::move(file)) {}
  std::uint64_t Size() const override { return file_->Size(); }
  bool Read(std::uint64_t position, void* bytes, std::size_t count) override {
    return file_->Read(position, bytes, count);
  }
  bool Write(std::uint64_t position, const void* bytes, std::size_t count) override {
    if (written_ && count > 0) {
      std::lock_guard<std::mutex> lock(WrittenMutex);
      std::uint64_t end = position + count;
      for (std::uint64_t sector = position / kSector; sector * kSector < end; ++sector) {
        std::uint64_t at = sector * kSector;
        if (at >= file_->Size()) break;
        if (written_->before.count(sector) != 0) continue;
        std::string old(static_cast<std::size_t>(std::min(kSector, file_->Size() - at)), '\0');
        if (!file_->Read(at, old.data(), old.size())) return false;
        written_->before.emplace(sector, std::move(old));
      }
    }
    return file_->Write(position, bytes, count);
  }
  bool Flush() override { return file_->Flush(); }
  // From now on, what is written is kept for the overlays of the base at
  // place, with what was kept of it before (through another partition).
  void Keep(std::shared_ptr<const BasePlace> place) {
    if (written_) return;
    std::lock_guard<std::mutex> lock(WrittenMutex);
    written_ = WrittenAt(*place->places.front(), place->name);
    if (written_) return;
    written_ = std::make_shared<WrittenBase>();
    written_->place = std::move(place);
    WrittenBases().push_back(written_);
  }

 private:
  std::shared_ptr<ImageFile> file_;
  std::shared_ptr<WrittenBase> written_;
};

// A base's file as it was before this run wrote it; only read.
class FileAsBefore : public ImageFile {
 public:
  FileAsBefore(std::shared_ptr<ImageFile> file, std::shared_ptr<const WrittenBase> written)
      : file_(std::move(file)), written_(std::move(written)) {}
  std::uint64_t Size() const override { return file_->Size(); }
  bool Read(std::uint64_t position, void* bytes, std::size_t count) override {
    if (!file_->Read(position, bytes, count)) return false;
    std::lock_guard<std::mutex> lock(WrittenMutex);
    const auto& before = written_->before;
    std::uint64_t end = position + count;
    for (auto at = before.lower_bound(position / kSector);
         at != before.end() && at->first * kSector < end; ++at) {
      std::uint64_t from = std::max(position, at->first * kSector);
      std::uint64_t to = std::min(end, at->first * kSector + at->second.size());
      if (from < to)
        std::memcpy(static_cast<char*>(bytes) + (from - position),
                    at->second.data() + (from - at->first * kSector), to - from);
    }
    return true;
  }
  bool Write(std::uint64_t, const void*, std::size_t) override {
    SetError(ErrorReadOnly, "a backing image is only read");
    return false;
  }
  bool Flush() override { return true; }

 private:
  std::shared_ptr<ImageFile> file_;
  std::shared_ptr<const WrittenBase> written_;
};

class KeptDisk : public Disk {
 public:
  KeptDisk(std::unique_ptr<Disk> base, std::shared_ptr<KeepingFile> file,
           std::shared_ptr<const BasePlace> place)
      : base_(std::move(base)), file_(std::move(file)), place_(std::move(place)) {}

  std::uint64_t Size() const override { return base_->Size(); }
  bool Read(std::uint64_t offset, void* bytes, std::size_t count) override {
    return base_->Read(offset, bytes, count);
  }
  bool Write(std::uint64_t offset, const void* bytes, std::size_t count) override {
    std::string why;
    if (!Owns(offset, count, why)) {
      SetError(ErrorNotAllowed, why);
      return false;
    }
    return base_->Write(offset, bytes, count);
  }
  bool Owns(std::uint64_t offset, std::uint64_t count, std::string& why) const override {
    if (!base_->Owns(offset, count, why)) return false;
    if (!found_) {
      // Looking for them leaves the error as it was.
      Failure saved = LastFailure();
      overlays_ = FindOverlays(*place_, file_);
      Fail(saved);
      found_ = true;
      if (!overlays_.empty()) file_->Keep(place_);
    }
    std::string holding, unread;
    for (const Overlay& overlay : overlays_) {
      if (overlay.disk && overlay.disk->ReadsThrough(*file_, offset, count)) continue;
      std::string& names = overlay.disk ? holding : unread;
      names += (names.empty() ? "" : ", ") + overlay.name;
    }
    if (holding.empty() && unread.empty()) return true;
    why = !holding.empty()
              ? "images made over this image (" + holding + ") hold their own copy of its tables"
              : "images made over this image (" + unread +
                    ") cannot be read, so the heal could break them";
    return false;
  }
  bool Flush() override { return base_->Flush(); }
  bool ReadsThrough(const ImageFile& below, std::uint64_t offset,
                    std::uint64_t count) const override {
    return base_->ReadsThrough(below, offset, count);
  }
  bool Overlaid() const override { return !overlays_.empty(); }

 private:
  std::unique_ptr<Disk> base_;
  std::shared_ptr<KeepingFile> file_;
  std::shared_ptr<const BasePlace> place_;
  mutable bool found_ = false;
  mutable std::vector<Overlay> overlays_;
};

}  // namespace

std::unique_ptr<Disk> OpenKept(const Layout& layout, std::shared_ptr<ImageFile> file,
                               const OpenBeside& beside, std::shared_ptr<const BasePlace> place) {
  auto keeping = std::make_shared<KeepingFile>(std::move(file));
  std::unique_ptr<Disk> disk = layout.Open(keeping, beside);
  if (!disk) return nullptr;
  return std::make_unique<KeptDisk>(std::move(disk), std::move(keeping), std::move(place));
}

void ForgetWrittenBases() {
  std::lock_guard<std::mutex> lock(WrittenMutex);
  WrittenBases().clear();
}

std::shared_ptr<ImageFile> AsAtStart(const Directory& in, const Entry& entry,
                                     std::shared_ptr<ImageFile> file) {
  std::lock_guard<std::mutex> lock(WrittenMutex);
  std::shared_ptr<WrittenBase> written = WrittenAt(in, entry.name);
  return written ? std::make_shared<FileAsBefore>(std::move(file), std::move(written)) : file;
}

}  // namespace host::disks
