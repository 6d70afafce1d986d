// A member's data unpacked, whatever its method, with its size and CRC
// checked at the end.
#include <bzlib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/archives/member_meter.h"
#include "platform/archives/packed_range.h"
#include "platform/archives/scratch.h"
#include "platform/archives/zip/newer_methods.h"
#include "platform/archives/zip/pkzip1.h"
#include "platform/archives/zip/zip_format.h"
#include "platform/base/errors.h"

namespace host::zip {

namespace {

using archives::PackedRange;

bool MemberDamaged(const std::string& why) {
  return archives::Damaged("a member" + (why[0] == '\'' ? why : " " + why));
}

// zlib's state for a raw deflate stream, made once for each thread and reset
// for each member, as its window and tables are the largest thing a member
// of many takes and gives back.
class Inflater {
 public:
  Inflater() = default;
  ~Inflater() {
    if (ready_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  // The thread's own, or null while a member it holds is being unpacked.
  static Inflater* Take() {
    thread_local Inflater kept;
    if (kept.busy_) return nullptr;
    if (!(kept.ready_ ? inflateReset(&kept.z_) == Z_OK : kept.Start())) return nullptr;
    kept.busy_ = true;
    return &kept;
  }
  bool Start() {
    ready_ = inflateInit2(&z_, -15) == Z_OK;
    return ready_;
  }
  void Give() { busy_ = false; }
  z_stream& Stream() { return z_; }

 private:
  z_stream z_{};
  bool ready_ = false;
  bool busy_ = false;
};

bool Inflate(PackedRange& in, const Put& put) {
  Inflater* kept = Inflater::Take();
  Inflater own;
  if (kept == nullptr && !own.Start()) {
    SetError(ErrorSystem, "the decompressor could not start");
    return false;
  }
  Inflater& inflater = kept != nullptr ? *kept : own;
  z_stream& z = inflater.Stream();
  // A reset leaves what was left of the last member's input.
  z.next_in = nullptr;
  z.avail_in = 0;
  archives::Scratch out;
  bool ok = true, inputLeft = true;
  // zlib may hold output after it has taken the last byte of input: it is
  // called again until the stream ends or it can make no more progress.
  for (int result = Z_OK; ok && result != Z_STREAM_END;) {
    if (z.avail_in == 0 && inputLeft) {
      const char* piece = nullptr;
      std::size_t count = 0;
      if (in.Piece(piece, count)) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece));
        z.avail_in = static_cast<uInt>(count);
      } else if (in.Failed()) {
        ok = false;
        break;
      } else {
        inputLeft = false;
      }
    }
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    result = inflate(&z, Z_NO_FLUSH);
    if (result == Z_BUF_ERROR) {
      // No progress: more input is needed, and there may be none.
      if (!inputLeft || z.avail_in > 0) ok = MemberDamaged("ends before its deflated data does");
      continue;
    }
    if (result != Z_OK && result != Z_STREAM_END) {
      ok = MemberDamaged("holds deflated data that is not valid");
      break;
    }
    ok = put(out.data(), out.size() - z.avail_out);
  }
  if (kept != nullptr) kept->Give();
  return ok;
}

// A deflated member this small, packed and unpacked, is inflated whole in
// memory by libdeflate, about twice as fast as zlib; a larger one streams
// through zlib. The archive kind holds members this small in memory too.
constexpr std::uint64_t InflatedWhole = 1u << 20;

// Room for count bytes, kept and grown as needed but never filled in.
class Room {
 public:
  char* For(std::size_t count) {
    if (count > held_) {
      bytes_.reset(new char[count]);
      held_ = count;
    }
    return bytes_.get();
  }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t held_ = 0;
};

// libdeflate's state and room for a member's packed and unpacked bytes,
// kept by each thread for the run, so that the heap is not taken and given
// back for every member; at most InflatedWhole bytes each.
class WholeInflater {
 public:
  WholeInflater() : decompressor_(libdeflate_alloc_decompressor()) {}
  ~WholeInflater() {
    if (decompressor_ != nullptr) libdeflate_free_decompressor(decompressor_);
  }
  WholeInflater(const WholeInflater&) = delete;
  WholeInflater& operator=(const WholeInflater&) = delete;
  // The thread's own, or null while a member it holds is being given out.
  static WholeInflater* Take() {
    thread_local WholeInflater kept;
    if (kept.busy_ || kept.decompressor_ == nullptr) return nullptr;
    kept.busy_ = true;
    return &kept;
  }
  void Give() { busy_ = false; }
  libdeflate_decompressor* decompressor_;
  Room packed, unpacked;

