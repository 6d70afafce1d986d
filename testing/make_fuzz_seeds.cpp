// Makes the seeds that put an infected file on every write path of the disk
// image and archive fuzz targets: Zip64 and data-descriptor archives made by
// Info-ZIP, an archive made by 7-Zip, a FAT floppy holding an archive, a CD
// image, GPT and extended-partition disks, fixed and dynamic VHDs. The
// infected files are harmless synthetic samples (testing/sample.h); the
// containers are made by the real tools (mkfs.fat, mtools, sfdisk, sgdisk,
// qemu-img, genisoimage, zip, 7z), small, so that a fuzzer gets through them
// fast.
//
//   make_fuzz_seeds SOURCE   writes into SOURCE/platform/fat/fuzz_seeds,
//                            SOURCE/platform/archives/fuzz_seeds,
//                            SOURCE/platform/disks/fuzz_seeds and
//                            SOURCE/platform/iso/fuzz_seeds
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/cab_maker.h"
#include "testing/rar_maker.h"
#include "testing/raw_sectors.h"
#include "testing/sample.h"
#include "testing/zip_maker.h"

namespace {

std::string Work;

void Sh(const std::string& command) {
  std::string line = "cd " + Work + " && MTOOLS_SKIP_CHECK=1 " + command + " >/dev/null 2>&1";
  if (std::system(line.c_str()) != 0) {
    std::fprintf(stderr, "make_fuzz_seeds: failed: %s\n", command.c_str());
    std::exit(1);
  }
}

void Put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// An infected program of the given length before infection, in the work
// directory under name.
void Infected(const std::string& name, std::size_t length, std::uint32_t seed) {
  Put(Work + "/" + name,
      testing_support::InfectedCopy(testing_support::ProgramBytes(length, seed)));
}

// An archive of an infected COM file and a text, by our own writer (stored
// and deflated), to put on the volumes and the CD.
void SmallZip(const std::string& name) {
  using testing_support::ZipMember;
  std::vector<ZipMember> members(3);
  members[0].name = "GAMES/PLAY.COM";
  members[0].data = testing_support::InfectedCopy(testing_support::ProgramBytes(400, 11));
  members[0].method = 8;
  members[1].name = "READ.ME";
  members[1].data = "read me";
  members[2].name = "RUN.COM";
  members[2].data = testing_support::InfectedCopy(testing_support::ProgramBytes(30, 12));
  Put(Work + "/" + name, testing_support::MakeZip(members));
}

// A FAT volume of kib KiB in file name holding an infected file in its root,
// one under a long name in a directory, and the small archive; or, lean, the
// archive alone (a run over an image inside an archive writes the archive
// anew at every flush of the image, so few remedies keep it fast).
void Volume(const std::string& name, int kib, std::uint32_t seed, bool lean = false) {
  Sh("rm -f " + name + " && mkfs.fat -i 1701abcd -C " + name + " " + std::to_string(kib));
  if (lean) {
    SmallZip("v.zip");
    Sh("mcopy -i " + name + " v.zip ::GAMES.ZIP");
    return;
  }
  Infected("v1", 600, seed);
  Infected("v2", 100, seed + 1);
  SmallZip("v.zip");
  Sh("mcopy -i " + name + " v1 ::ONE.COM && mmd -i " + name + " ::GAMES && mcopy -i " + name +
     " v2 '::GAMES/Long Name.com' && mcopy -i " + name + " v.zip ::GAMES.ZIP");
}

// Lays the volume file at sector start (of 512 bytes) of the disk.
void Place(const std::string& volume, const std::string& disk, int start) {
  Sh("dd if=" + volume + " of=" + disk + " bs=512 seek=" + std::to_string(start) + " conv=notrunc");
}

// A disk of 256 KiB: an MBR with a FAT partition 1, and an extended
// partition whose logical drives 5 and 6 hold FAT volumes too.
void ExtendedDisk(const std::string& disk) {
  Sh("rm -f " + disk + " && truncate -s 256K " + disk);
  Sh("printf 'start=64,size=128,type=6\\nstart=192,size=320,type=5\\n"
     "start=224,size=128,type=6\\nstart=384,size=128,type=6\\n' | sfdisk -q " +
     disk);
  Volume("p1", 64, 1);
  Volume("p5", 64, 5);
  Volume("p6", 64, 6);
  Place("p1", disk, 64);
  Place("p5", disk, 224);
  Place("p6", disk, 384);
}

// A GPT disk of 192 KiB: basic data partitions 1 and 2, each a FAT volume.
void GptDisk(const std::string& disk) {
  Sh("rm -f " + disk + " && truncate -s 192K " + disk);
  Sh("sgdisk -a 8 -n 1:40:167 -t 1:0700 -n 2:168:295 -t 2:0700 " + disk);
  Volume("g1", 64, 21);
  Volume("g2", 64, 22);
  Place("g1", disk, 40);
  Place("g2", disk, 168);
}

// An MBR disk of 128 KiB with one FAT partition, for the VHDs.
void PlainDisk(const std::string& disk) {
  Sh("rm -f " + disk + " && truncate -s 128K " + disk);
  Sh("printf 'start=64,size=128,type=6\\n' | sfdisk -q " + disk);
  Volume("m1", 64, 31);
  Place("m1", disk, 64);
}

void PutBig(std::string& out, std::size_t at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<char>(value >> (8 * (bytes - 1 - i)));
}

// The one's complement of the sum of a record's bytes, its checksum field
// (4 bytes at field) counted as zero.
void Checksum(std::string& record, std::size_t field) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < record.size(); ++i) {
    if (i < field || i >= field + 4) sum += static_cast<unsigned char>(record[i]);
  }
  PutBig(record, field, ~sum, 4);
}

