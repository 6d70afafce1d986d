// QEMU's qcow2 image: a header, an L1 table of L2 tables that map each
// cluster of the disk to a cluster of the file (or to none, to zeros, or to
// a compressed run of bytes), and refcount tables that say how many tables
// point at each cluster of the file. Every table is checked before anything
// is read through it; a write goes only into a plain cluster of this image
// that nothing else points at.
#include "platform/disks/qcow2.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "platform/base/errors.h"
#include "platform/disks/image_tables.h"
#include "platform/disks/piecewise.h"

namespace host::disks {
namespace {

constexpr std::uint64_t kOffsetMask = 0x00FFFFFFFFFFFE00ull;  // bits 9 to 55
constexpr std::uint64_t kCompressed = 1ull << 62;
constexpr std::uint64_t kZeroes = 1ull;
constexpr std::uint64_t kDirty = 1, kCorrupt = 2, kDataFile = 4, kCompressionType = 8,
                        kExtendedL2 = 16;
constexpr std::uint32_t kBackingFormat = 0xE2792ACA;
constexpr std::size_t kLargestL1 = 32u << 20, kLargestRefcountTable = 8u << 20;
constexpr std::size_t kCachedL2Bytes = 32u << 20;
// The clusters of the file looked at in one walk over the L2 tables for
// those pointed at twice (a bit each, and one more where compressed
// clusters lie: 16 or 32 MiB; 8 TiB of 64 KiB clusters), and the most of
// those kept.
constexpr std::uint64_t kSharedWindow = 128u << 20;
constexpr std::size_t kMostShared = 1u << 20;

// Declared ahead because Load and OpenChained call each other, once for each backing image down
// the chain.
std::unique_ptr<Disk> OpenChained(std::shared_ptr<ImageFile> image, const OpenBeside& beside,
                                  const Parents& parents);

// A backing image that is no qcow2: its bytes as they lie.
class RawBacking : public Disk {
 public:
  explicit RawBacking(std::shared_ptr<ImageFile> file) : file_(std::move(file)) {}
  std::uint64_t Size() const override { return file_->Size(); }
  bool Read(std::uint64_t offset, void* bytes, std::size_t count) override {
    return InFile(offset, count, file_->Size()) && file_->Read(offset, bytes, count);
  }
  bool Write(std::uint64_t, const void*, std::size_t) override {
    SetError(ErrorReadOnly, "a backing image is only read");
    return false;
  }
  bool Owns(std::uint64_t, std::uint64_t, std::string& why) const override {
    why = "a backing image is only read";
    return false;
  }
  bool Flush() override { return true; }
  bool ReadsThrough(const ImageFile& below, std::uint64_t, std::uint64_t) const override {
    return file_.get() == &below;
  }

 private:
  std::shared_ptr<ImageFile> file_;
};

class Qcow2Disk final : public PiecewiseDisk<Qcow2Disk> {
 public:
  bool Flush() override { return file_->Flush(); }
  bool ReadsThrough(const ImageFile& below, std::uint64_t offset,
                    std::uint64_t count) const override;

  // Reads and checks the header and the tables it names.
  bool Load(const OpenBeside& beside, const Parents& parents);

