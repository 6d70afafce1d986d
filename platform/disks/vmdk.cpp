// VMware's VMDK image. A sparse extent ("KDMV") maps each grain of its disk
// through a grain directory of grain tables to sectors of its file (or to
// none); a streamOptimized one holds its grains deflated, each behind a
// marker. A descriptor (text) lists the extents that make the disk, in this
// file or beside it, and names the parent image by its CID. Every table is
// checked when the disk is opened; a write goes only into an uncompressed
// grain of the image's own file.
#include "platform/disks/vmdk.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "platform/base/errors.h"
#include "platform/base/little_endian.h"
#include "platform/disks/image_tables.h"
#include "platform/disks/piecewise.h"
#include "platform/dos.h"

namespace host::disks {
namespace {

// Makes one disk out of the runs a VMDK descriptor lists. OpenChained has VmdkDisk::Load fetch the
// descriptor text, from the file itself or from inside a sparse extent, and Describe lays the
// extents end to end and opens a parent through OpenChained again. Afterwards At cuts each request
// at extent and grain borders. ReadPiece takes a piece from a flat file, from zeros or from a
// SparseExtent, which turns to the parent for grains it lacks; WritePiece depends on OwnsPiece
// having accepted the place first. Any failure while loading gives no disk at all.
constexpr std::uint32_t kNewlineTest = 1, kRedundantTables = 2, kZeroGrains = 4,
                        kCompressedGrains = 1u << 16, kMarkers = 1u << 17;
// In the header's directory field this value says that the directory's place is to be found in the
// footer.
constexpr std::uint64_t kTablesAtEnd = ~0ull;
constexpr std::uint64_t kLargestGrain = 16u << 20;
// Bounds the memory that the tables of one extent can ask for: 4 Mi entries of 4 bytes are 16 MiB,
// with as much again for the redundant copies.
constexpr std::uint64_t kMostEntries = 4u << 20;  // grain table entries: 256 GiB of 64 KiB grains
constexpr std::size_t kLargestDescriptor = 1u << 20;
// Stands both for a parentCID that names no parent and for a CID not yet read.
constexpr std::uint32_t kNoParent = 0xFFFFFFFF;

// Declared ahead because Describe opens a parent image with it, and it in turn builds the disk
// that Describe belongs to.
std::unique_ptr<Disk> OpenChained(std::shared_ptr<ImageFile> image, const OpenBeside& beside,
                                  const Parents& parents);

// The grains of one sparse extent file.
class SparseExtent {
 public:
  // Reads and checks the header and every grain table.
  bool Load(std::shared_ptr<ImageFile> file, std::string& descriptor);

  std::uint64_t Capacity() const { return capacity_; }  // bytes
  bool Compressed() const { return compressed_; }
  // The bytes of the extent at offset, count of them within one grain;
  // absent grains through below (null: zeros).
  bool Read(std::uint64_t offset, unsigned char* out, std::size_t count, Disk* below,
            std::uint64_t belowAt);
  // Where the grain holding offset lies in the file: 0 for none, 1 for a
  // grain of zeros.
  std::uint64_t GrainOf(std::uint64_t offset) const { return grains_[offset / grainBytes_]; }
  std::uint64_t GrainBytes() const { return grainBytes_; }
  // The caller must know that the grain is held and uncompressed, and that count stays within it.
  // For an absent grain GrainOf gives 0, and the sum would land in the file's first bytes, over
  // the header.
  bool Write(std::uint64_t offset, const unsigned char* in, std::size_t count) {
    return file_->Write(GrainOf(offset) * 512 + offset % grainBytes_, in, count);
  }
  bool Flush() { return file_->Flush(); }
  bool Unclean() const { return unclean_; }

 private:
  bool ReadHeader(unsigned char* header);
  bool ReadTables(std::uint64_t directoryAt, std::vector<std::uint32_t>& entries);
  bool Inflate(std::uint64_t grain, std::uint64_t index);

