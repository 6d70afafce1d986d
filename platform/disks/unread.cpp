// Image formats known by their marks alone: each opens to the line that
// names it as a format not read here.
#include "platform/disks/unread.h"

#include <cstring>
#include <string_view>

#include "platform/disks/image_tables.h"

namespace host::disks {

namespace {

bool BeginsWith(ImageFile& image, std::string_view mark) {
  char head[16];
  return mark.size() <= sizeof head && image.Size() >= mark.size() &&
         image.Read(0, head, mark.size()) && std::memcmp(head, mark.data(), mark.size()) == 0;
}

// One format: its marks at the file's start (any of them), what else its
// header must hold to be one, and what the line calls an image of it.
struct Unread {
  std::string_view marks[2];
  bool (*plausible)(ImageFile& image);
  const char* what;
};

template <const Unread& format>
bool Recognise(ImageFile& image) {
  for (std::string_view mark : format.marks)
    if (!mark.empty() && BeginsWith(image, mark)) return format.plausible(image);
  return false;
}

bool Marked(ImageFile&) {
  return true;
}

// A QED header's cluster size, a power of two from 4 KiB to 64 MiB.
bool QedClusters(ImageFile& image) {
  unsigned char h[8];
  if (!image.Read(0, h, sizeof h)) return false;
  std::uint32_t size = static_cast<std::uint32_t>(h[4] | h[5] << 8 | h[6] << 16) |
                       static_cast<std::uint32_t>(h[7]) << 24;
  return size >= 4096 && size <= (64u << 20) && (size & (size - 1)) == 0;
}

// An SCP header's revolutions (1 to 32), tracks (up to 167, the first not
// past the last) and heads (0 for both, 1, 2).
bool ScpTracks(ImageFile& image) {
  unsigned char h[11];
  if (image.Size() < 16 || !image.Read(0, h, sizeof h)) return false;
  return h[5] >= 1 && h[5] <= 32 && h[6] <= h[7] && h[7] <= 167 && h[10] <= 2;
}

template <const Unread& format>
std::unique_ptr<Disk> Open(std::shared_ptr<ImageFile>, const OpenBeside&) {
  return NotRead(std::string("it is ") + format.what + ", which klaricom does not read");
}

constexpr Unread Qed{{std::string_view("QED\0", 4)}, QedClusters, "a QED image"};
constexpr Unread Parallels{
    {"WithoutFreeSpace", "WithouFreSpacExt"}, Marked, "a Parallels disk image"};
// HxC's two versions, and the SuperCard Pro's flux image.
constexpr Unread Hfe{{"HXCPICFE", "HXCHFEV3"}, Marked, "an HFE floppy image of a floppy's tracks"};
constexpr Unread Scp{{"SCP"}, ScpTracks, "a SuperCard Pro flux image"};

}  // namespace

const Layout& QedLayout() {
  static const Layout layout{"QED", "QED", Recognise<Qed>, Open<Qed>};
  return layout;
}
const Layout& ParallelsLayout() {
  static const Layout layout{"Parallels", "HDD HDS", Recognise<Parallels>, Open<Parallels>};
  return layout;
}
const Layout& HfeLayout() {
  static const Layout layout{"HFE", "HFE", Recognise<Hfe>, Open<Hfe>};
  return layout;
}
const Layout& ScpLayout() {
  static const Layout layout{"SCP", "SCP", Recognise<Scp>, Open<Scp>};
  return layout;
}

}  // namespace host::disks