 private:
  friend PiecewiseDisk;
  friend std::unique_ptr<Disk> OpenChained(std::shared_ptr<ImageFile>, const OpenBeside&,
                                           const Parents&);
  // The bytes from offset to the end of its cluster.
  std::uint64_t ToClusterEnd(std::uint64_t offset) const {
    return clusterSize_ - (offset & (clusterSize_ - 1));
  }
  std::size_t ReadPiece(std::uint64_t offset, unsigned char* out, std::size_t count);
  std::size_t WritePiece(std::uint64_t offset, const unsigned char* in, std::size_t count);
  // Clears the autoclear features before the first write: a writer that
  // does not keep what they describe (a persistent dirty bitmap) clears
  // their bits, so that the program that made them no longer trusts them.
  bool BeforeWrite();
  bool OwnsPiece(std::uint64_t offset, std::uint64_t& length, std::string& why) const;
  // The L2 entry of a cluster of the disk, its table read and checked
  // first; false, with the error set, if that fails.
  bool Entry(std::uint64_t cluster, std::uint64_t& entry) const;
  bool LoadL2(std::uint64_t index) const;
  // The L2 table at l1_[index], its entries checked; false, with the error
  // set, if it holds one qcow2 does not have.
  bool ReadL2(std::uint64_t index, std::vector<unsigned char>& bytes,
              std::vector<std::uint64_t>& table) const;
  // The clusters of the file that more than one entry of the L2 tables
  // points at, or that a compressed cluster's bytes run into as well, found
  // by one walk over every table; each table is read once and not kept.
  bool FindShared() const;
  bool Refcount(std::uint64_t hostOffset, std::uint64_t& count) const;
  // Whether a cluster of the file is pointed at by more than one entry of
  // the L2 tables, all of them read once.
  bool SharedWithin(std::uint64_t hostOffset, bool& shared) const;
  bool Inflate(std::uint64_t entry, std::vector<unsigned char>& out) const;
  bool FileRead(std::uint64_t at, void* bytes, std::size_t count) const {
    return file_->Read(at, bytes, count);
  }