  std::shared_ptr<ImageFile> file_;
  std::uint64_t fileSize_ = 0;
  std::uint64_t capacity_ = 0;
  std::uint64_t grainBytes_ = 0;
  // Entries in one grain table, from the header.
  std::uint32_t perTable_ = 0;
  // Number of grain tables, which is also the number of entries in the grain directory.
  std::uint64_t tables_ = 0;
  bool compressed_ = false;
  bool unclean_ = false;
  // The ranges of the header, descriptor, directories and tables. Load adds them all, seals the
  // set once, and then tests each grain against it.
  Metadata metadata_;
  // File sectors by grain index, so offset / grainBytes_ finds an entry without going through the
  // directory again. Its length is the grain count rounded up from capacity_, so an offset must
  // lie below capacity_.
  std::vector<std::uint32_t> grains_;  // per grain of the extent
  // The grain whose bytes inflated_ holds, or ~0 for none. Small reads in a row from one
  // compressed grain unpack it once.
  std::uint64_t inflatedIndex_ = ~0ull;
  std::vector<unsigned char> inflated_;
};

// Fills header with the 512 bytes that Load is to believe. For an ordinary extent these are the
// file's first sector, for a one-pass stream the copy in its footer, so Load needs no second path.
bool SparseExtent::ReadHeader(unsigned char* header) {
  if (!file_->Read(0, header, 512)) return false;
  std::uint64_t directory = Get64(header + 56);
  if (directory != kTablesAtEnd) return true;
  // A stream written in one pass: its real header is the footer, between
  // a footer marker and the end-of-stream marker.
  unsigned char footer[1536];
  // The last three sectors are the footer marker, the footer and the end-of-stream marker, so a
  // file needs 2048 bytes to hold a first header as well. A marker's type is at its byte 12: 3 in
  // the first of these sectors, 0 in the last, where 1024 + 12 gives 1036.
  if (fileSize_ < 2048 || !file_->Read(fileSize_ - 1536, footer, sizeof footer) ||
      Get32(footer + 12) != 3 || std::memcmp(footer + 512, "KDMV", 4) != 0 ||
      Get32(footer + 1036) != 0 || Get64(footer + 1024) != 0)
    return Damaged("its streamOptimized footer is missing");
  std::memcpy(header, footer + 512, 512);
  // The footer's sectors count as metadata, so a grain laid over them is refused like one over the
  // tables.
  metadata_.Add(fileSize_ - 1536, 1536);
  return true;
}

// Reads one directory and the tables it points to into a flat list, in which entry j of table i is
// at i * perTable_ + j. Load calls it once for the main tables and once for the redundant ones;
// every range read goes into metadata_, so the two sets may not overlap either.
bool SparseExtent::ReadTables(std::uint64_t directoryAt, std::vector<std::uint32_t>& entries) {
  // The sector number is compared with the file's length in sectors before it is multiplied by
  // 512, so a huge value cannot wrap round to a small offset.
  if (directoryAt > fileSize_ / 512 || !InFile(directoryAt * 512, tables_ * 4, fileSize_))
    return Damaged("its grain directory lies past the end of the file");
  // One buffer serves the directory and then each table, so it has the size of the larger. The
  // directory is decoded into its own vector before the first table overwrites it.
  std::vector<unsigned char> bytes(std::max<std::uint64_t>(tables_ * 4, perTable_ * 4ull));
  if (!file_->Read(directoryAt * 512, bytes.data(), tables_ * 4)) return false;
  metadata_.Add(directoryAt * 512, tables_ * 4);
  std::vector<std::uint32_t> directory(tables_);
  for (std::uint64_t i = 0; i < tables_; ++i) directory[i] = Get32(bytes.data() + 4 * i);
  entries.assign(tables_ * perTable_, 0);
  for (std::uint64_t i = 0; i < tables_; ++i) {
    // A directory entry of 0 means that the whole table is absent; its entries keep the 0 they
    // were given, and all its grains count as not held.
    if (directory[i] == 0) continue;
    std::uint64_t at = static_cast<std::uint64_t>(directory[i]) * 512;
    if (!InFile(at, perTable_ * 4ull, fileSize_))
      return Damaged("its grain directory points past the end of the file");
    if (!file_->Read(at, bytes.data(), perTable_ * 4ull)) return false;
    metadata_.Add(at, perTable_ * 4ull);
    for (std::uint32_t j = 0; j < perTable_; ++j)
      entries[i * perTable_ + j] = Get32(bytes.data() + 4 * j);
  }
  return true;
}

// Checks go from the header outwards: the fields that size the tables first, then the tables, then
// each grain. The descriptor text is handed back through descriptor, which is left alone if the
// extent has none. After a failure the object is half filled and must be dropped.
bool SparseExtent::Load(std::shared_ptr<ImageFile> file, std::string& descriptor) {
  file_ = std::move(file);
  fileSize_ = file_->Size();
  unsigned char header[512];
  if (fileSize_ < 512) return Damaged("its sparse header is cut short");
  if (!ReadHeader(header)) return false;
  if (std::memcmp(header, "KDMV", 4) != 0) return Damaged("its extent is no sparse extent");
  std::uint32_t version = Get32(header + 4), flags = Get32(header + 8);
  std::uint64_t sectors = Get64(header + 12), grain = Get64(header + 20);
  std::uint64_t descriptorAt = Get64(header + 28), descriptorSectors = Get64(header + 36);
  perTable_ = Get32(header + 44);
  std::uint64_t redundantAt = Get64(header + 48), directoryAt = Get64(header + 56);
  unclean_ = header[72] != 0;
  if (version < 1 || version > 3)
    return NotRead("it is a VMDK sparse extent of a version not read here");
  // Four bytes with known line ends stand in the header; a copy made in text mode would have
  // changed them, and with them other bytes of the file.
  if ((flags & kNewlineTest) && std::memcmp(header + 73, "\n \r\n", 4) != 0)
    return Damaged("its header was changed by a transfer that altered its line ends");
  compressed_ = (flags & kCompressedGrains) != 0;
  // Only deflate with a marker before each grain is read: the marker gives the packed length,
  // without which neither the overlap check nor Inflate could tell where a grain ends.
  if (compressed_ && (Get16(header + 77) != 1 || !(flags & kMarkers)))
    return NotRead("its grains are compressed in a way that is not read here");
  if (grain < 8 || (grain & (grain - 1)) != 0 || grain * 512 > kLargestGrain)
    return Damaged("its grain size is not one a VMDK has");
  if (perTable_ == 0 || perTable_ > 65536)
    return Damaged("its grain tables have a length a VMDK does not have");
  grainBytes_ = grain * 512;
  if (sectors > (kMostEntries * grainBytes_) / 512)
    return NotRead("its disk is larger than is read here");
  capacity_ = sectors * 512;
  // Both divisions round up. A disk of 204800 sectors with grains of 64 KiB has 1600 grains; with
  // 512 entries to a table that takes 4 tables, whose 2048 entries are cut back to 1600 at the
  // end.
  std::uint64_t grains = (capacity_ + grainBytes_ - 1) / grainBytes_;
  tables_ = (grains + perTable_ - 1) / perTable_;
  metadata_.Add(0, 512);
  if (descriptorSectors != 0) {
    if (descriptorSectors > kLargestDescriptor / 512 || descriptorAt > fileSize_ / 512 ||
        !InFile(descriptorAt * 512, descriptorSectors * 512, fileSize_))
      return Damaged("its descriptor lies past the end of the file");
    descriptor.resize(descriptorSectors * 512);
    if (!file_->Read(descriptorAt * 512, descriptor.data(), descriptor.size())) return false;
    // The descriptor is padded to whole sectors; the text ends at the first zero byte. An extent
    // with an empty one leaves text empty, by which VmdkDisk::Load knows a part of a split image.
    descriptor.resize(std::strlen(descriptor.c_str()));
    metadata_.Add(descriptorAt * 512, descriptorSectors * 512);
  }
  std::vector<std::uint32_t> entries;
  if (!ReadTables(directoryAt, entries)) return false;
  std::vector<std::uint32_t> copies;
  bool redundant = (flags & kRedundantTables) && redundantAt != 0;
  if (redundant && !ReadTables(redundantAt, copies)) return false;
  // Sealing comes after the last table is added and before the first grain is tested. It fails if
  // any two of the ranges overlap.
  if (!metadata_.Seal()) return Damaged("its grain tables lie over its header or over one another");
  // Every grain inside the file, clear of the tables and of every other.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  for (std::uint64_t i = 0; i < grains; ++i) {
    std::uint32_t sector = entries[i];
    // Entries that name no place in the file have nothing to check: 0 for a grain not held, and 1
    // for a grain of zeros where the header's flag allows that.
    if (sector == 0 || (sector == 1 && (flags & kZeroGrains))) continue;
    std::uint64_t at = static_cast<std::uint64_t>(sector) * 512;
    std::uint64_t length = grainBytes_;
    // A compressed grain takes 12 bytes of marker and its packed data, so its length is known
    // after the marker is read; an uncompressed one takes a full grain.
    if (compressed_) {
      unsigned char marker[12];
      if (!InFile(at, 12, fileSize_) || !file_->Read(at, marker, 12))
        return Damaged("its grain table points past the end of the file");
      // The marker holds the grain's first sector on the disk: with grains of 128 sectors, grain 5
      // must say 640. Otherwise the table would give out another grain's data as this one's.
      if (Get64(marker) != i * grain)
        return Damaged("a compressed grain's marker names another grain");
      length = 12ull + Get32(marker + 8);
    }
    if (!InFile(at, length, fileSize_))
      return Damaged("its grain table points past the end of the file");
    if (metadata_.Touches(at, length))
      return Damaged("its grain table puts a grain over its own tables");
    // Grains that do not overlap are no more than the file has sectors.
    if (spans.size() > fileSize_ / 512)
      return Damaged("its grain table puts two grains over the same bytes");
    spans.emplace_back(at, at + length);
  }
  // Once sorted by start, any overlap shows between neighbours, so one pass is enough. An end
  // equal to the next start is no overlap.
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].first < spans[i - 1].second)
      return Damaged("its grain table puts two grains over the same bytes");
  }
  // The copies are compared over the full length of the tables, before the entries past the last
  // grain are cut off.
  if (redundant && copies != entries)
    return Damaged("its grain tables and their redundant copies differ");
  entries.resize(grains);
  grains_ = std::move(entries);
  return true;
}