// A dynamic VHD of the disk, written from the format's description with
// blocks of 16 KiB (qemu-img writes 2 MiB blocks, too big for a seed), only
// the blocks that hold anything allocated. qemu-img reads it back below.
std::string DynamicVhd(const std::string& disk) {
  constexpr std::size_t Block = 16384;
  std::size_t blocks = (disk.size() + Block - 1) / Block;
  std::string footer(512, '\0');
  footer.replace(0, 8, "conectix");
  PutBig(footer, 8, 2, 4);            // features: reserved bit
  PutBig(footer, 12, 0x00010000, 4);  // version
  PutBig(footer, 16, 512, 8);         // the dynamic header
  footer.replace(28, 4, "klar");
  footer.replace(36, 4, "Wi2k");
  PutBig(footer, 40, disk.size(), 8);
  PutBig(footer, 48, disk.size(), 8);
  // A geometry of exactly the disk's size (4 heads, 4 sectors a track),
  // which readers that go by the geometry (qemu-img) take as its size.
  PutBig(footer, 56, (disk.size() / 512 / 16) << 16 | 4 << 8 | 4, 4);
  PutBig(footer, 60, 3, 4);  // dynamic
  for (int i = 0; i < 16; ++i) footer[68 + i] = static_cast<char>(0x17 + i);
  Checksum(footer, 64);
  std::size_t tableAt = 1536, tableBytes = (blocks * 4 + 511) / 512 * 512;
  std::string header(1024, '\0');
  header.replace(0, 8, "cxsparse");
  PutBig(header, 8, ~0ull, 8);
  PutBig(header, 16, tableAt, 8);
  PutBig(header, 24, 0x00010000, 4);
  PutBig(header, 28, blocks, 4);
  PutBig(header, 32, Block, 4);
  Checksum(header, 36);
  std::string table(tableBytes, '\xFF');
  std::string data;
  std::size_t next = tableAt + tableBytes;
  for (std::size_t b = 0; b < blocks; ++b) {
    std::string bytes = disk.substr(b * Block, Block);
    bytes.resize(Block, '\0');
    if (bytes.find_first_not_of('\0') == std::string::npos) continue;
    PutBig(table, b * 4, (next + data.size()) / 512, 4);
    data += std::string(512, '\xFF') + bytes;  // every sector present
  }
  return footer + header + table + data + footer;
}