  std::shared_ptr<ImageFile> file_;
  std::uint64_t fileSize_ = 0;
  unsigned clusterBits_ = 16;
  std::uint64_t clusterSize_ = 0;
  unsigned refcountOrder_ = 4;
  bool zstd_ = false;
  std::uint64_t autoclear_ = 0;  // the header's autoclear features
  std::vector<std::uint64_t> l1_;
  std::vector<std::uint64_t> refcountTable_;
  Metadata metadata_;
  std::unique_ptr<Disk> backing_;
  std::string backingName_;
  mutable std::map<std::uint64_t, std::vector<std::uint64_t>> l2_;
  mutable bool scanned_ = false;
  mutable std::vector<std::uint64_t> twice_;  // sorted: clusters of the file pointed at again
  mutable bool tangled_ = false;              // more clusters are pointed at again than are kept
  // The last compressed cluster unpacked, with its L2 entry as the key. An empty inflated_ means
  // that nothing is kept yet.
  mutable std::uint64_t inflatedEntry_ = 0;
  mutable std::vector<unsigned char> inflated_;
  std::vector<unsigned char> cluster_;  // a compressed cluster, unpacked for a read
};

bool Qcow2Disk::Load(const OpenBeside& beside, const Parents& parents) {
  fileSize_ = file_->Size();
  unsigned char h[112] = {};
  if (fileSize_ < 72 || !FileRead(0, h, std::min<std::uint64_t>(sizeof h, fileSize_)))
    return Damaged("its qcow2 header is cut short");
  std::uint32_t version = Be32(h + 4);
  if (version != 2 && version != 3)
    return NotRead("it is a qcow2 image of a version not read here");
  std::uint64_t backingAt = Be64(h + 8);
  std::uint32_t backingLength = Be32(h + 16);
  clusterBits_ = Be32(h + 20);
  size_ = Be64(h + 24);
  std::uint32_t crypt = Be32(h + 32);
  std::uint32_t l1Entries = Be32(h + 36);
  std::uint64_t l1At = Be64(h + 40);
  std::uint64_t refcountAt = Be64(h + 48);
  std::uint32_t refcountClusters = Be32(h + 56);
  std::uint32_t snapshots = Be32(h + 60);
  std::uint32_t headerLength = 72;
  std::uint64_t incompatible = 0;
  refcountOrder_ = 4;
  if (version == 3) {
    if (fileSize_ < 104) return Damaged("its qcow2 header is cut short");
    incompatible = Be64(h + 72);
    autoclear_ = Be64(h + 88);
    refcountOrder_ = Be32(h + 96);
    headerLength = Be32(h + 100);
    if (headerLength < 104 || headerLength > fileSize_)
      return Damaged("its qcow2 header gives a length it cannot have");
  }
  if (clusterBits_ < 9 || clusterBits_ > 21)
    return Damaged("its cluster size is not one qcow2 has");
  clusterSize_ = 1ull << clusterBits_;
  if (headerLength > clusterSize_) return Damaged("its qcow2 header is longer than a cluster");
  if (crypt != 0) return NotRead("it is an encrypted qcow2 image, which is not read here");
  if (incompatible & kDataFile)
    return NotRead("its data lie in an external data file, which is not read here");
  if (incompatible & kExtendedL2)
    return NotRead("it uses extended L2 entries (subclusters), which are not read here");
  if (incompatible & ~(kDirty | kCorrupt | kCompressionType))
    return NotRead("it uses qcow2 features that are not read here");
  if (incompatible & kCompressionType) {
    if (headerLength < 105) return Damaged("its qcow2 header lacks its compression type");
    if (h[104] > 1) return NotRead("its clusters are compressed by a method not read here");
    zstd_ = h[104] == 1;
  }
  if (snapshots != 0) {
    // A snapshot's own tables are not read here, so nothing would stop a
    // write from landing on one of them.
    onlyRead_ = "the image holds snapshots, which share its clusters, so it is only read";
  } else if (incompatible & kCorrupt) {
    onlyRead_ = "the image is marked corrupt by the program that wrote it, so it is only read";
  } else if (incompatible & kDirty) {
    onlyRead_ = "the image is marked dirty (it was not closed cleanly), so it is only read";
  }
  if (refcountOrder_ > 6) return Damaged("its refcount width is not one qcow2 has");

  // The header extensions: only the backing image's format is used here.
  std::string backingFormat;
  for (std::uint64_t at = headerLength;;) {
    unsigned char ext[8];
    if (at + 8 > clusterSize_ || !FileRead(at, ext, 8))
      return Damaged("its header extensions run past the header's cluster");
    std::uint32_t type = Be32(ext), length = Be32(ext + 4);
    if (type == 0) break;
    std::uint64_t next = at + 8 + ((static_cast<std::uint64_t>(length) + 7) & ~7ull);
    if (next > clusterSize_) return Damaged("its header extensions run past the header's cluster");
    if (type == kBackingFormat && length <= 64) {
      backingFormat.resize(length);
      if (!FileRead(at + 8, backingFormat.data(), length)) return false;
    }
    at = next;
  }

  // The tables, each aligned to a cluster where qcow2 has it so, inside
  // the file, and clear of one another.
  std::uint64_t l2Entries = clusterSize_ / 8;
  std::uint64_t perL1 = l2Entries * clusterSize_;
  // Rounded up without overflow: a size near 2^64 must not wrap to a small
  // count of L2 tables.
  if (size_ / perL1 + (size_ % perL1 != 0 ? 1 : 0) > l1Entries)
    return Damaged("its L1 table is too short for its disk");
  if (static_cast<std::uint64_t>(l1Entries) * 8 > kLargestL1)
    return Damaged("its L1 table is larger than qcow2 allows");
  if (l1At % clusterSize_ != 0 || !InFile(l1At, l1Entries * 8ull, fileSize_))
    return Damaged("its L1 table lies past the end of the file");
  std::uint64_t refcountBytes = static_cast<std::uint64_t>(refcountClusters) * clusterSize_;
  if (refcountBytes > kLargestRefcountTable || refcountAt % clusterSize_ != 0 ||
      refcountClusters == 0 || !InFile(refcountAt, refcountBytes, fileSize_))
    return Damaged("its refcount table lies past the end of the file");
  metadata_.Add(0, clusterSize_);
  metadata_.Add(l1At, l1Entries * 8ull);
  metadata_.Add(refcountAt, refcountBytes);
  if (backingLength != 0 &&
      (backingLength > 1023 || !InFile(backingAt, backingLength, clusterSize_)))
    return Damaged("its backing file's name lies outside its header");

  std::vector<unsigned char> bytes(std::max<std::uint64_t>(l1Entries * 8ull, refcountBytes));
  if (!FileRead(l1At, bytes.data(), l1Entries * 8ull)) return false;
  l1_.assign(l1Entries, 0);
  for (std::uint32_t i = 0; i < l1Entries; ++i) {
    std::uint64_t entry = Be64(bytes.data() + 8 * i);
    std::uint64_t at = entry & kOffsetMask;
    if ((entry & ~(kOffsetMask | (1ull << 63))) != 0 || at % clusterSize_ != 0)
      return Damaged("its L1 table holds an entry qcow2 does not have");
    if (at == 0) continue;
    if (!InFile(at, clusterSize_, fileSize_))
      return Damaged("its L1 table points past the end of the file");
    l1_[i] = at;
    metadata_.Add(at, clusterSize_);
  }
  if (!FileRead(refcountAt, bytes.data(), refcountBytes)) return false;
  refcountTable_.assign(refcountBytes / 8, 0);
  for (std::size_t i = 0; i < refcountTable_.size(); ++i) {
    std::uint64_t entry = Be64(bytes.data() + 8 * i);
    if (entry % clusterSize_ != 0)
      return Damaged("its refcount table holds an entry qcow2 does not have");
    if (entry == 0) continue;
    if (!InFile(entry, clusterSize_, fileSize_))
      return Damaged("its refcount table points past the end of the file");
    refcountTable_[i] = entry;
    metadata_.Add(entry, clusterSize_);
  }
  if (!metadata_.Seal()) return Damaged("its tables lie over its header or over one another");

  if (backingLength != 0) {
    backingName_.resize(backingLength);
    if (!FileRead(backingAt, backingName_.data(), backingLength)) return false;
    if (backingName_.find('\0') != std::string::npos)
      return Damaged("its backing file's name holds a zero byte");
    Parents below;
    std::shared_ptr<ImageFile> parent =
        OpenParent(backingName_, "backing image", beside, parents, below);
    if (parent == nullptr) return false;
    // The format the overlay records is the one its emulator reads the
    // backing file as; with none recorded, the file's bytes tell.
    unsigned char magic[4] = {};
    bool isQcow2 =
        parent->Size() >= 4 && parent->Read(0, magic, 4) && std::memcmp(magic, "QFI\xfb", 4) == 0;
    if (backingFormat.empty()) backingFormat = isQcow2 ? "qcow2" : "raw";
    if (backingFormat == "qcow2" && isQcow2) {
      backing_ = OpenChained(parent, beside, below);
      if (backing_ == nullptr) return false;
    } else if (backingFormat == "qcow2") {
      return NotRead("its backing image " + backingName_ + " is not the qcow2 image it names");
    } else if (backingFormat == "raw") {
      backing_ = std::make_unique<RawBacking>(parent);
    } else {
      return NotRead("its backing image " + backingName_ + " is a " + backingFormat +
                     " image, which is not read beneath a qcow2 image");
    }
  }
  return true;
}

bool Qcow2Disk::ReadL2(std::uint64_t index, std::vector<unsigned char>& bytes,
                       std::vector<std::uint64_t>& table) const {
  bytes.resize(clusterSize_);
  if (!FileRead(l1_[index], bytes.data(), bytes.size())) return false;
  table.resize(clusterSize_ / 8);
  const unsigned sizeShift = 62 - (clusterBits_ - 8);
  for (std::size_t i = 0; i < table.size(); ++i) {
    std::uint64_t entry = Be64(bytes.data() + 8 * i);
    if (entry & kCompressed) {
      std::uint64_t at = entry & ((1ull << sizeShift) - 1);
      std::uint64_t sectors = ((entry >> sizeShift) & ((1ull << (62 - sizeShift)) - 1)) + 1;
      std::uint64_t length =
          std::min(sectors * 512 - (at & 511), fileSize_ - std::min(at, fileSize_));
      if (at >= fileSize_ || length == 0) {
        return Damaged("its L2 table points past the end of the file");
      }
      if (metadata_.Touches(at, length)) {
        return Damaged("its L2 table puts a compressed cluster over its own tables");
      }
    } else {
      std::uint64_t at = entry & kOffsetMask;
      if ((entry & ~(kOffsetMask | kZeroes | (1ull << 63))) != 0 || at % clusterSize_ != 0) {
        return Damaged("its L2 table holds an entry qcow2 does not have");
      }
      if (at != 0 && !InFile(at, clusterSize_, fileSize_)) {
        return Damaged("its L2 table points past the end of the file");
      }
      if (at != 0 && metadata_.Touches(at, clusterSize_)) {
        return Damaged("its L2 table puts a cluster of data over its own tables");
      }
    }
    table[i] = entry;
  }
  return true;
}

bool Qcow2Disk::LoadL2(std::uint64_t index) const {
  std::vector<unsigned char> bytes;
  std::vector<std::uint64_t> table;
  if (!ReadL2(index, bytes, table)) return false;
  if (l2_.size() * clusterSize_ >= kCachedL2Bytes) l2_.clear();
  l2_.emplace(index, std::move(table));
  return true;
}

// True with an entry of 0 means that the cluster is not mapped, which is no failure. With 64 KiB
// clusters, cluster 8195 is entry 3 of the table at L1 index 1.
bool Qcow2Disk::Entry(std::uint64_t cluster, std::uint64_t& entry) const {
  std::uint64_t perTable = clusterSize_ / 8;
  std::uint64_t index = cluster / perTable;
  entry = 0;
  if (index >= l1_.size() || l1_[index] == 0) return true;
  if (l2_.find(index) == l2_.end() && !LoadL2(index)) return false;
  entry = l2_.at(index)[cluster % perTable];
  return true;
}

// Finds the count by block and bit. With 64 KiB clusters and 16-bit counts a block holds 32768 of
// them, so cluster 32770 is the third in block 1, at byte 4. A count of 0 for a missing block
// makes OwnsPiece refuse the cluster.
bool Qcow2Disk::Refcount(std::uint64_t hostOffset, std::uint64_t& count) const {
  std::uint64_t cluster = hostOffset >> clusterBits_;
  unsigned bits = 1u << refcountOrder_;
  std::uint64_t perBlock = clusterSize_ * 8 / bits;
  std::uint64_t index = cluster / perBlock, within = cluster % perBlock;
  count = 0;
  if (index >= refcountTable_.size() || refcountTable_[index] == 0) return true;
  std::uint64_t bit = within * bits;
  unsigned char field[8] = {};
  std::size_t length = std::max<unsigned>(bits / 8, 1);
  if (!FileRead(refcountTable_[index] + bit / 8, field, length)) return false;
  if (bits < 8) {
    // Counts narrower than a byte are packed from its low bits up: with 4 bits each, the fourth
    // count is at bit 12, the high half of byte 1. Wider ones are big-endian.
    count = (field[0] >> (bit % 8)) & ((1u << bits) - 1);
  } else {
    for (std::size_t i = 0; i < length; ++i) count = (count << 8) | field[i];
  }
  return true;
}

bool Qcow2Disk::FindShared() const {
  // Two bits for each cluster of the file, in windows of a bounded size: a
  // cluster of data pointed at, and one a compressed cluster's bytes run
  // into (compressed clusters share the file's clusters with one another,
  // and are never written). A file of more clusters than one window holds
  // is walked once for each window.
  const std::uint64_t clusters = (fileSize_ >> clusterBits_) + 1;
  const std::uint64_t window = std::min<std::uint64_t>(clusters, kSharedWindow);
  std::vector<bool> data(window), packed;  // packed made at the first compressed cluster
  std::vector<unsigned char> bytes;
  std::vector<std::uint64_t> table;
  const unsigned sizeShift = 62 - (clusterBits_ - 8);
  auto again = [this](std::uint64_t cluster) {
    if (twice_.size() >= kMostShared) {
      tangled_ = true;
    } else {
      twice_.push_back(cluster);
    }
  };
  for (std::uint64_t from = 0; from < clusters && !tangled_; from += window) {
    std::fill(data.begin(), data.end(), false);
    packed.clear();
    for (std::uint64_t index = 0; index < l1_.size(); ++index) {
      if (l1_[index] == 0) continue;
      auto cached = l2_.find(index);
      if (cached == l2_.end() && !ReadL2(index, bytes, table)) return false;
      const std::vector<std::uint64_t>& entries = cached != l2_.end() ? cached->second : table;
      for (std::uint64_t entry : entries) {
        if (entry & kCompressed) {
          std::uint64_t at = entry & ((1ull << sizeShift) - 1);
          std::uint64_t sectors = ((entry >> sizeShift) & ((1ull << (62 - sizeShift)) - 1)) + 1;
          std::uint64_t last = std::min(at + sectors * 512 - (at & 511), fileSize_) - 1;
          if (packed.empty()) packed.assign(window, false);
          for (std::uint64_t cluster = std::max(at >> clusterBits_, from);
               cluster <= (last >> clusterBits_) && cluster < from + window; ++cluster) {
            if (data[cluster - from] && !packed[cluster - from]) again(cluster);
            packed[cluster - from] = true;
          }
        } else if (std::uint64_t cluster = (entry & kOffsetMask) >> clusterBits_;
                   cluster != 0 && cluster >= from && cluster < from + window) {
          if (data[cluster - from] || (!packed.empty() && packed[cluster - from])) again(cluster);
          data[cluster - from] = true;
        }
      }
    }
  }
  std::sort(twice_.begin(), twice_.end());
  scanned_ = true;
  return true;
}

bool Qcow2Disk::SharedWithin(std::uint64_t hostOffset, bool& shared) const {
  if (!scanned_ && !FindShared()) return false;
  shared = tangled_ || std::binary_search(twice_.begin(), twice_.end(), hostOffset >> clusterBits_);
  return true;
}

bool Qcow2Disk::Inflate(std::uint64_t entry, std::vector<unsigned char>& out) const {
  if (inflatedEntry_ == entry && !inflated_.empty()) {
    out = inflated_;
    return true;
  }
  const unsigned sizeShift = 62 - (clusterBits_ - 8);
  std::uint64_t at = entry & ((1ull << sizeShift) - 1);
  std::uint64_t sectors = ((entry >> sizeShift) & ((1ull << (62 - sizeShift)) - 1)) + 1;
  std::uint64_t length = std::min(sectors * 512 - (at & 511), fileSize_ - at);
  std::vector<unsigned char> packed(length);
  if (!FileRead(at, packed.data(), packed.size())) return false;
  out.assign(clusterSize_, 0);
  bool whole = false;
  if (zstd_) {
    ZSTD_DCtx* context = ZSTD_createDCtx();
    ZSTD_inBuffer in{packed.data(), packed.size(), 0};
    ZSTD_outBuffer outBuffer{out.data(), out.size(), 0};
    while (outBuffer.pos < outBuffer.size) {
      std::size_t result = ZSTD_decompressStream(context, &outBuffer, &in);
      if (ZSTD_isError(result) ||
          (result != 0 && in.pos == in.size && outBuffer.pos < outBuffer.size))
        break;
      if (result == 0) break;
    }
    whole = outBuffer.pos == outBuffer.size;
    ZSTD_freeDCtx(context);
  } else {
    z_stream stream{};
    if (inflateInit2(&stream, -12) == Z_OK) {
      stream.next_in = packed.data();
      stream.avail_in = static_cast<uInt>(packed.size());
      stream.next_out = out.data();
      stream.avail_out = static_cast<uInt>(out.size());
      int result = inflate(&stream, Z_FINISH);
      whole = (result == Z_STREAM_END || result == Z_BUF_ERROR) && stream.avail_out == 0;
      inflateEnd(&stream);
    }
  }
  if (!whole) {
    return Damaged("a compressed cluster does not unpack to a whole cluster");
  }
  inflated_ = out;
  inflatedEntry_ = entry;
  return true;
}

std::size_t Qcow2Disk::ReadPiece(std::uint64_t offset, unsigned char* out, std::size_t count) {
  std::uint64_t within = offset & (clusterSize_ - 1);
  std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(count, ToClusterEnd(offset)));
  std::uint64_t entry = 0;
  if (!Entry(offset >> clusterBits_, entry)) return 0;
  std::uint64_t at = entry & kOffsetMask;
  if (entry & kCompressed) {
    if (!Inflate(entry, cluster_)) return 0;
    std::memcpy(out, cluster_.data() + within, part);
  } else if (entry & kZeroes) {
    std::memset(out, 0, part);
  } else if (at != 0) {
    if (!FileRead(at + within, out, part)) return 0;
  } else if (backing_ != nullptr && offset < backing_->Size()) {
    // A backing image smaller than this disk reads as zeros past its end.
    std::size_t below =
        static_cast<std::size_t>(std::min<std::uint64_t>(part, backing_->Size() - offset));
    if (!backing_->Read(offset, out, below)) return 0;
    std::memset(out + below, 0, part - below);
  } else {
    std::memset(out, 0, part);
  }
  return part;
}

bool Qcow2Disk::OwnsPiece(std::uint64_t offset, std::uint64_t& length, std::string& why) const {
  length = ToClusterEnd(offset);
  std::uint64_t cluster = offset >> clusterBits_;
  std::uint64_t entry = 0;
  if (!Entry(cluster, entry)) {
    why = "the image's tables cannot be read";
    return false;
  }
  std::uint64_t at = entry & kOffsetMask;
  std::uint64_t references = 0;
  bool shared = false;
  if (entry & kCompressed) {
    why = "its clusters are compressed";
  } else if (at == 0 && !(entry & kZeroes) && backing_ != nullptr &&
             (cluster << clusterBits_) < backing_->Size()) {
    why = "its clusters lie in the backing image " + backingName_;
  } else if (at == 0 || (entry & kZeroes)) {
    why = "its clusters are not allocated in the image";
  } else if (!Refcount(at, references)) {
    why = "the image's refcounts cannot be read";
  } else if (!SharedWithin(at, shared)) {
    why = "the image's tables cannot be read";
  } else if (references == 0) {
    why = "its clusters are counted as free in the image's refcounts";
  } else if (references != 1 || shared) {
    why = "its clusters are shared with another part of the image";
  } else {
    return true;
  }
  return false;
}

bool Qcow2Disk::ReadsThrough(const ImageFile& below, std::uint64_t offset,
                             std::uint64_t count) const {
  if (file_.get() == &below) return true;
  if (backing_ == nullptr || offset > size_ || count > size_ - offset) return false;
  // Only a cluster with no entry at all is read from the backing image.
  for (std::uint64_t end = offset + count; offset < end;) {
    std::uint64_t part = std::min(end - offset, ToClusterEnd(offset));
    std::uint64_t entry = 0;
    if (!Entry(offset >> clusterBits_, entry) || entry != 0 || offset + part > backing_->Size() ||
        !backing_->ReadsThrough(below, offset, part))
      return false;
    offset += part;
  }
  return true;
}

std::size_t Qcow2Disk::WritePiece(std::uint64_t offset, const unsigned char* in,
                                  std::size_t count) {
  std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(count, ToClusterEnd(offset)));
  std::uint64_t entry = 0;
  if (!Entry(offset >> clusterBits_, entry) ||
      !file_->Write((entry & kOffsetMask) + (offset & (clusterSize_ - 1)), in, part))
    return 0;
  return part;
}

