// Fuzzes the layouts of the emulators' images (qcow2, VMDK, CHD, and a CD
// kept in a CHD read as its data track) over an image held in memory. An
// input is the image file; every file it names beside it (a backing or
// parent image, an extent) is the same input again,
// read only, so that chains and loops are walked too; and where it names a
// parent, it is opened again over itself with that link cut (a qcow2's
// backing file cleared, a VMDK's parentCID renamed), so that a chain of two
// is read and written as an overlay over its base. The disk is read from its
// start; then a few writes, at places the input's last bytes choose, go in
// where the disk says it owns the bytes. After each, the image is opened
// again from its changed file and must read as before with exactly the
// written bytes changed: a write that lands on a table, or on a cluster
// another part of the disk shares, shows as a difference elsewhere. Any
// other outcome aborts, as does a write past the file's end or into a file
// opened for reading.
//
// An input whose first byte is 0 is instead a drive of a base image and
// images made over it, healed or quarantined by a whole run (below).
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "driver/driver.h"
#include "platform/base/errors.h"
#include "platform/disks/chd.h"
#include "platform/disks/qcow2.h"
#include "platform/disks/vmdk.h"
#include "testing/fat_oracle.h"
#include "testing/fuzz_scratch.h"
#include "testing/sample.h"
#include "testing/vhd_child.h"

namespace {

using host::disks::Disk;
using host::disks::ImageFile;
using host::disks::Layout;

class MemoryImage : public ImageFile {
 public:
  MemoryImage(std::string bytes, bool writable) : bytes(std::move(bytes)), writable_(writable) {}
  std::uint64_t Size() const override { return bytes.size(); }
  bool Read(std::uint64_t position, void* out, std::size_t count) override {
    if (position > bytes.size() || count > bytes.size() - position) {
      host::SetError(ErrorDamaged, "the image ends early");
      return false;
    }
    if (count > 0) std::memcpy(out, bytes.data() + position, count);
    return true;
  }
  bool Write(std::uint64_t position, const void* in, std::size_t count) override {
    if (!writable_ || position > bytes.size() || count > bytes.size() - position) std::abort();
    if (count > 0) std::memcpy(bytes.data() + position, in, count);
    return true;
  }
  bool Flush() override { return true; }

  std::string bytes;