// Unpacks the grain at sector into inflated_. The packed length is read again from the marker, and
// Load has already checked that so many bytes lie in the file.
bool SparseExtent::Inflate(std::uint64_t sector, std::uint64_t index) {
  if (inflatedIndex_ == index) return true;
  unsigned char marker[12];
  if (!file_->Read(sector * 512, marker, 12)) return false;
  std::vector<unsigned char> packed(Get32(marker + 8));
  if (!file_->Read(sector * 512 + 12, packed.data(), packed.size())) return false;
  // Cleared first, so that what a short last grain leaves unfilled reads as zeros. From here on
  // the former grain is gone, which is why a failure below must also reset inflatedIndex_.
  inflated_.assign(grainBytes_, 0);
  z_stream stream{};
  bool whole = false;
  if (inflateInit(&stream) == Z_OK) {
    stream.next_in = packed.data();
    stream.avail_in = static_cast<uInt>(packed.size());
    stream.next_out = inflated_.data();
    stream.avail_out = static_cast<uInt>(inflated_.size());
    // All input and the whole output buffer are given at once, so a good grain ends in this one
    // call. A stream that would unpack to more than a grain runs out of room and does not reach
    // Z_STREAM_END.
    int result = inflate(&stream, Z_FINISH);
    // The last grain of a disk may stop at the disk's end.
    std::uint64_t needed = std::min(grainBytes_, capacity_ - index * grainBytes_);
    whole = result == Z_STREAM_END && stream.total_out >= needed;
    inflateEnd(&stream);
  }
  if (!whole) {
    inflatedIndex_ = ~0ull;
    return Damaged("a compressed grain does not unpack to a whole grain");
  }
  inflatedIndex_ = index;
  return true;
}

