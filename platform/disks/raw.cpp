// The raw layout.
#include "platform/disks/raw.h"

#include "platform/base/errors.h"

namespace host::disks {

namespace {

class Raw : public Disk {
 public:
  Raw(std::shared_ptr<ImageFile> image, std::uint64_t size)
      : image_(std::move(image)), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  bool Read(std::uint64_t offset, void* bytes, std::size_t count) override {
    return Inside(offset, count) && image_->Read(offset, bytes, count);
  }
  bool Write(std::uint64_t offset, const void* bytes, std::size_t count) override {
    return Inside(offset, count) && image_->Write(offset, bytes, count);
  }
  bool Owns(std::uint64_t, std::uint64_t, std::string&) const override { return true; }
  bool Flush() override { return image_->Flush(); }
  bool ReadsThrough(const ImageFile& below, std::uint64_t, std::uint64_t) const override {
    return image_.get() == &below;
  }

 private:
  // The one checked place of a raw disk: nothing past its end.
  bool Inside(std::uint64_t offset, std::size_t count) const {
    if (offset <= size_ && count <= size_ - offset) return true;
    SetError(ErrorDamaged, "the volume is damaged: the image ends early");
    return false;
  }

  std::shared_ptr<ImageFile> image_;
  std::uint64_t size_;
};

bool RecogniseRaw(ImageFile&) {
  return true;
}

std::unique_ptr<Disk> OpenRaw(std::shared_ptr<ImageFile> image, const OpenBeside&) {
  std::uint64_t size = image->Size();
  return RawDisk(std::move(image), size);
}

}  // namespace

std::unique_ptr<Disk> RawDisk(std::shared_ptr<ImageFile> image, std::uint64_t size) {
  return std::make_unique<Raw>(std::move(image), size);
}

const Layout& RawLayout() {
  static const Layout layout{"raw", "IMG IMA VFD FLP DSK HDD XDF DMF HDM 360 720", RecogniseRaw,
                             OpenRaw};
  return layout;
}

}  // namespace host::disks