 private:
  bool busy_ = false;
};

// Inflates a member that fits in memory whole and gives it to put. False,
// with nothing given, where it is larger or does not inflate to exactly its
// size (a read that fails, data that is damaged, longer or shorter): the
// stream then inflates it again from its start, and says what is wrong in
// the words it always has.
bool InflateWhole(Bytes& bytes, const MemberRecord& member, const Put& put, bool& given) {
  given = false;
  if (member.packed == 0 || member.packed > InflatedWhole || member.size > InflatedWhole)
    return false;
  WholeInflater* kept = WholeInflater::Take();
  if (kept == nullptr) return false;
  bool inflated = false;
  std::size_t packed = static_cast<std::size_t>(member.packed);
  std::size_t size = static_cast<std::size_t>(member.size);
  char* in = kept->packed.For(packed);
  char* out = kept->unpacked.For(std::max<std::size_t>(size, 1));
  std::size_t used = 0, made = 0;
  if (bytes.ReadAt(member.data, in, packed) &&
      libdeflate_deflate_decompress_ex(kept->decompressor_, in, packed, out, size, &used, &made) ==
          LIBDEFLATE_SUCCESS &&
      made == size) {
    inflated = given = true;
    // In pieces no larger than the stream's, as every put has them.
    for (std::size_t at = 0; given && at < size; at += archives::Scratch::Size) {
      given = put(out + at, std::min(archives::Scratch::Size, size - at));
    }
  }
  kept->Give();
  return inflated;
}

bool Bunzip(PackedRange& in, const Put& put) {
  bz_stream bz{};
  if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) {
    SetError(ErrorSystem, "the decompressor could not start");
    return false;
  }
  std::vector<char> out(1 << 16);
  int result = BZ_OK;
  bool ok = true;
  while (ok && result != BZ_STREAM_END) {
    const char* piece = nullptr;
    std::size_t count = 0;
    if (bz.avail_in == 0) {
      if (!in.Piece(piece, count)) {
        // The last of the output may still be held.
        bz.next_out = out.data();
        bz.avail_out = static_cast<unsigned>(out.size());
        result = BZ2_bzDecompress(&bz);
        if (result == BZ_STREAM_END || (result == BZ_OK && bz.avail_out < out.size())) {
          ok = put(out.data(), out.size() - bz.avail_out);
          continue;
        }
        ok = !in.Failed() && MemberDamaged("ends before its bzip2 data does");
        break;
      }
      bz.next_in = const_cast<char*>(piece);
      bz.avail_in = static_cast<unsigned>(count);
    }
    bz.next_out = out.data();
    bz.avail_out = static_cast<unsigned>(out.size());
    result = BZ2_bzDecompress(&bz);
    if (result != BZ_OK && result != BZ_STREAM_END) {
      ok = MemberDamaged("holds bzip2 data that is not valid");
      break;
    }
    ok = put(out.data(), out.size() - bz.avail_out);
  }
  BZ2_bzDecompressEnd(&bz);
  return ok;
}

}  // namespace

std::string CannotUnpack(const MemberRecord& member) {
  if ((member.flags & (FlagEncrypted | FlagStrongEncryption)) != 0) return "is encrypted";
  switch (member.method) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 8:
    case 9:
    case 12:
    case 14:
    case 93:
    case 95:
      return std::string();
    default:
      return "uses compression method " + std::to_string(member.method) +
             ", which klaricom cannot read";
  }
}

bool Unpack(Bytes& bytes, const MemberRecord& member, std::uint64_t& budget, const Put& put) {
  if (std::string why = CannotUnpack(member); !why.empty()) {
    bool encrypted = (member.flags & (FlagEncrypted | FlagStrongEncryption)) != 0;
    SetError(ErrorCannotRead, why, encrypted ? VerdictEncrypted : nullptr);
    return false;
  }
  // libdeflate's CRC-32 is zlib's, faster.
  std::uint32_t crc = 0;
  archives::Meter meter(member.size, budget, put, [&crc](const char* piece, std::size_t count) {
    crc = libdeflate_crc32(crc, piece, count);
  });
  Put counted = meter.Taker();
  PackedRange in(bytes, member.data, member.packed);
  bool ok = false;
  std::string why;
  switch (member.method) {
    case 0: {
      if (member.packed != member.size)
        return MemberDamaged("has a stored size that is not its size");
      // Larger than what is left, it is not begun.
      if (member.size > budget) {
        SetError(ErrorDamaged,
                 "the archive unpacks to more than the limit for one archive (--unpack-limit)",
                 VerdictOverLimit);
        return false;
      }
      ok = archives::PutStored(in, counted);
      break;
    }
    case 1:
      ok = Unshrink(in, member.size, counted, why);
      break;
    case 2:
    case 3:
    case 4:
    case 5:
      ok = Unreduce(in, member.size, member.method - 1, counted, why);
      break;
    case 6:
      ok = Explode(in, member.size, member.flags, counted, why);
      break;
    case 8: {
      bool given = false;
      ok = InflateWhole(bytes, member, counted, given) ? given : Inflate(in, counted);
      break;
    }
    case 9:
      ok = Inflate64(in, member.size, counted, why);
      break;
    case 12:
      ok = Bunzip(in, counted);
      break;
    default: {
      NextPiece next = [&in](const char*& piece, std::size_t& count) {
        return in.Piece(piece, count);
      };
      ok = member.method == 14   ? UnpackLzma(next, member.size, counted, why)
           : member.method == 93 ? UnpackZstd(next, member.size, counted, why)
                                 : UnpackXz(next, member.size, counted, why);
      break;
    }
  }
  if (!meter.Finish(ok, why, in)) return false;
  if (crc != member.crc) return MemberDamaged("fails its CRC check");
  return true;
}

}  // namespace host::zip