// offset counts from the start of the extent and belowAt from the start of the disk, since the
// parent is addressed by disk offset. The caller keeps count within one grain, because only one
// table entry is looked up.
bool SparseExtent::Read(std::uint64_t offset, unsigned char* out, std::size_t count, Disk* below,
                        std::uint64_t belowAt) {
  std::uint64_t index = offset / grainBytes_;
  std::uint32_t sector = grains_[index];
  // A parent may be smaller than its child: what lies past its end reads as zeros. If 4096 bytes
  // are asked for and the parent ends after 1024 of them, the other 3072 are cleared. A grain
  // marked as zeros does not come here, so it hides what the parent holds.
  if (sector == 0 && below != nullptr && belowAt < below->Size()) {
    std::size_t part =
        static_cast<std::size_t>(std::min<std::uint64_t>(count, below->Size() - belowAt));
    if (!below->Read(belowAt, out, part)) return false;
    std::memset(out + part, 0, count - part);
    return true;
  }
  if (sector <= 1) {
    std::memset(out, 0, count);
    return true;
  }
  if (compressed_) {
    if (!Inflate(sector, index)) return false;
    std::memcpy(out, inflated_.data() + offset % grainBytes_, count);
    return true;
  }
  return file_->Read(static_cast<std::uint64_t>(sector) * 512 + offset % grainBytes_, out, count);
}

// One run of the disk: a flat file, a sparse extent, or zeros.
struct Extent {
  enum Kind { kFlat, kSparse, kZero };
  Kind kind = kZero;
  // Set by Describe so that each extent starts where the one before it ends.
  std::uint64_t start = 0, length = 0;  // bytes of the disk
  std::string name;
  // True only for the sparse extent embedded in the image itself. OwnsPiece and Flush therefore
  // use sparse without a further test once own is true.
  bool own = false;       // the image's own file, which may be written
  bool readOnly = false;  // marked RDONLY by the descriptor
  std::shared_ptr<ImageFile> file;
  // In sectors as the descriptor gives it, until Describe has checked it and turned it into bytes.
  std::uint64_t fileOffset = 0;  // of a flat extent
  std::unique_ptr<SparseExtent> sparse;
};

