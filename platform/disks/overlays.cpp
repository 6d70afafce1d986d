// The overlays of a base image and the writes they allow.
#include "platform/disks/overlays.h"

#include <string_view>
#include <utility>

#include "platform/base/errors.h"
#include "platform/disks/image_file.h"
#include "platform/drive/drive.h"

namespace host::disks {

namespace {

// Whether a file named name is looked at as an image of a format that is
// made over another, as the walk looks at it: by its extension.
bool LayeredByName(const std::string& name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string extension = name.substr(dot + 1);
  for (char& c : extension)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const Layout& layout : Layouts()) {
    if (!MadeOver(layout)) continue;
    std::string_view words = layout.extensions;
    for (std::size_t at = 0; at < words.size();) {
      std::size_t end = std::min(words.find(' ', at), words.size());
      if (words.substr(at, end - at) == extension) return true;
      at = end + 1;
    }
  }
  return false;
}

class KeptDisk : public Disk {
 public:
  KeptDisk(std::unique_ptr<Disk> base, std::shared_ptr<ImageFile> file, FindOverlays find)
      : base_(std::move(base)), file_(std::move(file)), find_(std::move(find)) {}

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
      overlays_ = find_(file_);
      Fail(saved);
      found_ = true;
    }
    std::string holding, unread;
    for (const Overlay& overlay : overlays_) {
      std::string& list = overlay.disk ? holding : unread;
      if (overlay.disk && overlay.disk->ReadsThrough(*file_, offset, count)) continue;
      list += (list.empty() ? "" : ", ") + overlay.name;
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

 private:
  std::unique_ptr<Disk> base_;
  std::shared_ptr<ImageFile> file_;
  FindOverlays find_;
  mutable bool found_ = false;
  mutable std::vector<Overlay> overlays_;
};

}  // namespace

FindOverlays OverlaysIn(std::vector<std::shared_ptr<Directory>> places, std::string name) {
  return [places = std::move(places),
          name = std::move(name)](std::shared_ptr<ImageFile> base) -> std::vector<Overlay> {
    std::vector<Overlay> found;
    if (places.empty()) return found;
    std::string up;  // the way from the base's directory to the one looked in
    for (const std::shared_ptr<Directory>& place : places) {
      Listing entries;
      if (place->List(entries)) {
        for (const Entry& entry : *entries) {
          if (entry.directory || !LayeredByName(entry.name)) continue;
          if (place.get() == places.front().get() && entry.name == name) continue;
          std::unique_ptr<File> opened = place->Open(entry, false, OpenRead);
          if (!opened) continue;
          std::shared_ptr<File> held(opened.release(), [](File* file) {
            file->Close();
            delete file;
          });
          std::shared_ptr<ImageFile> image = DriveImageFile(held);
          if (!image) continue;
          const Layout& layout = LayoutOf(*image);
          if (!MadeOver(layout)) continue;
          // Whether the image, or an image beneath it, names the base.
          auto reached = std::make_shared<bool>(false);
          StandIn standIn = [holdingDir = places.front(), name, base, reached](
                                const Directory& in,
                                const Entry& parent) -> std::shared_ptr<ImageFile> {
            if (!in.SameAs(*holdingDir) || parent.name != name) return nullptr;
            *reached = true;
            return base;
          };
          std::unique_ptr<Disk> disk = layout.Open(image, BesideIn(place, standIn));
          if (*reached) found.push_back(Overlay{up + entry.shown, std::move(disk)});
        }
      }
      up += "..\\";
    }
    return found;
  };
}

std::unique_ptr<Disk> KeptForOverlays(std::unique_ptr<Disk> base, std::shared_ptr<ImageFile> file,
                                      FindOverlays find) {
  return std::make_unique<KeptDisk>(std::move(base), std::move(file), std::move(find));
}

}  // namespace host::disks
