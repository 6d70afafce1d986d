// A 7z archive's coders, read from its headers far enough to bound the
// memory they ask for.
#include "platform/archives/libarchive/seven_zip_coders.h"

#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/little_endian.h"

namespace host::archives {

namespace {

// The property ids of the headers.
enum : unsigned char {
  End = 0x00,
  Header = 0x01,
  ArchiveProperties = 0x02,
  AdditionalStreamsInfo = 0x03,
  MainStreamsInfo = 0x04,
  FilesInfo = 0x05,
  PackInfo = 0x06,
  UnpackInfo = 0x07,
  SubStreamsInfo = 0x08,
  Size = 0x09,
  Crc = 0x0A,
  Folder = 0x0B,
  CodersUnpackSize = 0x0C,
  NumUnpackStream = 0x0D,
  EncodedHeader = 0x17,
};

bool TooLarge() {
  SetError(ErrorCannotRead,
           "the archive needs more memory to unpack than klaricom gives one (" +
               std::to_string(LargestCoderMemory >> 20) + " MiB)",
           VerdictOverLimit);
  return false;
}

// The bytes of a header, read in order; any read past their end fails.
class Fields {
 public:
  explicit Fields(const std::vector<unsigned char>& bytes) : bytes_(bytes) {}

  bool Byte(unsigned char& value) {
    if (at_ >= bytes_.size()) return false;
    value = bytes_[at_++];
    return true;
  }

  // A number: the leading one bits of its first byte count the bytes that
  // follow (little-endian), the rest of that byte its highest part.
  bool Number(std::uint64_t& value) {
    unsigned char first = 0;
    if (!Byte(first)) return false;
    value = 0;
    for (int extra = 0; extra < 8; ++extra) {
      unsigned char mask = static_cast<unsigned char>(0x80 >> extra);
      if ((first & mask) == 0) {
        std::uint64_t low = 0;
        if (!Little(extra, low)) return false;
        value = low | (static_cast<std::uint64_t>(first & (mask - 1)) << (8 * extra));
        return true;
      }
    }
    return Little(8, value);
  }

  bool Skip(std::uint64_t count) {
    if (count > bytes_.size() - at_) return false;
    at_ += static_cast<std::size_t>(count);
    return true;
  }

  const unsigned char* Here() const { return bytes_.data() + at_; }
  std::size_t Left() const { return bytes_.size() - at_; }

 private:
  bool Little(int count, std::uint64_t& value) {
    if (static_cast<std::size_t>(count) > Left()) return false;
    value = 0;
    for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes_[at_ + i];
    at_ += count;
    return true;
  }

