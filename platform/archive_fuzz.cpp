// Fuzzes the kinds that live in a file of a drive: the ZIP records, each
// method's unpacking, the rewrite of a remedy, and the CD image reader. An
// input is an archive; a first byte of 0xFF makes the rest the packed data of
// one member instead, unpacked by each of the old methods in turn (its second
// byte picks the flags and factor); a first byte of 0xFE makes the rest
// patches (two bytes of place, one of value) to a CD image that genisoimage
// made once, from its volume descriptors on; a first byte of 0xFD makes the
// rest a disk image (partition tables, VHD), walked as a file of the drive
// and again as the member of an archive.
//
// An archive is read and every member unpacked in memory, then put on a
// drive and healed by a whole run. After every input: the run left nothing
// beside the archive, and the archive, if it changed, still reads as one.
// Any other outcome aborts.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/driver.h"
#include "platform/pkzip1.h"
#include "platform/zip_format.h"
#include "testing/fuzz_scratch.h"

namespace {

std::string Scratch;

class MemoryBytes : public host::zip::Bytes {
 public:
  MemoryBytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  bool ReadAt(std::uint64_t position, void* into, std::size_t count) override {
    if (position > size_ || count > size_ - position) return false;
    std::memcpy(into, data_ + position, count);
    return true;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

class MemoryPacked : public host::zip::Packed {
 public:
  MemoryPacked(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  int Next() override { return at_ < size_ ? data_[at_++] : -1; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

void OldMethods(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return;
  std::uint8_t choice = data[1];
  std::uint64_t length = 1 + (static_cast<std::uint64_t>(choice) << 6);
  auto put = [](const char*, std::size_t) { return true; };
  std::string why;
  MemoryPacked shrunk(data + 2, size - 2);
  host::zip::Unshrink(shrunk, length, put, why);
  MemoryPacked reduced(data + 2, size - 2);
  host::zip::Unreduce(reduced, length, 1 + (choice & 3), put, why);
  MemoryPacked imploded(data + 2, size - 2);
  host::zip::Explode(imploded, length, static_cast<std::uint16_t>(choice & 6), put, why);
}

// The CD image that patches apply to, made at the first input.
std::string CdTemplate;

void MakeCdTemplate() {
  std::string source = Scratch + "/cd";
  std::string image = Scratch + "/template.iso";
  std::string program(3000, 'p');
  ::mkdir(source.c_str(), 0755);
  ::mkdir((source + "/GAMES").c_str(), 0755);
  ::mkdir((source + "/GAMES/DEEP").c_str(), 0755);
  testing_support::WriteFuzzFile(source + "/GAMES/PLAY.COM", program.data(), program.size());
  testing_support::WriteFuzzFile(source + "/GAMES/DEEP/MORE.COM", program.data(), program.size());
  if (std::system(("genisoimage -quiet -o " + image + " " + source + " 2>/dev/null").c_str()) != 0)
    return;
  FILE* file = std::fopen(image.c_str(), "rb");
  if (file == nullptr) return;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
    CdTemplate.append(buffer, got);
  std::fclose(file);
}

// A stored archive of one member, written here from the format's records.
std::string ZipHolding(const std::string& name, const std::string& data) {
  auto put16 = [](std::string& out, unsigned v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
  };
  auto put32 = [&](std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
  };
  std::uint32_t crc = 0xFFFFFFFF;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  crc = ~crc;
  std::string common;
  put16(common, 10);
  put16(common, 0);
  put16(common, 0);
  put16(common, 0);
  put16(common, 0x21);
  put32(common, crc);
  put32(common, static_cast<std::uint32_t>(data.size()));
  put32(common, static_cast<std::uint32_t>(data.size()));
  put16(common, static_cast<unsigned>(name.size()));
  put16(common, 0);
  std::string out;
  put32(out, 0x04034b50);
  out += common + name + data;
  std::string central;
  put32(central, 0x02014b50);
  put16(central, 20);
  central += common;
  put16(central, 0);
  put16(central, 0);
  put16(central, 0);
  put32(central, 0);
  put32(central, 0);
  central += name;
  std::uint32_t at = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, 1);
  put16(out, 1);
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, at);
  put16(out, 0);
  return out;
}

void RunOver(const std::string& archive, const char* name = "A.ZIP") {
  std::string drive = Scratch + "/drive";
  ::mkdir(drive.c_str(), 0755);
  std::string path = drive + "/" + name;
  testing_support::WriteFuzzFile(path, archive.data(), archive.size());
  std::string map = "D=" + drive;
  std::string limit = "64";
  char* words[] = {const_cast<char*>("klaricom"),
                   const_cast<char*>("--unpack-limit"),
                   limit.data(),
                   const_cast<char*>("--drive"),
                   map.data(),
                   const_cast<char*>("D:"),
                   nullptr};
  RunKlaricom(6, words);
  // Nothing beside the archive: a rewrite that failed left no new file.
  DIR* dir = ::opendir(drive.c_str());
  if (dir == nullptr) std::abort();
  while (const dirent* entry = ::readdir(dir)) {
    std::string there = entry->d_name;
    if (there != "." && there != ".." && there != name) std::abort();
  }
  ::closedir(dir);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) std::abort();
  std::string after(static_cast<std::size_t>(st.st_size), '\0');
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr || std::fread(after.data(), 1, after.size(), file) != after.size())
    std::abort();
  std::fclose(file);
  // A CD is never written, and a disk image never grows.
  if (std::string(name) == "CD.ISO" && after != archive) std::abort();
  if (std::string(name) == "DISK.IMG") {
    if (after.size() != archive.size()) std::abort();
    ::unlink(path.c_str());
    return;
  }
  if (after != archive) {
    MemoryBytes bytes(reinterpret_cast<const std::uint8_t*>(after.data()), after.size());
    host::zip::Archive reread;
    if (!host::zip::ReadArchive(bytes, reread)) std::abort();
  }
  ::unlink(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (Scratch.empty()) Scratch = testing_support::MakeFuzzScratch();
  if (size > 0 && data[0] == 0xFF) {
    OldMethods(data, size);
    return 0;
  }
  if (size > 0 && data[0] == 0xFD) {
    std::string disk(reinterpret_cast<const char*>(data + 1), size - 1);
    RunOver(disk, "DISK.IMG");
    RunOver(ZipHolding("IN.IMG", disk));
    return 0;
  }
  if (size > 0 && data[0] == 0xFE) {
    static bool made = (MakeCdTemplate(), true);
    (void)made;
    if (CdTemplate.size() <= 32768) return 0;
    std::string image = CdTemplate;
    for (std::size_t i = 1; i + 3 <= size; i += 3) {
      std::size_t at = 32768 + ((data[i] << 8) | data[i + 1]) % (image.size() - 32768);
      image[at] = static_cast<char>(data[i + 2]);
    }
    RunOver(image, "CD.ISO");
    return 0;
  }
  MemoryBytes bytes(data, size);
  host::zip::Archive archive;
  if (host::zip::ReadArchive(bytes, archive)) {
    std::uint64_t budget = 64u << 20;
    for (const host::zip::Member& member : archive.members)
      host::zip::Unpack(bytes, member, budget, [](const char*, std::size_t) { return true; });
  }
  RunOver(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
