// The table of archive formats.
#include "platform/containers/archive_formats.h"

#include "platform/archives/arc/arc_format.h"
#include "platform/archives/arj/arj_format.h"
#include "platform/archives/libarchive/libarchive_format.h"
#include "platform/archives/lzh/lzh_format.h"
#include "platform/archives/tar/tar_format.h"
#include "platform/archives/zip/zip_archive.h"
#include "platform/archives/zoo/zoo_format.h"

namespace host {

// Holds the ordered table of archive formats and tells whether a format claims an extension. The
// table is built at the first call and then shared by reference. Its order is part of the
// behaviour: where two formats would recognise the same file, the earlier one gets it, so a new
// format's place matters.
const std::vector<const archives::Format*>& ArchiveFormats() {
  static const std::vector<const archives::Format*> formats = {
      &archives::ZipFormat(),
      &archives::ArjFormat(),
      &archives::ArcFormat(),
      &archives::LzhFormat(),
      &archives::ZooFormat(),
      // A plain TAR before the compressed ones, which claim its extension too.
      &archives::TarFormat(),
      &archives::SevenZipFormat(),
      &archives::RarFormat(),
      &archives::CabFormat(),
      &archives::SevenZipSfxFormat(),
      &archives::RarSfxFormat(),
      &archives::CabSfxFormat(),
      &archives::CpioFormat(),
      &archives::GzipTarFormat(),
      &archives::Bzip2TarFormat(),
      &archives::XzTarFormat(),
      &archives::CompressTarFormat(),
      &archives::ZstdTarFormat(),
      &archives::LzipTarFormat(),
  };
  return formats;
}

// Compares whole words of a list parted by single blanks, case included: in "TAR TGZ", "TGZ"
// matches at the second turn and "TG" not at all.
bool LooksAt(const archives::Format& format, std::string_view extension) {
  std::string_view list(format.extensions);
  while (!list.empty()) {
    std::size_t blank = list.find(' ');
    // At the last word blank is npos, so substr takes all that remains.
    if (list.substr(0, blank) == extension) return true;
    if (blank == std::string_view::npos) break;
    list.remove_prefix(blank + 1);
  }
  return false;
}

}  // namespace host