class VmdkDisk final : public PiecewiseDisk<VmdkDisk> {
 public:
  bool Flush() override;
  bool ReadsThrough(const ImageFile& below, std::uint64_t offset,
                    std::uint64_t count) const override;

  bool Load(std::shared_ptr<ImageFile> image, const OpenBeside& beside, const Parents& parents);

 private:
  friend PiecewiseDisk;
  // Takes over embedded, which is null when the image is a plain descriptor file.
  bool Describe(const std::string& text, const OpenBeside& beside, const Parents& parents,
                std::shared_ptr<ImageFile> image, std::unique_ptr<SparseExtent> embedded);
  // The extent that holds offset, and the bytes from offset to the end of
  // the extent or of its grain.
  Extent* At(std::uint64_t offset, std::uint64_t& length) const;
  std::size_t ReadPiece(std::uint64_t offset, unsigned char* out, std::size_t count);
  std::size_t WritePiece(std::uint64_t offset, const unsigned char* in, std::size_t count);
  bool OwnsPiece(std::uint64_t offset, std::uint64_t& length, std::string& why) const;

  // Sorted by start and without gaps from 0 to size_, which the search in At relies on.
  std::vector<std::unique_ptr<Extent>> extents_;
  std::shared_ptr<ImageFile> image_;  // the descriptor, or the sparse file that holds it
  // Asked for the grains that a sparse extent does not hold; null when the descriptor names no
  // parent.
  std::unique_ptr<Disk> parent_;
  std::string parentName_;
  std::uint32_t cid_ = kNoParent;
  friend std::unique_ptr<Disk> OpenChained(std::shared_ptr<ImageFile>, const OpenBeside&,
                                           const Parents&);
};

// The value of key="value" or key=value on a descriptor's line, unquoted.
bool Value(const std::string& line, const std::string& key, std::string& value) {
  std::size_t equals = line.find('=');
  if (equals == std::string::npos) return false;
  std::string name = line.substr(0, equals);
  // For a name of blanks alone find_last_not_of gives npos, and npos + 1 is 0, so the whole name
  // is erased. The trims of the value below work the same way.
  name.erase(name.find_last_not_of(" \t") + 1);
  name.erase(0, name.find_first_not_of(" \t"));
  if (name != key) return false;
  value = line.substr(equals + 1);
  value.erase(0, value.find_first_not_of(" \t"));
  value.erase(value.find_last_not_of(" \t\r") + 1);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return true;
}

// Whether a descriptor's line names an extent; if so, the file it names
// (empty if none) and the words after the name.
bool ExtentLine(const std::string& line, std::string& name, std::string& after) {
  // The blank after each word is part of the test, so a key that merely begins with RW is no
  // extent.
  if (line.rfind("RW ", 0) != 0 && line.rfind("RDONLY ", 0) != 0 && line.rfind("NOACCESS ", 0) != 0)
    return false;
  name.clear();
  after.clear();
  // From the first quote to the last, so a quote within the name stays in it. RW 204800 FLAT
  // "disk-flat.vmdk" 0 gives disk-flat.vmdk and the rest " 0", where the extent's place in its
  // file is read.
  std::size_t open = line.find('"'), close = line.rfind('"');
  if (open != std::string::npos && close > open) {
    name = line.substr(open + 1, close - open - 1);
    after = line.substr(close + 1);
  }
  return true;
}