// TAR members that are no plain file, made by GNU tar in 512-byte records:
// a sparse infected program (GNU's own form and pax's), and an infected
// program with a hard link and a symbolic link to it.
void TarSeeds(const std::string& archives) {
  Sh("rm -rf T && mkdir -p T");
  // A hole of 8 KiB in the program's middle, made by seeking past it.
  std::string infected = testing_support::InfectedCopy(testing_support::ProgramBytes(900, 71) +
                                                       std::string(8192, '\0') +
                                                       testing_support::ProgramBytes(900, 72));
  Put(Work + "/T/part1", infected.substr(0, 900));
  Put(Work + "/T/part2", infected.substr(900 + 8192));
  Sh("cp T/part1 T/SPARSE.COM && dd status=none if=T/part2 of=T/SPARSE.COM bs=1 seek=9092 && "
     "rm T/part1 T/part2 && touch -d 1994-05-06T07:08:10 T/SPARSE.COM");
  Sh("tar -b 1 --sparse --format=gnu -cf gnu-sparse.tar -C T SPARSE.COM");
  Sh("tar -b 1 --sparse --format=pax -cf pax-sparse.tar -C T SPARSE.COM");
  Sh("rm -rf T && mkdir -p T");
  Infected("T/GAME.COM", 700, 73);
  Sh("ln T/GAME.COM T/HARD.COM && ln -s GAME.COM T/SOFT.COM && "
     "touch -h -d 1994-05-06T07:08:10 T/* && tar -b 1 --format=gnu -cf links.tar -C T GAME.COM "
     "HARD.COM SOFT.COM");
  for (const char* tar : {"gnu-sparse.tar", "pax-sparse.tar", "links.tar"})
    Put(archives + tar, Get(Work + "/" + tar));
  // RAR, which no Debian tool writes: the tests' own writer, from the
  // format's description.
  std::string game = testing_support::InfectedCopy(testing_support::ProgramBytes(700, 74));
  Put(archives + "rar4.rar", testing_support::Rar4("GAME.COM", game));
  Put(archives + "rar5.rar", testing_support::Rar5("GAME.COM", game));
  // Sets of volumes as the archive target reads them (0xFC, the count less
  // one, each volume's length, then the volumes): RAR 4 and RAR 5 sets and
  // a cabinet set, a member running on from one volume into the next.
  auto set = [](const std::vector<std::string>& volumes) {
    std::string seed{'\xFC', static_cast<char>(volumes.size() - 1)};
    for (const std::string& volume : volumes)
      for (int shift = 0; shift < 32; shift += 8)
        seed += static_cast<char>((volume.size() >> shift) & 0xFF);
    for (const std::string& volume : volumes) seed += volume;
    return seed;
  };
  std::string span = testing_support::InfectedCopy(testing_support::ProgramBytes(3000, 75));
  for (bool five : {false, true})
    Put(archives + (five ? "set-rar5.bin" : "set-rar4.bin"),
        set(testing_support::RarVolumes(five, {{"GAME.COM", game}, {"SPAN.COM", span}}, 2000,
                                        five)));
  Put(archives + "set-cab.bin",
      set(testing_support::CabSet({{"GAME.COM", game}, {"SPAN.COM", span}}, {"C0.CAB", "C1.CAB"},
                                  2000)));
}

std::uint64_t GetBig(const std::string& in, std::size_t at, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | static_cast<unsigned char>(in[at + i]);
  return value;
}