bool Qcow2Disk::BeforeWrite() {
  if (autoclear_ == 0) return true;
  const unsigned char none[8] = {};
  if (!file_->Write(88, none, sizeof none) || !file_->Flush()) return false;
  autoclear_ = 0;
  return true;
}

std::unique_ptr<Disk> OpenChained(std::shared_ptr<ImageFile> image, const OpenBeside& beside,
                                  const Parents& parents) {
  auto disk = std::make_unique<Qcow2Disk>();
  disk->file_ = std::move(image);
  if (!disk->Load(beside, parents)) return nullptr;
  return disk;
}

// Looks only at the magic and the smallest header length; the version is left to Load, which can
// say why it refuses one.
bool Recognise(ImageFile& image) {
  unsigned char magic[8];
  return image.Size() >= 72 && image.Read(0, magic, sizeof magic) &&
         std::memcmp(magic, "QFI\xfb", 4) == 0;
}

std::unique_ptr<Disk> Open(std::shared_ptr<ImageFile> image, const OpenBeside& beside) {
  return OpenChained(std::move(image), beside, Parents{});
}

}  // namespace

const Layout& Qcow2Layout() {
  static const Layout layout{.name = "qcow2",
                             .extensions = "QCOW2 QCOW QCO",
                             .Recognise = Recognise,
                             .Open = Open,
                             .madeOver = true};
  return layout;
}

}  // namespace host::disks