// Goes through the text once, appending extents and growing size_ as it goes, and opens the parent
// last, when all the lines are known. Lines of no known form are passed over. A false return
// leaves the disk half built, and OpenChained drops it.
bool VmdkDisk::Describe(const std::string& text, const OpenBeside& beside, const Parents& parents,
                        std::shared_ptr<ImageFile> image, std::unique_ptr<SparseExtent> embedded) {
  std::istringstream lines(text);
  std::string line, value, parentHint;
  std::uint32_t parentCid = kNoParent;
  bool haveCid = false;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (Value(line, "CID", value)) {
      // CIDs are written in hexadecimal without a prefix, hence the base 16.
      cid_ = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 16));
      haveCid = true;
    } else if (Value(line, "parentCID", value)) {
      parentCid = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 16));
    } else if (Value(line, "parentFileNameHint", value)) {
      parentHint = value;
    } else if (Value(line, "createType", value)) {
      if (value.find("vmfsSparse") != std::string::npos ||
          value.find("seSparse") != std::string::npos)
        return NotRead("it is a VMDK of type " + value + ", which is not read here");
    } else if (std::string name, after; ExtentLine(line, name, after)) {
      std::istringstream words(line);
      std::string access, type;
      std::uint64_t sectors = 0;
      words >> access >> sectors >> type;
      auto extent = std::make_unique<Extent>();
      extent->name = name;
      // A line without this number leaves the offset at 0, the start of the file.
      std::istringstream(after) >> extent->fileOffset;
      if (access == "NOACCESS") return NotRead("its extent " + extent->name + " may not be read");
      // A size that cannot be parsed arrives as 0 and is refused here. The limit of 2^41 sectors,
      // which is 1 PiB, is tested before the multiplication by 512, so neither that nor the sum
      // with size_ can wrap unseen.
      if (sectors == 0 || sectors > (1ull << 41) || size_ + sectors * 512 < size_)
        return Damaged("its descriptor gives an extent a size it cannot have");
      extent->readOnly = access == "RDONLY";
      extent->start = size_;
      extent->length = sectors * 512;
      size_ += extent->length;
      // Zero extents are settled before the name is looked at, since they need no file.
      if (type == "ZERO") {
        extent->kind = Extent::kZero;
      } else if (type != "FLAT" && type != "VMFS" && type != "SPARSE") {
        return NotRead("its extent " + extent->name + " is of type " + type +
                       ", which is not read here");
      } else if (extent->name.empty()) {
        return Damaged("its descriptor names no file for an extent");
      } else if (embedded != nullptr) {
        // A monolithic sparse file: its one extent is itself.
        if (type != "SPARSE" || extents_.size() > 0)
          return Damaged("its descriptor names extents it does not hold");
        extent->kind = Extent::kSparse;
        extent->own = true;
        // After this move embedded is null, which the check behind the loop reads as the extent
        // having been named.
        extent->sparse = std::move(embedded);
        extent->file = image;
      } else {
        // Names are taken relative to the directory of the image being opened, which for a parent
        // can differ from the child's.
        extent->file = beside ? beside(parents.directory + extent->name) : nullptr;
        if (extent->file == nullptr)
          return NotRead("its extent " + extent->name + " cannot be opened: " +
                         (beside ? DosErrorText() : "no file beside it is opened here"));
        if (type == "SPARSE") {
          extent->kind = Extent::kSparse;
          extent->sparse = std::make_unique<SparseExtent>();
          // The descriptor inside a separate sparse extent, if it has one, is not used: the one
          // being read says how the disk is made up.
          std::string unused;
          if (!extent->sparse->Load(extent->file, unused)) return false;
          // Reads index the grain table by offset within the extent, so an extent longer than its
          // file's capacity would run past the end of grains_. A longer file is accepted and its
          // tail stays unused.
          if (extent->sparse->Capacity() < extent->length)
            return Damaged("its extent " + extent->name + " is smaller than its descriptor says");
        } else {
          extent->kind = Extent::kFlat;
          // The offset is bounded before it is multiplied, then the whole run is checked against
          // the file, so later reads need no check of their own. An offset of 128 sectors becomes
          // 65536 bytes.
          if (extent->fileOffset > (1ull << 41) ||
              !InFile(extent->fileOffset * 512, extent->length, extent->file->Size()))
            return Damaged("its extent " + extent->name + " is smaller than its descriptor says");
          extent->fileOffset *= 512;
        }
      }
      extents_.push_back(std::move(extent));
      if (extents_.size() > 4096) return Damaged("its descriptor names too many extents");
    }
  }
  if (extents_.empty()) return Damaged("its descriptor names no extent");
  if (embedded != nullptr) return Damaged("its descriptor does not name the extent it is in");
  // A missing parentCID line leaves the initial value and so means the same as ffffffff: no
  // parent.
  if (parentCid == kNoParent) return true;
  if (!haveCid || parentHint.empty()) return Damaged("it names a parent by CID but not by file");
  Parents below;
  // The Parents value for the next level is passed on with the parent image, so that the parent's
  // own extents and its parent are looked for from there.
  std::shared_ptr<ImageFile> parent =
      OpenParent(parentHint, "parent image", beside, parents, below);
  if (parent == nullptr) return false;
  auto disk = OpenChained(parent, beside, below);
  if (disk == nullptr) return false;
  // The cast holds because OpenChained makes no other class than VmdkDisk. Grains the child does
  // not hold were left to the parent as it was; if its CID has changed since, the two would be
  // mixed from different states of the disk.
  if (static_cast<VmdkDisk*>(disk.get())->cid_ != parentCid)
    return NotRead("its parent image " + parentHint +
                   " has changed since it was made (their CIDs differ)");
  parent_ = std::move(disk);
  parentName_ = parentHint;
  return true;
}

