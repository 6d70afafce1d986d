// The stored fixtures: small archives that each format's real writer made
// once (make_fixtures, beside this file), read through their formats where
// no writer is installed. Each must be recognised, list, and unpack to
// exactly the files that the format's own tool extracted from it (their
// paths, sizes and CRC-32s, kept beside each fixture), no more and no fewer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/archives/arc/arc_format.h"
#include "platform/archives/arj/arj_format.h"
#include "platform/archives/libarchive/libarchive_format.h"
#include "platform/archives/lzh/lzh_format.h"
#include "platform/archives/tar/tar_format.h"
#include "platform/archives/zip/zip_archive.h"
#include "platform/dos.h"
#include "testing/archive_bytes.h"
#include "testing/tree.h"
#include "testing/zip_maker.h"

namespace {

using host::archives::Format;

// What the format's reading of the archive extracts, as the listings give
// it: one line of size, CRC-32 and path (its parts joined by "/") for each
// file, sorted by path.
std::string Listing(const Format& format, host::archives::Bytes& bytes) {
  auto archive = format.Make();
  std::uint64_t budget = 1u << 30;
  if (!archive->ReadWithin(bytes, budget)) return std::string("does not read: ") + DosErrorText();
  std::vector<std::pair<std::string, std::string>> lines;
  for (std::size_t i = 0; i < archive->Members().size(); ++i) {
    const host::archives::Member& m = archive->Members()[i];
    // A name that ends in a slash is a directory's, whatever the format says.
    if (m.directory || !m.listed || m.name.empty() || m.name.back() == '/' || m.name.back() == '\\')
      continue;
    std::string data;
    if (!archive->Unpack(bytes, i, budget, [&data](const char* piece, std::size_t length) {
          data.append(piece, length);
          return true;
        }))
      return m.name + " does not unpack: " + DosErrorText();
    std::string path = m.name;
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.rfind("./", 0) == 0) path.erase(0, 2);
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08x", testing_support::Crc32(data));
    lines.emplace_back(path, std::to_string(data.size()) + " " + crc + " " + path + "\n");
  }
  std::sort(lines.begin(), lines.end());
  std::string listing;
  for (const auto& line : lines) listing += line.second;
  return listing;
}

TEST(StoredFixtures, EachReadsAsItsFormatsOwnToolExtractsIt) {
  const struct {
    const char* path;  // below platform/archives
    const Format& format;
  } fixtures[] = {
      {"zip/fixtures/DEFLATE.ZIP", host::archives::ZipFormat()},
      {"zip/fixtures/BZIP2.ZIP", host::archives::ZipFormat()},
      {"zip/fixtures/DEFLATE64.ZIP", host::archives::ZipFormat()},
      {"arj/fixtures/METHOD1.ARJ", host::archives::ArjFormat()},
      {"arj/fixtures/METHOD4.ARJ", host::archives::ArjFormat()},
      {"lzh/fixtures/LH5.LZH", host::archives::LzhFormat()},
      {"arc/fixtures/PACKED.ARC", host::archives::ArcFormat()},
      {"tar/fixtures/USTAR.TAR", host::archives::TarFormat()},
      {"tar/fixtures/PAX.TAR", host::archives::TarFormat()},
      {"libarchive/fixtures/SOLID.7Z", host::archives::SevenZipFormat()},
      {"libarchive/fixtures/MSZIP.CAB", host::archives::CabFormat()},
      {"libarchive/fixtures/GNU.TGZ", host::archives::GzipTarFormat()},
      {"libarchive/fixtures/USTAR.TXZ", host::archives::XzTarFormat()},
      {"libarchive/fixtures/NEWC.CPIO", host::archives::CpioFormat()},
  };
  for (const auto& fixture : fixtures) {
    SCOPED_TRACE(fixture.path);
    std::string path = std::string(KLARICOM_SOURCE) + "/platform/archives/" + fixture.path;
    std::string expected = testing_support::ReadBytes(path + ".listing");
    ASSERT_FALSE(expected.empty());
    testing_support::StringBytes bytes(testing_support::ReadBytes(path));
    std::string name = path.substr(path.rfind('/') + 1);
    EXPECT_TRUE(fixture.format.Recognise(bytes, name));
    EXPECT_EQ(Listing(fixture.format, bytes), expected);
  }
}

}  // namespace
