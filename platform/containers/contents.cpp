// Telling what a file holds by its name and by its contents.
#include "platform/containers/contents.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "platform/archives/file_bytes.h"
#include "platform/base/errors.h"
#include "platform/base/little_endian.h"
#include "platform/containers/archive_formats.h"
#include "platform/containers/container_formats.h"
#include "platform/containers/containers.h"
#include "platform/disks/disk.h"
#include "platform/fat/fat_drive.h"
#include "platform/iso/iso_drive.h"

namespace host {

namespace {

// What each extension (upper case) may hold, made once from the tables: a
// CD image's and the disk layouts' first, then the archive formats'.
const std::map<std::string, ContainerKind, std::less<>>& KindsByExtension() {
  static const std::map<std::string, ContainerKind, std::less<>> kinds = [] {
    std::map<std::string, ContainerKind, std::less<>> all;
    auto add = [&all](std::string_view words, ContainerKind kind) {
      for (std::size_t at = 0; at < words.size();) {
        std::size_t end = std::min(words.find(' ', at), words.size());
        if (end > at) all.emplace(std::string(words.substr(at, end - at)), kind);
        at = end + 1;
      }
    };
    add("ISO BIN MDF NRG CUE", ContainerKind::Image);  // CD images
    for (const disks::Layout& layout : disks::Layouts())
      add(layout.extensions, ContainerKind::Image);
    for (const archives::Format* format : ArchiveFormats())
      add(format->extensions, ContainerKind::Archive);
    return all;
  }();
  return kinds;
}

// The bytes of a file as the archive formats read them, each read as asked
// (the file's own reads are served from what it holds).
class DirectBytes : public archives::Bytes {
 public:
  DirectBytes(File& file, std::uint64_t size) : file_(file), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  bool ReadAt(std::uint64_t position, void* into, std::size_t count) override {
    if (position > size_ || count > size_ - position) return archives::Damaged("it ends early");
    return ReadExactly(file_, position, into, count) == 1;
  }

 private:
  File& file_;
  std::uint64_t size_;
};

// Whether the first and last bytes of a file bear the mark of an archive
// format that klaricom opens, by each format's own first look: the one test
// a file of any name is put to before the formats' own, which read more.
bool MayHoldArchive(const HeadAndTail& file) {
  const std::vector<std::uint8_t>& head = file.HeadBytes();
  if (head.size() < 22) return false;
  const archives::Ends ends{head, file.TailBytes().empty() ? head : file.TailBytes()};
  for (const archives::Format* format : ArchiveFormats())
    if (format->Marked == nullptr || format->Marked(ends)) return true;
  return false;
}

}  // namespace

std::string ExtensionOf(const std::string& name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::string();
  std::string folded(name, dot + 1);
  for (char& c : folded)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return folded;
}

ContainerKind KindByName(const std::string& name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return ContainerKind::Nothing;
  char folded[16];
  std::size_t length = name.size() - dot - 1;
  std::string longer;  // an extension too long to fold on the stack
  if (length > sizeof folded) longer = ExtensionOf(name);
  for (std::size_t k = 0; k < length && longer.empty(); ++k) {
    char c = name[dot + 1 + k];
    folded[k] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  std::string_view extension = longer.empty() ? std::string_view(folded, length) : longer;
  const auto& kinds = KindsByExtension();
  if (auto found = kinds.find(extension); found != kinds.end()) return found->second;
  return MayBeUnopened(extension) ? ContainerKind::Unopened : ContainerKind::Nothing;
}

bool ToldByContents(std::string_view extension) {
  return !Containers.byName && extension != "COM" && extension != "EXE" && extension != "VIR";
}

HeadAndTail::HeadAndTail(File& file) : file_(file), length_(file.Length()) {
  if (length_ <= 0) return;
  auto length = static_cast<std::uint64_t>(length_);
  head_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, Head)));
  int got = file_.Read(0, head_.data(), static_cast<unsigned>(head_.size()));
  head_.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  if (length > Head) {
    tailAt_ = length - std::min<std::uint64_t>(length - Head, Tail);
    tail_.resize(static_cast<std::size_t>(length - tailAt_));
    got = file_.Read(static_cast<std::int64_t>(tailAt_), tail_.data(),
                     static_cast<unsigned>(tail_.size()));
    tail_.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  }
}

int HeadAndTail::Read(std::int64_t position, void* bytes, unsigned count) {
  if (position >= 0) {
    auto at = static_cast<std::uint64_t>(position);
    if (at + count <= head_.size()) {
      std::memcpy(bytes, head_.data() + at, count);
      return static_cast<int>(count);
    }
    if (!tail_.empty() && at >= tailAt_ && at + count <= tailAt_ + tail_.size()) {
      std::memcpy(bytes, tail_.data() + (at - tailAt_), count);
      return static_cast<int>(count);
    }
  }
  return file_.Read(position, bytes, count);
}

ContainerKind KindByContents(File& file, const std::string& name, std::string& unopened,
                             const archives::Format*& format,
                             const std::vector<std::uint64_t>* starts) {
  std::string extension = ExtensionOf(name);
  ContainerKind named = KindByName(name);
  bool contents = ToldByContents(extension);
  if (named == ContainerKind::Nothing && !contents) return ContainerKind::Nothing;
  std::int64_t length = file.Length();
  if (length < 0) return ContainerKind::Nothing;
  if (named == ContainerKind::Archive) {
    archives::FileBytes bytes(file, static_cast<std::uint64_t>(length));
    if (starts != nullptr) bytes.SetVolumeStarts(*starts);
    for (const archives::Format* candidate : ArchiveFormats()) {
      if (!LooksAt(*candidate, extension) || !candidate->Recognise(bytes, name)) continue;
      format = candidate;
      return ContainerKind::Archive;
    }
  }
  // A name that says an image, on a file that holds none, is taken at its
  // word: such a file is an image damaged, or no container, never an
  // archive to rewrite.
  if (named == ContainerKind::Image)
    return HoldsCdImage(file) || HoldsDiskImage(file) ? ContainerKind::Image
                                                      : ContainerKind::Nothing;
  // A name that says what is not opened (a volume of a set) is told as
  // that before any reader of a whole archive is asked.
  if (named == ContainerKind::Unopened || !contents) {
    unopened = UnopenedContainer(file, extension);
    if (!unopened.empty() || !contents)
      return unopened.empty() ? ContainerKind::Nothing : ContainerKind::Unopened;
  }
  if (contents) {
    // A CD's volume descriptor and the archives' marks at the start before
    // a boot sector's fields, which are weaker.
    if (HoldsCdImage(file)) return ContainerKind::Image;
    auto* sniffed = dynamic_cast<HeadAndTail*>(&file);
    DirectBytes bytes(file, static_cast<std::uint64_t>(length));
    for (const archives::Format* candidate : ArchiveFormats()) {
      if (sniffed != nullptr && !MayHoldArchive(*sniffed)) break;
      if (named == ContainerKind::Archive && LooksAt(*candidate, extension)) continue;
      if (!candidate->Recognise(bytes, name)) continue;
      format = candidate;
      return ContainerKind::Archive;
    }
    if (HoldsDiskImage(file)) return ContainerKind::Image;
  }
  if (named != ContainerKind::Unopened) unopened = UnopenedContainer(file, extension);
  return unopened.empty() ? ContainerKind::Nothing : ContainerKind::Unopened;
}

}  // namespace host