// The first four bytes choose the path. A file too short to have them keeps the zeroed magic and
// is treated as descriptor text.
bool VmdkDisk::Load(std::shared_ptr<ImageFile> image, const OpenBeside& beside,
                    const Parents& parents) {
  unsigned char magic[4] = {};
  if (image->Size() >= 4 && !image->Read(0, magic, 4)) return false;
  std::string text;
  std::unique_ptr<SparseExtent> embedded;
  if (std::memcmp(magic, "KDMV", 4) == 0) {
    embedded = std::make_unique<SparseExtent>();
    if (!embedded->Load(image, text)) return false;
    if (text.empty())
      return NotRead("it is one extent of a split VMDK, read through the descriptor that names it");
    if (embedded->Unclean()) onlyRead_ = "the image was not closed cleanly, so it is only read";
  } else {
    if (image->Size() > kLargestDescriptor)
      return Damaged("its descriptor is larger than a VMDK's");
    text.resize(image->Size());
    if (!image->Read(0, text.data(), text.size())) return false;
  }
  image_ = image;
  // Ownership passes to an extent inside Describe, so the plain pointer is kept for the check
  // below. It stays valid because extents_ holds the object.
  SparseExtent* sparse = embedded.get();
  if (!Describe(text, beside, parents, image, std::move(embedded))) return false;
  // The counterpart, for the embedded extent, of the capacity check that Describe makes for
  // separate files; it has to wait until size_ is known.
  if (sparse != nullptr && size_ > sparse->Capacity())
    return Damaged("its descriptor gives a disk larger than its extent");
  return true;
}

// offset must be below size_. upper_bound finds the first extent that starts after offset, and the
// one before it holds offset; the first extent starts at 0, so there is one to step back to.
Extent* VmdkDisk::At(std::uint64_t offset, std::uint64_t& length) const {
  auto at = std::upper_bound(
      extents_.begin(), extents_.end(), offset,
      [](std::uint64_t value, const auto& extent) { return value < extent->start; });
  Extent* extent = (*--at).get();
  std::uint64_t within = offset - extent->start;
  length = extent->length - within;
  if (extent->kind == Extent::kSparse) {
    std::uint64_t grain = extent->sparse->GrainBytes();
    // A piece stops at the grain's end because the next grain may lie anywhere. With grains of
    // 65536 bytes, offset 70000 is 4464 into grain 1 and leaves 61072 bytes.
    length = std::min(length, grain - within % grain);
  }
  return extent;
}

// Serves at most one piece and returns its length, which may be less than count; 0 says that the
// read failed.
std::size_t VmdkDisk::ReadPiece(std::uint64_t offset, unsigned char* out, std::size_t count) {
  std::uint64_t length = 0;
  Extent* extent = At(offset, length);
  std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(count, length));
  std::uint64_t within = offset - extent->start;
  bool read = true;
  if (extent->kind == Extent::kZero) {
    std::memset(out, 0, part);
  } else if (extent->kind == Extent::kFlat) {
    read = extent->file->Read(extent->fileOffset + within, out, part);
  } else {
    // Both offsets go along: within finds the grain in the extent, offset finds the same bytes in
    // the parent.
    read = extent->sparse->Read(within, out, part, parent_.get(), offset);
  }
  return read ? part : 0;
}

// The order matters: the own test must precede any use of sparse, which is null for flat and zero
// extents. length is set by At whatever the answer, so a refusal also says how far it reaches.
bool VmdkDisk::OwnsPiece(std::uint64_t offset, std::uint64_t& length, std::string& why) const {
  Extent* extent = At(offset, length);
  if (extent->readOnly) {
    why = "its extent " + extent->name + " is marked read-only";
    return false;
  }
  if (!extent->own) {
    why = extent->kind == Extent::kZero
              ? "its sectors are not allocated in the image"
              : "its sectors lie in the extent " + extent->name + ", which is only read";
    return false;
  }
  std::uint64_t grain = extent->sparse->GrainOf(offset - extent->start);
  if (extent->sparse->Compressed()) {
    why = "its grains are compressed (a streamOptimized image is only read)";
    return false;
  }
  // A grain held by the parent alone is told apart from one held nowhere, so that the reason can
  // name the image which has the data.
  if (grain == 0 && parent_ != nullptr) {
    why = "its grains lie in the parent image " + parentName_;
    return false;
  }
  if (grain <= 1) {
    why = "its grains are not allocated in the image";
    return false;
  }
  return true;
}