 private:
  bool writable_;
};

constexpr std::size_t kSpan = 1u << 20;  // of the disk read and compared

bool ReadSpan(Disk& disk, std::string& out) {
  out.assign(static_cast<std::size_t>(std::min<std::uint64_t>(disk.Size(), kSpan)), '\0');
  for (std::size_t at = 0; at < out.size();) {
    std::size_t part = std::min<std::size_t>(7000, out.size() - at);
    if (!disk.Read(at, out.data() + at, part)) return false;
    at += part;
  }
  return true;
}

// The input as a parent that names no parent of its own: qcow2's backing
// file cleared from its header, a VMDK descriptor's parentCID renamed, so
// that a chain ends below the input instead of looping back to it.
std::string WithoutParent(std::string image) {
  if (image.size() >= 20 && image.compare(0, 4, "QFI\xfb") == 0) std::memset(&image[8], 0, 12);
  for (std::size_t at = 0; (at = image.find("parentCID", at)) != std::string::npos; at += 9)
    image[at + 8] = 'X';
  return image;
}

void Exercise(const Layout& layout, const std::string& input, const std::string& parent) {
  auto beside = [&parent](const std::string&) -> std::shared_ptr<ImageFile> {
    return std::make_shared<MemoryImage>(parent, false);
  };
  auto file = std::make_shared<MemoryImage>(input, true);
  if (!layout.Recognise(*file)) return;
  std::unique_ptr<Disk> disk = layout.Open(file, beside);
  if (disk == nullptr) return;
  std::string before;
  if (!ReadSpan(*disk, before) || before.empty()) return;
  for (std::size_t k = 0; k < 3 && input.size() >= 4 * (k + 1); ++k) {
    const auto* choice =
        reinterpret_cast<const unsigned char*>(input.data() + input.size() - 4 * (k + 1));
    std::uint64_t offset = (choice[0] | (choice[1] << 8) | (choice[2] << 16)) % before.size();
    std::size_t count = std::min<std::size_t>(1 + choice[3] * 3, before.size() - offset);
    std::string why;
    std::string pattern(count, static_cast<char>(0xA5 ^ k));
    if (!disk->Owns(offset, count, why)) {
      std::string unchanged = file->bytes;
      if (why.empty() || disk->Write(offset, pattern.data(), count) || file->bytes != unchanged)
        std::abort();
      continue;
    }
    if (!disk->Write(offset, pattern.data(), count) || !disk->Flush()) std::abort();
    before.replace(offset, count, pattern);
    auto changed = std::make_shared<MemoryImage>(file->bytes, false);
    std::unique_ptr<Disk> reopened = layout.Open(changed, beside);
    std::string after;
    if (reopened == nullptr || !ReadSpan(*reopened, after) || after != before) std::abort();
  }
}

// A CD in a CHD image, read as its data track: every read of it the same
// twice (the hunks it keeps unpacked read as when first unpacked), nothing
// written, and every write refused with why.
void ExerciseCd(const std::string& input) {
  auto file = std::make_shared<MemoryImage>(input, false);
  if (!host::disks::HoldsChdCd(*file)) return;
  std::unique_ptr<Disk> track = host::disks::OpenChdCd(file);
  if (track == nullptr) return;
  std::string first, again;
  bool read = ReadSpan(*track, first);
  if (read != ReadSpan(*track, again) || (read && first != again)) std::abort();
  std::string why;
  if (track->Owns(0, 1, why) || why.empty() || track->Write(0, "x", 1)) std::abort();
  if (file->bytes != input) std::abort();
}

// Overlays on a drive, healed by a whole run. A FAT12 volume made by
// mkfs.fat and mtools (infected files of several clusters, clean ones
// listed after them) is made once into a base image of each format that
// images are made over (qcow2, VMDK, VHD), and images over each base by
// the formats' own tools (qemu-img, qemu-io; the differencing VHD from its
// format's layout, testing/vhd_child.h): one that holds nothing of its own,
// ones that hold their own copy of the root directory, of the FATs, of the
// first cluster of an infected file, of a clean file, of the volume's free
// tail, or of the whole disk, and one over the one that holds the root (the
// VHDs: none, every other run of sectors, all). An input (after its first
// byte) picks the base's format and the remedy, which of the images over it
// lie beside it on the drive, and patches bytes of any of those files; then
// a whole run heals or quarantines the drive.
//
// Every image, the base and each one over it, is read through the disk
// layer's own reading before and after the run, and every view must hold
// together afterwards: only the files the run remedied changed, each to its
// exact remedy (or with only its first bytes back); every other file reads
// as it did, through its FAT as it is now; and a view whose chains were sound
// (no cluster in two files' chains, each chain as long as its file) still
// is. A heal of the base that another image's copy of its tables would
// contradict must have been refused. Nothing may appear beside the images.
struct Overlaid {
  std::string name, bytes;
};
struct Family {
  std::vector<Overlaid> files;  // the base first
};
Family Families[3];
std::string Scratch;

void Tool(const std::string& command) {
  testing_support::RunFuzzTool("layouts_fuzz", command, "dosfstools, mtools and qemu-utils");
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The images over a base of format, each named for what it holds of its own.
void MakeFamily(Family& family, const std::string& format, const std::string& extension,
                const std::string& volume) {
  using testing_support::fat_oracle::Volume;
  std::string dir = Scratch + "/make-" + extension;
  testing_support::FreshFuzzTree(dir);
  std::string raw = testing_support::FuzzTemplate("layouts_fuzz", volume);
  Volume v;
  std::map<std::uint64_t, bool> slots;
  std::vector<testing_support::fat_oracle::FileEntry> files;
  if (!testing_support::fat_oracle::ReadBootSector(raw, 0, raw.size(), v)) std::abort();
  testing_support::fat_oracle::ReadDirectories(raw, v, slots, files);
  std::uint64_t program = 0, clean = 0, cleanEnd = 0;
  for (const auto& file : files) {
    if (raw.compare(file.slot, 11, "ONE     COM") == 0)
      program = testing_support::fat_oracle::ClusterAt(v, file.chain.at(0));
    if (raw.compare(file.slot, 11, "CLEAN   COM") == 0) {
      clean = testing_support::fat_oracle::ClusterAt(v, file.chain.front());
      cleanEnd = testing_support::fat_oracle::ClusterAt(v, file.chain.back()) + v.clusterBytes;
    }
  }
  struct Own {
    const char* name;
    std::uint64_t from, to;
  } owns[] = {{"EMPTY", 0, 0},
              {"ROOT", v.rootAt, v.dataAt},
              {"FAT", v.fatAt, v.rootAt},
              {"DATA", program, program + v.clusterBytes},
              {"FULL", 0, raw.size()},
              {"CLEAN", clean, cleanEnd},
              {"TAIL", raw.size() - 65536, raw.size()}};
  std::string base = "BASE." + extension;
  std::vector<std::string> names = {base};
  if (format == "vpc") {
    Tool("qemu-img convert -f raw -O vpc -o subformat=dynamic " + volume + " " + base);
    std::string parent = testing_support::FuzzTemplate("layouts_fuzz", base);
    for (auto [name, held] : {std::pair{"EMPTY", testing_support::Held::None},
                              std::pair{"SOME", testing_support::Held::Alternate},
                              std::pair{"FULL", testing_support::Held::All}}) {
      std::string child = testing_support::DifferencingVhd(
          parent, raw, ".\\" + base, held, parent.substr(parent.size() - 512 + 68, 16));
      names.push_back(std::string(name) + "." + extension);
      testing_support::WriteFuzzFile(names.back(), child.data(), child.size());
    }
  } else {
    // Every cluster of the base allocated, so that a heal may move data.
    Tool("qemu-img convert -S 0 -f raw -O " + format +
         (format == "qcow2" ? " -o cluster_size=512 " : " ") + volume + " " + base);
    for (const Own& own : owns) {
      std::string child = std::string(own.name) + "." + extension;
      Tool("qemu-img create -f " + format + (format == "qcow2" ? " -o cluster_size=512" : "") +
           " -b " + base + " -F " + format + " " + child);
      if (own.to > own.from) {
        std::string part = raw.substr(own.from, own.to - own.from);
        testing_support::WriteFuzzFile("part", part.data(), part.size());
        Tool("qemu-io -f " + format + " -c 'write -s part " + std::to_string(own.from) + " " +
             std::to_string(part.size()) + "' " + child);
      }
      names.push_back(child);
    }
    // One over the image that holds the root directory.
    Tool("qemu-img create -f " + format + " -b ROOT." + extension + " -F " + format + " OVER." +
         extension);
    names.push_back("OVER." + extension);
  }
  for (const std::string& name : names)
    family.files.push_back({name, testing_support::FuzzTemplate("layouts_fuzz", name)});
  if (::chdir(Scratch.c_str()) != 0) std::abort();
  testing_support::RemoveFuzzTree(dir);
}

// A file of the drive as the test holds it, only read, and not copied.
class HeldImage : public ImageFile {
 public:
  explicit HeldImage(const std::string& bytes) : bytes_(bytes) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  bool Read(std::uint64_t position, void* out, std::size_t count) override {
    if (position > bytes_.size() || count > bytes_.size() - position) {
      host::SetError(ErrorDamaged, "the image ends early");
      return false;
    }
    if (count > 0) std::memcpy(out, bytes_.data() + position, count);
    return true;
  }
  bool Write(std::uint64_t, const void*, std::size_t) override { std::abort(); }
  bool Flush() override { return true; }

 private:
  const std::string& bytes_;
};

// The disk of the image named name on the drive as the files now are,
// read whole through the disk layer; false where it does not open or read.
bool ViewOf(const std::vector<Overlaid>& drive, const std::string& name, std::string& view) {
  auto find = [&drive](const std::string& wanted) -> const Overlaid* {
    std::string last = Upper(wanted.substr(wanted.find_last_of("/\\") + 1));
    for (const Overlaid& file : drive)
      if (file.name == last) return &file;
    return nullptr;
  };
  host::disks::OpenBeside beside =
      [&find](const std::string& wanted) -> std::shared_ptr<ImageFile> {
    const Overlaid* file = find(wanted);
    if (file == nullptr) {
      host::SetError(ErrorFileNotFound, "no such image");
      return nullptr;
    }
    return std::make_shared<HeldImage>(file->bytes);
  };
  const Overlaid* file = find(name);
  auto image = std::make_shared<HeldImage>(file->bytes);
  std::unique_ptr<Disk> disk = host::disks::OpenDisk(image, beside);
  if (disk == nullptr || disk->Size() > (64u << 20)) return false;
  view.resize(static_cast<std::size_t>(disk->Size()));
  return disk->Read(0, view.data(), view.size());
}

// The bytes of the base's view that the run remedied: the directory entry
// (with its long name's entries) and the clusters, as the base's own
// directories give them, of each COM file whose entry or bytes changed.
std::vector<std::pair<std::uint64_t, std::uint64_t>> RemediedInBase(const std::string& before,
                                                                    const std::string& after) {
  namespace oracle = testing_support::fat_oracle;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  oracle::Volume v;
  if (before.size() != after.size() || !oracle::ReadBootSector(before, 0, before.size(), v))
    return ranges;
  std::map<std::uint64_t, bool> slots;
  std::vector<oracle::FileEntry> files;
  oracle::ReadDirectories(before, v, slots, files);
  for (const oracle::FileEntry& file : files) {
    if (Upper(before.substr(file.slot + 8, 3)) != "COM") continue;
    if (before.compare(file.slot, 32, after, file.slot, 32) == 0 &&
        oracle::FileBytes(before, v, file.slot) == oracle::FileBytes(after, v, file.slot))
      continue;
    std::uint64_t first = file.slot;
    for (auto named = slots.find(first);
         named != slots.begin() && (--named)->second && named->first + 32 == first;
         named = slots.find(first))
      first = named->first;
    ranges.emplace_back(first, file.slot + 32);
    for (std::uint32_t c : file.chain)
      ranges.emplace_back(oracle::ClusterAt(v, c), oracle::ClusterAt(v, c) + v.clusterBytes);
  }
  return ranges;
}

// The view after the run with the remedied file's bytes put back where the
// image reads them from the base but its own copy of the directories names
// no file there (an entry of its own that a patch broke): the remedy of the
// file the base holds is what such an image may see change.
std::string WithoutTheBasesRemedy(
    const std::string& before, std::string after,
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& remedied) {
  namespace oracle = testing_support::fat_oracle;
  oracle::Volume v;
  if (!oracle::ReadBootSector(before, 0, before.size(), v)) return after;
  std::map<std::uint64_t, bool> slots;
  std::vector<oracle::FileEntry> files;
  oracle::ReadDirectories(before, v, slots, files);
  std::set<std::uint32_t> owned;
  for (const oracle::FileEntry& file : files) owned.insert(file.chain.begin(), file.chain.end());
  for (const auto& [slot, longName] : slots)
    if (slot >= v.dataAt)
      owned.insert(static_cast<std::uint32_t>((slot - v.dataAt) / v.clusterBytes + 2));
  for (auto [from, to] : remedied) {
    for (std::uint64_t x = from; x < to && x < after.size(); ++x) {
      if (x < v.dataAt) continue;
      auto cluster = static_cast<std::uint32_t>((x - v.dataAt) / v.clusterBytes + 2);
      if (owned.count(cluster) == 0) after[x] = before[x];
    }
  }
  return after;
}

[[noreturn]] void Broken(const std::string& what, const std::string& name) {
  std::fprintf(stderr, "layouts_fuzz: %s: %s\n", name.c_str(), what.c_str());
  std::abort();
}

void Overlays(const std::uint8_t* data, std::size_t size) {
  if (size < 3 || Scratch.empty()) return;
  const Family& family = Families[(data[1] & 0x7F) % 3];
  bool quarantine = (data[1] & 0x80) != 0;
  // The base always; of the others, the first two the mask names (each
  // costs the run a walk of its own). The buffers are kept from input to
  // input, so that large images cost no fresh pages.
  static std::vector<Overlaid> drive;
  static std::vector<std::string> before;
  std::size_t count = 0;
  for (std::size_t k = 0; k < family.files.size(); ++k) {
    if (k != 0 && ((data[2] >> (k - 1) & 1) == 0 || count > 2)) continue;
    if (drive.size() <= count) drive.emplace_back();
    drive[count].name = family.files[k].name;
    drive[count++].bytes.assign(family.files[k].bytes);
  }
  drive.resize(count);
  if (before.size() < count) before.resize(count);
  // Patches: which file, a place in it (three bytes), a length, the bytes.
  for (std::size_t at = 3; at + 5 <= size;) {
    Overlaid& file = drive[data[at] % drive.size()];
    std::size_t place = (data[at + 1] | data[at + 2] << 8 | data[at + 3] << 16) % file.bytes.size();
    std::size_t length = std::min<std::size_t>(data[at + 4], size - at - 5);
    length = std::min(length, file.bytes.size() - place);
    file.bytes.replace(place, length, reinterpret_cast<const char*>(data + at + 5), length);
    at += 5 + data[at + 4];
  }
  std::string dir = Scratch + "/drive";
  testing_support::FreshFuzzTree(dir);
  std::set<std::string> names;
  std::vector<bool> opened(drive.size());
  for (std::size_t k = 0; k < drive.size(); ++k) {
    testing_support::WriteFuzzFile(drive[k].name, drive[k].bytes.data(), drive[k].bytes.size());
    names.insert(drive[k].name);
  }
  for (std::size_t k = 0; k < drive.size(); ++k)
    opened[k] = ViewOf(drive, drive[k].name, before[k]);
  std::string map = "D=" + dir;
  char program[] = "klaricom", jobs[] = "--jobs", one[] = "1", option[] = "--drive";
  char heal[] = "/H", rename[] = "/Q", letter[] = "D:";
  char* words[] = {program, jobs,   one, option, map.data(), quarantine ? rename : heal,
                   letter,  nullptr};
  int status = RunKlaricom(7, words);
  if (status < 0 || status > 2) std::abort();
  if (::chdir(Scratch.c_str()) != 0) std::abort();
  testing_support::CheckNothingBeside("layouts_fuzz", dir, names);
  for (Overlaid& file : drive) {
    if (!testing_support::ReadFuzzFile(dir + "/" + file.name, file.bytes)) std::abort();
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> remedied;
  for (std::size_t k = 0; k < drive.size(); ++k) {
    if (!opened[k]) continue;
    static std::string after;
    if (!ViewOf(drive, drive[k].name, after))
      Broken("the image no longer reads after the run", drive[k].name);
    if (after.size() != before[k].size())
      Broken("the image's disk changed its size", drive[k].name);
    if (k == 0) remedied = RemediedInBase(before[0], after);
    if (after == before[k]) continue;
    std::string seen = k == 0 ? after : WithoutTheBasesRemedy(before[k], after, remedied);
    std::string problem = testing_support::fat_oracle::CheckVolume(before[k], seen, 0, seen.size(),
                                                                   {{0, seen.size()}});
    if (problem.empty() && testing_support::fat_oracle::CheckChains(before[k]).empty())
      problem = testing_support::fat_oracle::CheckChains(after);
    if (!problem.empty()) Broken(problem, drive[k].name);
  }
}

}  // namespace

// The run's set-up, once: the scratch directory, and the base images with
// the images over them.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Scratch = testing_support::MakeFuzzScratch();
  std::string volume = Scratch + "/volume.img", sample = Scratch + "/sample";
  Tool("mkfs.fat -s 1 -r 112 -C " + volume + " 160");
  std::string i = " -i " + volume + " ";
  auto put = [&](const std::string& bytes, const std::string& name) {
    testing_support::WriteFuzzFile(sample, bytes.data(), bytes.size());
    Tool("mcopy" + i + sample + " ::" + name);
  };
  put(testing_support::InfectedCopy(testing_support::ProgramBytes(3100, 71)), "ONE.COM");
  put(testing_support::ProgramBytes(4700, 72), "CLEAN.COM");
  // A grain of a VMDK on, so that one holding its first grain holds only
  // a part of the volume.
  put(std::string(65536, 'f'), "FILL.DAT");
  Tool("mmd" + i + "::GAMES");
  put(testing_support::InfectedCopy(testing_support::ProgramBytes(2000, 73)), "GAMES/TWO.COM");
  put(std::string(3000, 't'), "GAMES/READ.ME");
  MakeFamily(Families[0], "qcow2", "QCOW2", volume);
  MakeFamily(Families[1], "vmdk", "VMDK", volume);
  MakeFamily(Families[2], "vpc", "VHD", volume);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && data[0] == 0x00) {
    Overlays(data, size);
    return 0;
  }
  std::string input(reinterpret_cast<const char*>(data), size);
  // Every file named beside the input is the input again; and where the
  // input names a parent, again with a parent that names none.
  std::string parent = WithoutParent(input);
  for (const Layout* layout :
       {&host::disks::Qcow2Layout(), &host::disks::VmdkLayout(), &host::disks::ChdLayout()}) {
    Exercise(*layout, input, input);
    if (parent != input) Exercise(*layout, input, parent);
  }
  ExerciseCd(input);
  return 0;
}
