// The stored fixtures: small images that each format's real writer made
// once (make_fixtures, beside this file), read through the disk layer where
// no writer is installed. Each disk must read whole, of the size and CRC-32
// of the disk that the format's own tool converts it back to (kept beside
// each fixture).
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/disks/disk.h"
#include "platform/dos.h"
#include "testing/image_file.h"
#include "testing/tree.h"
#include "testing/zip_maker.h"

namespace {

TEST(StoredImageFixtures, EachReadsAsItsFormatsOwnToolConvertsIt) {
  for (const char* name : {"A.QCOW2", "A.VMDK", "A.VHD", "A.CHD", "A.IMD", "A.TD0", "A.CQM"}) {
    SCOPED_TRACE(name);
    std::string path = std::string(KLARICOM_SOURCE) + "/platform/disks/fixtures/" + name;
    std::string expected = testing_support::ReadBytes(path + ".listing");
    ASSERT_FALSE(expected.empty());
    auto image = testing_support::OpenImageFile(path, false);
    ASSERT_TRUE(image->Opened());
    std::unique_ptr<host::disks::Disk> disk = host::disks::OpenDisk(image, {});
    ASSERT_NE(disk, nullptr) << DosErrorText();
    std::string bytes = testing_support::DiskBytes(*disk);
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08x", testing_support::Crc32(bytes));
    EXPECT_EQ("disk " + std::to_string(bytes.size()) + " " + crc + "\n", expected);
    EXPECT_EQ(image->writes, 0);
  }
}

}  // namespace