// Makes no check of its own. It must be called just for places that OwnsPiece accepts: elsewhere
// sparse may be null, or the grain may have no place in the file.
std::size_t VmdkDisk::WritePiece(std::uint64_t offset, const unsigned char* in, std::size_t count) {
  std::uint64_t length = 0;
  Extent* extent = At(offset, length);
  std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(count, length));
  return extent->sparse->Write(offset - extent->start, in, part) ? part : 0;
}

bool VmdkDisk::ReadsThrough(const ImageFile& below, std::uint64_t offset,
                            std::uint64_t count) const {
  if (image_.get() == &below) return true;
  // Written as a subtraction so that offset + count cannot wrap before it is compared; it also
  // keeps At within the disk.
  if (offset > size_ || count > size_ - offset) return false;
  // A flat extent that is below, at the same place of the disk as in its
  // file, reads it as it is; otherwise only a grain of a sparse extent that
  // it does not hold is the parent's.
  for (std::uint64_t end = offset + count, length = 0; offset < end; offset += length) {
    Extent* extent = At(offset, length);
    length = std::min(length, end - offset);
    if (extent->kind == Extent::kFlat && extent->file.get() == &below &&
        extent->fileOffset == extent->start)
      continue;
    // A grain of zeros has the value 1 and so is not the parent's. A piece that goes past the
    // parent's end fails too, since Read would fill that part with zeros rather than take it from
    // below.
    if (parent_ == nullptr || extent->kind != Extent::kSparse ||
        extent->sparse->GrainOf(offset - extent->start) != 0 || offset + length > parent_->Size() ||
        !parent_->ReadsThrough(below, offset, length))
      return false;
  }
  return true;
}

// Separate extents and the parent are only read, so they have nothing to flush; a disk with no
// extent of its own succeeds at once.
bool VmdkDisk::Flush() {
  for (const auto& extent : extents_) {
    if (extent->own && !extent->sparse->Flush()) return false;
  }
  return true;
}

// Used for the image first opened and for each parent alike. A disk whose Load fails is destroyed
// here with the files it had taken hold of.
std::unique_ptr<Disk> OpenChained(std::shared_ptr<ImageFile> image, const OpenBeside& beside,
                                  const Parents& parents) {
  auto disk = std::make_unique<VmdkDisk>();
  if (!disk->Load(std::move(image), beside, parents)) return nullptr;
  return disk;
}

// Looks at the first 21 bytes, the length of the descriptor's opening line without its final zero.
// A shorter file is not recognised, even if it begins with KDMV.
bool Recognise(ImageFile& image) {
  static const char kDescriptor[] = "# Disk DescriptorFile";
  char start[sizeof kDescriptor - 1];
  if (image.Size() < sizeof start || !image.Read(0, start, sizeof start)) return false;
  return std::memcmp(start, "KDMV", 4) == 0 || std::memcmp(start, kDescriptor, sizeof start) == 0;
}

// The first image of a chain starts with an empty Parents; Describe supplies the later ones.
std::unique_ptr<Disk> Open(std::shared_ptr<ImageFile> image, const OpenBeside& beside) {
  return OpenChained(std::move(image), beside, Parents{});
}

// The extent files a descriptor file names (a sparse file's own descriptor
// names the file itself, which is no part beside it).
std::vector<std::string> ExtentFiles(ImageFile& image) {
  // Scans the text alone, without opening or checking what it names. An unreadable file gives an
  // empty list, zero extents have no name to add, and a parent image is not listed. Text past
  // kLargestDescriptor is not looked at, and Load would refuse such a file.
  std::vector<std::string> names;
  std::string text(
      static_cast<std::size_t>(std::min<std::uint64_t>(image.Size(), kLargestDescriptor)), '\0');
  if (text.size() < 4 || !image.Read(0, text.data(), text.size()) ||
      text.compare(0, 4, "KDMV") == 0)
    return names;
  std::istringstream lines(text);
  for (std::string line, name, after; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (ExtentLine(line, name, after) && !name.empty()) names.push_back(name);
  }
  return names;
}

}  // namespace

const Layout& VmdkLayout() {
  // Built on the first call and kept to the end of the program, so the reference stays valid for
  // callers that hold on to it.
  static const Layout layout{.name = "VMDK",
                             .extensions = "VMDK",
                             .Recognise = Recognise,
                             .Open = Open,
                             .PartFiles = ExtentFiles,
                             .madeOver = true};
  return layout;
}

}  // namespace host::disks