// The layouts target's chains and shared clusters, made by qemu-img and
// qemu-io in clusters of 512 bytes: a qcow2 over a raw backing file; one
// whose every cluster a snapshot shares, as qemu-img left it and with the
// snapshot's count cleared, so that its refcounts of 2 refuse each write;
// one whose first L2 table maps every cluster to the first one's place; and
// a VMDK over its parent by CID. The target writes where an image's last 12
// bytes say (three of 4, from the end: the offset's three bytes, lowest
// first, and a length): in the VMDK they lie in its one grain, written there
// by qemu-io, and choose a grain of its own and two of its parent's.
void LayoutSeeds(const std::string& layouts) {
  Sh("rm -f base.raw raw.qcow2 shared.qcow2 twice.qcow2 parent.vmdk child.vmdk && truncate -s 16K "
     "base.raw");
  Sh("qemu-img create -q -f qcow2 -o cluster_size=512 -F raw -b base.raw raw.qcow2 16K && "
     "qemu-io -c 'write -P 0x41 4096 2048' raw.qcow2");
  Sh("qemu-img create -q -f qcow2 -o cluster_size=512 shared.qcow2 16K && "
     "qemu-io -c 'write -P 0x42 0 16K' shared.qcow2 && qemu-img snapshot -c kept shared.qcow2");
  Put(layouts + "qcow2-raw-backing", Get(Work + "/raw.qcow2"));
  std::string shared = Get(Work + "/shared.qcow2");
  Put(layouts + "qcow2-snapshot-shared", shared);
  PutBig(shared, 60, 0, 4);  // the header's count of snapshots
  Put(layouts + "qcow2-refcount-two", shared);
  Sh("qemu-img create -q -f qcow2 -o cluster_size=512 twice.qcow2 16K && "
     "qemu-io -c 'write -P 0x44 0 16K' twice.qcow2");
  std::string twice = Get(Work + "/twice.qcow2");
  std::uint64_t l2 =
      GetBig(twice, static_cast<std::size_t>(GetBig(twice, 40, 8)), 8) & 0x00FFFFFFFFFFFE00ull;
  for (std::size_t entry = 1; entry < 32; ++entry)
    twice.replace(static_cast<std::size_t>(l2 + 8 * entry), 8, twice, static_cast<std::size_t>(l2),
                  8);
  Put(layouts + "qcow2-cluster-twice", twice);
  Put(Work + "/choice", std::string("\x00\x00\x03\x01\x00\x01\x00\x01\x00\x00\x02\x01", 12));
  Sh("qemu-img create -q -f vmdk parent.vmdk 256K && "
     "qemu-img create -q -f vmdk -F vmdk -b parent.vmdk child.vmdk && "
     "qemu-io -c 'write -P 0x43 0 4096' -c 'write -s choice 65524 12' child.vmdk");
  std::string child = Get(Work + "/child.vmdk");
  Put(layouts + "vmdk-parent-cid-differs", child);
  // The fuzz target serves the input itself as its parent: with the child's
  // own CID as its parentCID, the parent's CID matches.
  std::size_t cid = child.find("\nCID="), parent = child.find("parentCID=");
  if (cid == std::string::npos || parent == std::string::npos) {
    std::fprintf(stderr, "make_fuzz_seeds: the VMDK has no CID\n");
    std::exit(1);
  }
  child.replace(parent + 10, 8, child.substr(cid + 5, 8));
  Put(layouts + "vmdk-parent-by-cid", child);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_seeds SOURCE\n");
    return 2;
  }
  std::string source = argv[1];
  std::string volumes = source + "/platform/fat/fuzz_seeds/";
  std::string archives = source + "/platform/archives/fuzz_seeds/";
  char pattern[] = "/tmp/klaricom-seeds-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  Work = pattern;

  // The volume target's raw disks: a first byte with its top bit set (and
  // 4 to quarantine), then the partition's number (0 is partition 1, 0x80
  // partition 5, 1 partition 2).
  auto raw = [&](const std::string& name, int mode, int part, const std::string& disk) {
    Put(volumes + name,
        std::string{static_cast<char>(mode), static_cast<char>(part)} + Get(Work + "/" + disk));
  };
  ExtendedDisk("ext.img");
  raw("raw-extended-heal", 0x80, 0x80, "ext.img");
  raw("raw-extended-logical-quarantine", 0x84, 0x80, "ext.img");
  raw("raw-extended-primary-heal", 0x80, 0, "ext.img");
  GptDisk("gpt.img");
  raw("raw-gpt-heal", 0x80, 0, "gpt.img");
  raw("raw-gpt-quarantine", 0x84, 1, "gpt.img");
  PlainDisk("plain.img");
  Put(Work + "/dynamic.vhd", DynamicVhd(Get(Work + "/plain.img")));
  Sh("qemu-img convert -f vpc -O raw dynamic.vhd back.img && cmp back.img plain.img");
  Sh("qemu-img convert -f raw -O vpc -o subformat=fixed,force_size=on plain.img fixed.vhd");
  raw("raw-vhd-dynamic-heal", 0x80, 0, "dynamic.vhd");
  raw("raw-vhd-dynamic-quarantine", 0x84, 0, "dynamic.vhd");
  raw("raw-vhd-fixed-heal", 0x80, 0, "fixed.vhd");
  raw("raw-mbr-archive-heal", 0x80, 0, "plain.img");

  // The archive target: an archive as it stands, or 0xFD and a disk image.
  Sh("mkdir -p D && rm -f *.zip");
  Infected("D/A.COM", 900, 41);
  Infected("D/B.COM", 2, 42);
  Put(Work + "/D/READ.ME", "read me\n");
  Sh("touch -d 1994-05-06T07:08:10 D/* && zip -q -X -fz -0 zip64-stored.zip D/A.COM D/READ.ME "
     "D/B.COM");
  Sh("zip -q -X -fz zip64-deflated.zip D/A.COM D/READ.ME D/B.COM");
  // Written to a pipe, zip cannot go back: every member gets a data descriptor.
  Sh("zip -q -X - D/A.COM D/READ.ME D/B.COM | dd status=none of=descriptor-deflated.zip");
  Sh("zip -q -X -0 - D/A.COM D/READ.ME | dd status=none of=descriptor-stored.zip");
  Sh("7z a -tzip -bd 7z.zip D/A.COM D/READ.ME");
  // The newer methods, as 7-Zip writes them.
  for (const char* method : {"Deflate64", "LZMA", "XZ"})
    Sh(std::string("7z a -tzip -bd -mm=") + method + " 7z-" + method + ".zip D/A.COM D/READ.ME");
  // Zstandard members (method 93), which no Debian archiver writes into a
  // ZIP: packed by zstd, in one frame, and in two behind a skippable frame.
  Infected("Z.COM", 1500, 43);
  Sh("zstd -q -f -19 -o z1.zst Z.COM && head -c 700 Z.COM > za && tail -c +701 Z.COM > zb && "
     "zstd -q -f -o za.zst za && zstd -q -f -o zb.zst zb && "
     "printf '\\120\\052\\115\\030\\004\\000\\000\\000skip' > zs && cat zs za.zst zb.zst | dd "
     "status=none of=z2.zst");
  for (const char* frames : {"z1", "z2"}) {
    testing_support::ZipMember zstd;
    zstd.name = "Z.COM";
    zstd.data = Get(Work + "/Z.COM");
    zstd.method = 93;
    zstd.packed = Get(Work + "/" + frames + ".zst");
    Put(archives + (frames == std::string("z1") ? "zstd.zip" : "zstd-frames.zip"),
        testing_support::MakeZip({zstd, {"READ.ME", "read me\n"}}));
  }
  for (const char* zip :
       {"zip64-stored.zip", "zip64-deflated.zip", "descriptor-deflated.zip",
        "descriptor-stored.zip", "7z.zip", "7z-Deflate64.zip", "7z-LZMA.zip", "7z-XZ.zip"})
    Put(archives + zip, Get(Work + "/" + zip));
  // A cabinet behind a DOS program of two pages, as a self-extractor.
  Sh("rm -f sfx.cab && gcab -c sfx.cab D/A.COM D/READ.ME");
  std::string stub = std::string("MZ\0\0\2\0", 6);
  stub.resize(1024, '\x90');
  Put(archives + "cab-sfx.exe", stub + Get(Work + "/sfx.cab"));
  Sh("zip -q -X outer.zip zip64-deflated.zip descriptor-stored.zip");
  Put(archives + "nested-writers.zip", Get(Work + "/outer.zip"));

  Volume("floppy.img", 64, 51, true);
  Put(archives + "disk-fat-archive", "\xFD" + Get(Work + "/floppy.img"));
  Sh("mkdir -p cd/GAMES && rm -f cd.iso");
  Infected("cd/GAMES/PLAY.COM", 500, 61);
  SmallZip("cd/GAMES.ZIP");
  Sh("genisoimage -quiet -no-pad -o cd.iso cd");
  Put(archives + "disk-cd", "\xFD" + Get(Work + "/cd.iso"));

  TarSeeds(archives);
  LayoutSeeds(source + "/platform/disks/fuzz_seeds/");

  // The CD target: ISO images, with and without Joliet and Rock Ridge, and
  // one as raw sectors in each mode and as Nero's image.
  std::string cds = source + "/platform/iso/fuzz_seeds/";
  Sh("mkdir -p cd/GAMES/DEEP && rm -f plain.iso joliet.iso");
  Infected("cd/GAMES/DEEP/MORE.COM", 300, 62);
  Put(Work + "/cd/A LONG NAME.TXT", "named by Joliet alone\n");
  Sh("genisoimage -quiet -no-pad -o plain.iso cd");
  Sh("genisoimage -quiet -no-pad -J -R -o joliet.iso cd");
  std::string plain = Get(Work + "/plain.iso");
  Put(cds + "iso-plain", plain);
  Put(cds + "iso-joliet-rock-ridge", Get(Work + "/joliet.iso"));
  Put(cds + "bin-mode1", testing_support::RawSectors(plain, 1));
  Put(cds + "mdf-mode2", testing_support::RawSectors(plain, 2));
  Sh("rm -rf " + Work);
  return 0;
}
