// Image files: every byte moved whole, or an error.
#include "platform/disks/image_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/errors.h"
#include "platform/disks/overlays.h"
#include "platform/drive/drive.h"

namespace host::disks {

namespace {

bool EndsEarly() {
  SetError(ErrorDamaged, "the volume is damaged: the image ends early");
  return false;
}

class DescriptorImage : public ImageFile {
 public:
  DescriptorImage(Fd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  bool Read(std::uint64_t position, void* bytes, std::size_t count) override {
    return Move(position, static_cast<char*>(bytes), count, false);
  }
  bool Write(std::uint64_t position, const void* bytes, std::size_t count) override {
    return Move(position, static_cast<char*>(const_cast<void*>(bytes)), count, true);
  }
  bool Flush() override {
    if (::fdatasync(fd_.Get()) == 0) return true;
    SetSystemError(errno);
    return false;
  }

 private:
  bool Move(std::uint64_t at, char* bytes, std::size_t count, bool write) {
    for (std::size_t done = 0; done < count;) {
      ssize_t moved =
          write ? ::pwrite(fd_.Get(), bytes + done, count - done, static_cast<off_t>(at + done))
                : ::pread(fd_.Get(), bytes + done, count - done, static_cast<off_t>(at + done));
      if (moved < 0 && errno == EINTR) continue;
      if (moved < 0) {
        SetSystemError(errno);
        return false;
      }
      if (moved == 0) return EndsEarly();
      done += static_cast<std::size_t>(moved);
    }
    return true;
  }

  Fd fd_;
  std::uint64_t size_;
};

class DriveImage : public ImageFile {
 public:
  DriveImage(File& file, std::uint64_t size, std::shared_ptr<File> held = nullptr)
      : file_(file), size_(size), held_(std::move(held)) {}
  std::uint64_t Size() const override { return size_; }
  bool Read(std::uint64_t position, void* bytes, std::size_t count) override {
    return Move(position, static_cast<char*>(bytes), count, false);
  }
  bool Write(std::uint64_t position, const void* bytes, std::size_t count) override {
    return Move(position, static_cast<char*>(const_cast<void*>(bytes)), count, true);
  }
  bool Flush() override { return file_.Flush(); }

 private:
  bool Move(std::uint64_t at, char* bytes, std::size_t count, bool write) {
    while (count > 0) {
      unsigned part = static_cast<unsigned>(std::min<std::size_t>(count, 1u << 20));
      int moved = write ? file_.Write(static_cast<std::int64_t>(at), bytes, part)
                        : file_.Read(static_cast<std::int64_t>(at), bytes, part);
      if (moved < 0) return false;
      if (moved == 0) return EndsEarly();
      at += static_cast<unsigned>(moved);
      bytes += moved;
      count -= static_cast<unsigned>(moved);
    }
    return true;
  }

  File& file_;
  std::uint64_t size_;
  std::shared_ptr<File> held_;  // the file, where this image holds it open
};

}  // namespace

std::shared_ptr<ImageFile> HostImageFile(Fd fd, std::uint64_t size) {
  return std::make_shared<DescriptorImage>(std::move(fd), size);
}

std::shared_ptr<ImageFile> DriveImageFile(File& file) {
  std::int64_t length = file.Length();
  if (length < 0) return nullptr;
  return std::make_shared<DriveImage>(file, static_cast<std::uint64_t>(length));
}

std::shared_ptr<ImageFile> DriveImageFile(std::shared_ptr<File> file) {
  std::int64_t length = file->Length();
  if (length < 0) return nullptr;
  File& held = *file;
  return std::make_shared<DriveImage>(held, static_cast<std::uint64_t>(length), std::move(file));
}

OpenBeside BesideIn(std::shared_ptr<Directory> directory) {
  return BesideIn(std::move(directory), nullptr);
}

OpenBeside BesideIn(std::shared_ptr<Directory> directory, StandIn standIn) {
  return [directory, standIn](const std::string& name) -> std::shared_ptr<ImageFile> {
    // A path from the root or of another drive, or one that climbs, leads
    // outside.
    std::vector<std::string> parts;
    bool outside =
        name.empty() || name[0] == '\\' || name[0] == '/' || name.find(':') != std::string::npos;
    for (std::size_t at = 0; at <= name.size() && !outside;) {
      std::size_t end = std::min(name.find_first_of("\\/", at), name.size());
      std::string part = name.substr(at, end - at);
      outside = part == "..";
      if (!part.empty() && part != ".") parts.push_back(part);
      at = end + 1;
    }
    if (outside) {
      SetError(ErrorNotAllowed, "it lies outside the image's directory");
      return nullptr;
    }
    if (parts.empty()) {
      SetError(ErrorFileNotFound, "it does not exist");
      return nullptr;
    }
    std::shared_ptr<Directory> in = directory;
    Entry entry;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      if (!in->Resolve(parts[i], entry)) return nullptr;
      std::shared_ptr<Directory> next = in->Enter(entry, false);
      if (!next) return nullptr;
      in = std::move(next);
    }
    if (!in->Resolve(parts.back(), entry)) return nullptr;
    if (entry.directory) {
      SetError(ErrorNotAllowed, "it is a directory");
      return nullptr;
    }
    if (standIn) {
      if (std::shared_ptr<ImageFile> file = standIn(*in, entry)) return file;
    }
    std::unique_ptr<File> file = in->Open(entry, false, OpenRead);
    if (!file) return nullptr;
    // The file is closed when the last disk read through it goes; the
    // directory it was found in lives as long.
    std::shared_ptr<ImageFile> image =
        DriveImageFile(std::shared_ptr<File>(file.release(), [in](File* opened) {
          opened->Close();
          delete opened;
        }));
    // A base that this run wrote under images made over it is read as it
    // was, for them.
    return image && !standIn ? AsAtStart(*in, entry, std::move(image)) : image;
  };
}

}  // namespace host::disks
