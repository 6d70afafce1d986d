// Fuzzes the ARJ and ARC methods. An input is one member's packed data: its
// first byte picks the archiver (0x10 set: ARC) and the method (the low four
// bits), the next three give the size the member declares (lowest first),
// the next four the CRC-32 of what it unpacks to, and the rest are the
// packed bytes.
//
// After every input: the decoder gave no more bytes than the size, and all of
// them if it took the data. The seeds (old_methods_seeds, members of archives
// Debian's arj and arc made) are unpacked first, and each must give its
// bytes, CRC-32 and all. Any other outcome aborts.
#include <dirent.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/archives/arc/unarc.h"
#include "platform/archives/arj/unarj.h"
#include "testing/archive_bytes.h"

namespace {

constexpr std::size_t Head = 8;

// Unpacks one input; false if the decoder refused it. Aborts past the size.
bool Unpack(const std::uint8_t* data, std::size_t size, std::uint32_t& crc) {
  if (size < Head) return false;
  int method = data[0] & 0x0F;
  bool arc = (data[0] & 0x10) != 0;
  std::uint64_t declared = data[1] | data[2] << 8 | data[3] << 16;
  testing_support::ViewPacked in(data + Head, size - Head);
  std::uint64_t made = 0;
  uLong sum = crc32(0, nullptr, 0);
  auto put = [&](const char* p, std::size_t n) {
    made += n;
    if (made > declared) std::abort();
    sum = crc32_z(sum, reinterpret_cast<const Bytef*>(p), n);
    return true;
  };
  std::string why;
  bool ok = arc ? host::old::UnpackArc(method, in, declared, put, why)
                : host::old::UnpackArj(method, in, declared, put, why);
  if (ok != why.empty()) std::abort();  // put never refuses here
  if (ok && made != declared) std::abort();
  crc = static_cast<std::uint32_t>(sum);
  return ok;
}

// Every real member round-trips.
void CheckSeeds() {
  std::string folder = std::string(__FILE__);
  folder = folder.substr(0, folder.rfind('/')) + "/old_methods_seeds";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::FILE* file = std::fopen((folder + "/" + entry->d_name).c_str(), "rb");
    if (file == nullptr) continue;
    std::string bytes;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
      bytes.append(buffer, got);
    std::fclose(file);
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::uint32_t crc = 0;
    if (bytes.size() < Head || !Unpack(data, bytes.size(), crc) ||
        crc !=
            (data[4] | data[5] << 8 | data[6] << 16 | static_cast<std::uint32_t>(data[7]) << 24)) {
      std::fprintf(stderr, "the real member %s does not unpack to its bytes\n", entry->d_name);
      std::abort();
    }
  }
  closedir(dir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  CheckSeeds();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0;
  Unpack(data, size, crc);
  return 0;
}