  const std::vector<unsigned char>& bytes_;
  std::size_t at_ = 0;
};

// One coder of a folder: its method and properties.
struct Coder {
  std::string method;
  std::vector<unsigned char> properties;
};

const std::string Lzma("\x03\x01\x01", 3);
const std::string Lzma2("\x21", 1);
const std::string Ppmd("\x03\x04\x01", 3);
const std::string Aes("\x06\xF1\x07\x01", 4);
const std::string Copy("\x00", 1);

// What a coder asks for: the dictionary of LZMA and LZMA2, the model of PPMd.
bool WithinBound(const Coder& coder) {
  const std::vector<unsigned char>& p = coder.properties;
  std::uint64_t memory = 0;
  if ((coder.method == Lzma || coder.method == Ppmd) && p.size() >= 5) {
    memory = Get32(p.data() + 1);
  } else if (coder.method == Lzma2 && !p.empty()) {
    // Two or three times a power of two; 40 is the largest, 4 GiB less one.
    memory = p[0] >= 40 ? 0xFFFFFFFFu : (std::uint64_t{2} | (p[0] & 1)) << (p[0] / 2 + 11);
  }
  return memory <= LargestCoderMemory || TooLarge();
}

// What the header's streams are: the packed streams' place and sizes, each
// folder's coders and the sizes they unpack to.
struct Streams {
  std::uint64_t packAt = 0;
  std::vector<std::uint64_t> packSizes;
  std::vector<std::vector<Coder>> folders;
  std::vector<std::uint64_t> unpackSizes;  // each folder's last, which is its whole
};

// count digests, each present or not; which are, into present where asked.
bool Digests(Fields& f, std::uint64_t count, std::vector<bool>* present = nullptr) {
  unsigned char all = 0;
  if (!f.Byte(all)) return false;
  std::uint64_t defined = count;
  if (present != nullptr) present->assign(count <= f.Left() * 8 ? count : 0, all != 0);
  if (all == 0) {
    if ((count + 7) / 8 > f.Left()) return false;
    defined = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      bool bit = (f.Here()[i / 8] >> (7 - i % 8)) & 1;
      defined += bit;
      if (present != nullptr) (*present)[i] = bit;
    }
    f.Skip((count + 7) / 8);
  }
  return defined <= f.Left() / 4 && f.Skip(defined * 4);
}

bool ReadFolder(Fields& f, std::vector<Coder>& coders, std::uint64_t& outs) {
  std::uint64_t count = 0, ins = 0;
  outs = 0;
  if (!f.Number(count) || count == 0 || count > 64) return false;
  for (std::uint64_t i = 0; i < count; ++i) {
    unsigned char flags = 0;
    if (!f.Byte(flags) || (flags & 0xC0) != 0) return false;
    Coder coder;
    std::size_t idSize = flags & 0x0F;
    if (idSize > f.Left()) return false;
    coder.method.assign(reinterpret_cast<const char*>(f.Here()), idSize);
    f.Skip(idSize);
    std::uint64_t in = 1, out = 1;
    if ((flags & 0x10) != 0 && (!f.Number(in) || !f.Number(out) || in > 64 || out > 64))
      return false;
    ins += in;
    outs += out;
    if ((flags & 0x20) != 0) {
      std::uint64_t size = 0;
      if (!f.Number(size) || size > f.Left()) return false;
      coder.properties.assign(f.Here(), f.Here() + size);
      f.Skip(size);
    }
    coders.push_back(std::move(coder));
  }
  if (outs == 0 || ins < outs - 1) return false;
  std::uint64_t pairs = outs - 1, value = 0;
  for (std::uint64_t i = 0; i < 2 * pairs; ++i)
    if (!f.Number(value)) return false;
  std::uint64_t packed = ins - pairs;
  for (std::uint64_t i = 0; packed > 1 && i < packed; ++i)
    if (!f.Number(value)) return false;
  return true;
}

// The rest of a folders' record after their sizes: their digests and its end.
bool ReadFolderDigests(Fields& f, std::uint64_t folders, std::vector<bool>& digested) {
  for (unsigned char id = 0; f.Byte(id);) {
    if (id == End) return true;
    if (id != Crc || !Digests(f, folders, &digested)) return false;
  }
  return false;
}

// A sub-streams' record, to its end: how many files each folder holds, their
// sizes and their digests.
bool ReadSubStreams(Fields& f, const Streams& s, const std::vector<bool>& digested) {
  std::vector<std::uint64_t> files(s.folders.size(), 1);
  for (unsigned char id = 0; f.Byte(id);) {
    if (id == End) return true;
    if (id == NumUnpackStream) {
      for (std::uint64_t& count : files)
        if (!f.Number(count) || count > f.Left() + 1) return false;
    } else if (id == Size) {
      std::uint64_t size = 0;
      for (std::uint64_t count : files)
        for (std::uint64_t k = 1; k < count; ++k)
          if (!f.Number(size)) return false;
    } else if (id == Crc) {
      // A folder of one file whose digest the folder gave has none here.
      std::uint64_t unknown = 0;
      for (std::size_t i = 0; i < files.size(); ++i)
        unknown += files[i] == 1 && i < digested.size() && digested[i] ? 0 : files[i];
      if (!Digests(f, unknown)) return false;
    } else {
      return false;
    }
  }
  return false;
}

// A streams' record: its packed streams, its folders' coders and sizes, and
// with whole, what follows them (their digests, the sub-streams) to its end.
bool ReadStreams(Fields& f, Streams& s, bool whole = false) {
  std::vector<bool> digested;
  for (;;) {
    unsigned char id = 0;
    if (!f.Byte(id)) return false;
    if (id == End) return true;
    if (id == PackInfo) {
      std::uint64_t count = 0;
      if (!f.Number(s.packAt) || !f.Number(count) || count > f.Left()) return false;
      for (unsigned char part = 0; f.Byte(part) && part != End;) {
        if (part == Size) {
          s.packSizes.resize(count);
          for (std::uint64_t& size : s.packSizes)
            if (!f.Number(size)) return false;
        } else if (part != Crc || !Digests(f, count)) {
          return false;
        }
      }
    } else if (id == UnpackInfo) {
      unsigned char folder = 0, external = 0;
      std::uint64_t count = 0;
      if (!f.Byte(folder) || folder != Folder || !f.Number(count) || count > f.Left() ||
          !f.Byte(external) || external != 0)
        return false;
      std::vector<std::uint64_t> outs(count);
      s.folders.resize(count);
      for (std::uint64_t i = 0; i < count; ++i)
        if (!ReadFolder(f, s.folders[i], outs[i])) return false;
      unsigned char sizes = 0;
      if (!f.Byte(sizes) || sizes != CodersUnpackSize) return false;
      for (std::uint64_t out : outs) {
        std::uint64_t size = 0;
        for (std::uint64_t k = 0; k < out; ++k)
          if (!f.Number(size)) return false;
        s.unpackSizes.push_back(size);
      }
      // Nothing after names a coder.
      if (!whole) return true;
      if (!ReadFolderDigests(f, count, digested)) return false;
    } else if (id == SubStreamsInfo && whole) {
      if (!ReadSubStreams(f, s, digested)) return false;
    } else {
      return false;
    }
  }
}

// Every file has a name of one character at least, and its end, in UTF-16:
// a header that declares more files than its names can hold is refused
// before libarchive sets aside room for each.
bool FilesWithinBound(Fields& f) {
  std::uint64_t files = 0;
  if (!f.Number(files)) return Damaged("its header does not read");
  return files <= f.Left() / 4 || Damaged("its header declares more members than it can hold");
}

bool FoldersWithinBound(const Streams& s) {
  for (const std::vector<Coder>& folder : s.folders)
    for (const Coder& coder : folder)
      if (!WithinBound(coder)) return false;
  return true;
}

bool Read(Bytes& bytes, std::uint64_t at, std::uint64_t count, std::vector<unsigned char>& into) {
  if (at > bytes.Size() || count > bytes.Size() - at)
    return Damaged("its header lies past its end");
  into.resize(static_cast<std::size_t>(count));
  return bytes.ReadAt(at, into.data(), into.size());
}

// The packed header's one folder unpacked: copied, or LZMA or LZMA2 whose
// dictionary was bounded already.
bool UnpackHeader(const Coder& coder, const std::vector<unsigned char>& packed, std::uint64_t size,
                  std::vector<unsigned char>& header) {
  if (coder.method == Copy) {
    if (packed.size() < size) return Damaged("its header is cut short");
    header.assign(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(size));
    return true;
  }
  lzma_filter filters[2] = {{coder.method == Lzma ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA2, nullptr},
                            {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_properties_decode(&filters[0], nullptr, coder.properties.data(),
                             coder.properties.size()) != LZMA_OK)
    return Damaged("its header's coder is not valid");
  // No distance reaches past the header's start: a dictionary as large as
  // the header does.
  auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
  if (options->dict_size > size)
    options->dict_size = static_cast<std::uint32_t>(std::max<std::uint64_t>(size, 4096));
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_ret started = lzma_raw_decoder(&stream, filters);
  std::free(filters[0].options);
  if (started != LZMA_OK) {
    SetError(ErrorSystem, "the decompressor could not start");
    return false;
  }
  header.resize(static_cast<std::size_t>(size));
  stream.next_in = packed.data();
  stream.avail_in = packed.size();
  stream.next_out = header.data();
  stream.avail_out = header.size();
  lzma_ret result = LZMA_OK;
  while (result == LZMA_OK && stream.avail_out > 0) {
    std::size_t before = stream.avail_in + stream.avail_out;
    result = lzma_code(&stream, stream.avail_in > 0 ? LZMA_RUN : LZMA_FINISH);
    if (result == LZMA_OK && stream.avail_in + stream.avail_out == before) break;
  }
  bool whole = stream.avail_out == 0;
  lzma_end(&stream);
  return whole || Damaged("its header does not unpack");
}

}  // namespace

bool SevenZipCodersWithinBound(Bytes& bytes) {
  unsigned char start[32];
  if (bytes.Size() < sizeof start) return Damaged("it ends early");
  if (!bytes.ReadAt(0, start, sizeof start)) return false;
  std::uint64_t offset = Get64(start + 12), size = Get64(start + 20);
  if (size == 0) return true;  // an empty archive
  if (size > LargestCoderMemory) return Damaged("its header is larger than any 7-Zip writes");
  if (offset > bytes.Size()) return Damaged("its header lies past its end");
  std::vector<unsigned char> header;
  if (!Read(bytes, 32 + offset, size, header)) return false;
  if (static_cast<std::uint32_t>(::crc32(0, header.data(), static_cast<uInt>(header.size()))) !=
      Get32(start + 28))
    return Damaged("its header fails its CRC");
  // A packed header is described by a streams' record of its own; 7-Zip
  // packs it once, a hostile archive may nest it.
  for (int depth = 0;; ++depth) {
    Fields f(header);
    unsigned char id = 0;
    if (!f.Byte(id)) return Damaged("its header is empty");
    if (id == Header) {
      if (!f.Byte(id)) return Damaged("its header is cut short");
      if (id == ArchiveProperties) {
        for (unsigned char type = 0; f.Byte(type) && type != End;) {
          std::uint64_t length = 0;
          if (!f.Number(length) || !f.Skip(length)) return Damaged("its header does not read");
        }
        if (!f.Byte(id)) return Damaged("its header is cut short");
      }
      // 7-Zip writes no additional streams, and they would hide coders.
      if (id == AdditionalStreamsInfo) return Damaged("its header does not read");
      Streams s;
      if (id == MainStreamsInfo) {
        Fields streams = f;
        if (!ReadStreams(streams, s)) return Damaged("its header does not read");
        if (!FoldersWithinBound(s)) return false;
        // Past the streams, where that reads as 7-Zip writes it: what the
        // files' record declares.
        Streams whole;
        if (!ReadStreams(f, whole, true) || !f.Byte(id)) return true;
      }
      return id != FilesInfo || FilesWithinBound(f);
    }
    if (id != EncodedHeader || depth >= 4) return Damaged("its header does not read");
    Streams s;
    if (!ReadStreams(f, s)) return Damaged("its packed header does not read");
    for (const std::vector<Coder>& folder : s.folders) {
      for (const Coder& coder : folder) {
        if (coder.method != Aes) continue;
        SetError(ErrorCannotRead, "it is encrypted", VerdictEncrypted);
        return false;
      }
    }
    if (s.folders.size() != 1 || s.packSizes.size() != 1 || s.unpackSizes.size() != 1 ||
        s.folders[0].size() != 1)
      return Damaged("its packed header does not read");
    if (!FoldersWithinBound(s)) return false;
    const Coder& coder = s.folders[0][0];
    if (coder.method != Copy && coder.method != Lzma && coder.method != Lzma2)
      return Damaged("its header is packed by a method klaricom does not read");
    if (s.unpackSizes[0] > LargestCoderMemory || s.packAt > bytes.Size())
      return Damaged("its packed header does not read");
    std::vector<unsigned char> packed;
    if (!Read(bytes, 32 + s.packAt, s.packSizes[0], packed)) return false;
    std::vector<unsigned char> unpacked;
    if (!UnpackHeader(coder, packed, s.unpackSizes[0], unpacked)) return false;
    header = std::move(unpacked);
  }
}

}  // namespace host::archives
