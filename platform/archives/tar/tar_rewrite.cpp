// A TAR archive written anew with one member changed, and read back.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "platform/archives/tar/tar_headers.h"
#include "platform/base/errors.h"
#include "platform/drive/drive.h"
#include "platform/drive/temporary_file.h"

namespace host::archives::tar {

namespace {

constexpr std::size_t Chunk = 1 << 16;

// Writes to out, each piece after the one before.
class Writer {
 public:
  explicit Writer(File& out) : out_(out) {}
  bool Put(const void* bytes, std::size_t count) {
    const char* from = static_cast<const char*>(bytes);
    while (count > 0) {
      unsigned part = static_cast<unsigned>(std::min(count, Chunk));
      int put = out_.Write(static_cast<std::int64_t>(at_), from, part);
      if (put != static_cast<int>(part)) {
        if (put >= 0) SetError(ErrorSystem, "the new archive could not be written whole");
        return false;
      }
      at_ += part;
      from += part;
      count -= part;
    }
    return true;
  }
  bool Copy(Bytes& from, std::uint64_t position, std::uint64_t count) {
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(count, Chunk)));
    while (count > 0) {
      std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(count, Chunk));
      if (!from.ReadAt(position, buffer.data(), part) || !Put(buffer.data(), part)) return false;
      position += part;
      count -= part;
    }
    return true;
  }
  // Zeros up to the next block.
  bool Pad() {
    static const char zeros[Block] = {};
    std::size_t over = static_cast<std::size_t>(at_ % Block);
    return over == 0 || Put(zeros, Block - over);
  }

 private:
  File& out_;
  std::uint64_t at_ = 0;
};

// The bytes of a temporary file, for the copy loop.
class FileBytes : public Bytes {
 public:
  explicit FileBytes(TemporaryFile& file) : file_(file) {}
  std::uint64_t Size() const override { return static_cast<std::uint64_t>(file_.Length()); }
  bool ReadAt(std::uint64_t position, void* into, std::size_t count) override {
    return file_.Read(static_cast<std::int64_t>(position), into, static_cast<unsigned>(count)) ==
           static_cast<int>(count);
  }

 private:
  TemporaryFile& file_;
};

bool ReadHeader(Bytes& bytes, std::uint64_t at, Header& h) {
  return bytes.ReadAt(at, h.data(), Block);
}

// Sets a name field (and the prefix, for a POSIX header) to name; false if
// it does not fit.
bool SetHeaderName(Header& h, const std::string& name) {
  bool posix = std::memcmp(h.data() + MagicAt, "ustar\0", 6) == 0;
  std::string prefix, rest = name;
  if (name.size() > NameSize) {
    if (!posix) return false;
    // Split at a "/" that leaves each part its field.
    std::size_t slash = name.rfind('/', PrefixSize);
    while (slash != std::string::npos && name.size() - slash - 1 > NameSize)
      slash = std::string::npos;
    if (slash == std::string::npos || slash == 0) return false;
    prefix = name.substr(0, slash);
    rest = name.substr(slash + 1);
  }
  std::memset(h.data() + NameAt, 0, NameSize);
  std::memcpy(h.data() + NameAt, rest.data(), rest.size());
  if (posix) {
    std::memset(h.data() + PrefixAt, 0, PrefixSize);
    std::memcpy(h.data() + PrefixAt, prefix.data(), prefix.size());
  }
  return true;
}

// An extended header written anew with data: its header as it was but for
// its size and checksum.
bool PutExtended(Bytes& old, std::uint64_t at, const std::string& data, Writer& out) {
  Header h;
  if (!ReadHeader(old, at, h)) return false;
  if (!SetNumber(h.data() + SizeAt, SizeSize, data.size())) return false;
  SetChecksum(h);
  return out.Put(h.data(), Block) && out.Put(data.data(), data.size()) && out.Pad();
}

// The changed member's pax records: its path and size as they are now.
bool NewPaxData(Bytes& old, const Entry& e, const std::string* name, const std::uint64_t* size,
                std::string& data) {
  std::string was(static_cast<std::size_t>(e.paxSize), '\0');
  if (!old.ReadAt(e.pax + Block, was.data(), was.size())) return false;
  std::vector<PaxRecord> records;
  if (!PaxRecords(was, records)) {
    SetError(ErrorDamaged, "the archive is damaged: a pax header holds no records");
    return false;
  }
  data.clear();
  for (const PaxRecord& r : records) {
    if (r.key == "path" && name != nullptr)
      data += PaxRecordOf(r.key, *name);
    else if (r.key == "size" && size != nullptr)
      data += PaxRecordOf(r.key, std::to_string(*size));
    else
      data += r.raw;
  }
  return true;
}

bool PutChanged(Bytes& old, const Archive& archive, const Change& change, Writer& out,
                Written& written) {
  const Entry& e = archive.entries[change.index];
  const Member& m = archive.members[change.index];
  written.name = change.name.empty() ? m.name : change.name;
  const std::string* name = change.name.empty() ? nullptr : &change.name;

  // The new contents first, into a temporary file: the header before them
  // gives their size. (A member changed may be an archive written anew.)
  std::unique_ptr<TemporaryFile> contents;
  if (change.contents) {
    contents = TemporaryFile::Make();
    uLong crc = ::crc32(0, nullptr, 0);
    std::uint64_t at = 0;
    bool made = change.contents([&](const char* piece, std::size_t count) {
      crc = ::crc32(crc, reinterpret_cast<const Bytef*>(piece), static_cast<uInt>(count));
      for (std::size_t done = 0; done < count;) {
        unsigned part = static_cast<unsigned>(std::min(count - done, Chunk));
        if (contents->Write(static_cast<std::int64_t>(at), piece + done, part) !=
            static_cast<int>(part))
          return false;
        at += part;
        done += part;
      }
      return true;
    });
    if (!made) return false;
    written.size = at;
    written.crc = static_cast<std::uint32_t>(crc);
  } else {
    written.size = m.size;
  }
  const std::uint64_t* size = change.contents ? &written.size : nullptr;

  // The blocks before its own header, the extended ones that name it or
  // size it made anew.
  std::uint64_t at = e.start;
  struct Special {
    std::uint64_t at, size;
    bool pax;
  };
  std::vector<Special> specials;
  if (e.pax != None) specials.push_back({e.pax, e.paxSize, true});
  if (e.longName != None) specials.push_back({e.longName, e.longNameSize, false});
  std::sort(specials.begin(), specials.end(),
            [](const Special& a, const Special& b) { return a.at < b.at; });
  for (const Special& s : specials) {
    if (!out.Copy(old, at, s.at - at)) return false;
    std::uint64_t after = s.at + Block + (s.size + Block - 1) / Block * Block;
    if (s.pax && (name != nullptr || size != nullptr)) {
      std::string data;
      if (!NewPaxData(old, e, name, size, data) || !PutExtended(old, s.at, data, out)) return false;
    } else if (!s.pax && name != nullptr) {
      if (!PutExtended(old, s.at, *name + std::string(1, '\0'), out)) return false;
    } else if (!out.Copy(old, s.at, after - s.at)) {
      return false;
    }
    at = after;
  }
  if (!out.Copy(old, at, e.header - at)) return false;

  // Its own header: the name where the header holds it, the size, the checksum.
  Header h;
  if (!ReadHeader(old, e.header, h)) return false;
  // A name that an extended header holds is set in the header too where the
  // header held it whole, for the readers that know no extended headers.
  bool elsewhere = e.paxPath || e.longName != None;
  if (name != nullptr && (!elsewhere || e.headerName == m.name)) {
    if (!SetHeaderName(h, *name) && !elsewhere) {
      SetError(ErrorNotAllowed, "the new name does not fit in the member's TAR header");
      return false;
    }
  }
  if (size != nullptr && !SetNumber(h.data() + SizeAt, SizeSize, *size)) return false;
  SetChecksum(h);
  if (!out.Put(h.data(), Block)) return false;
  if (contents) {
    FileBytes from(*contents);
    return out.Copy(from, 0, written.size) && out.Pad();
  }
  return out.Copy(old, e.data, e.end - e.data);
}

// Whether count bytes at a in one and at b in the other are the same.
bool Same(Bytes& one, std::uint64_t a, Bytes& other, std::uint64_t b, std::uint64_t count) {
  std::vector<char> x(Chunk), y(Chunk);
  while (count > 0) {
    std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(count, Chunk));
    if (!one.ReadAt(a, x.data(), part) || !other.ReadAt(b, y.data(), part)) return false;
    if (std::memcmp(x.data(), y.data(), part) != 0) return false;
    a += part;
    b += part;
    count -= part;
  }
  return true;
}

bool Differs(const std::string& what) {
  SetError(ErrorDamaged, "the archive written anew does not read back as written: " + what);
  return false;
}

}  // namespace

bool Rewrite(Bytes& old, const Archive& archive, const Change& change, File& out,
             Written& written) {
  if (change.index >= archive.entries.size()) {
    SetError(ErrorNotAllowed, "it is not a member of the archive");
    return false;
  }
  Writer writer(out);
  for (std::size_t i = 0; i < archive.entries.size(); ++i) {
    const Entry& e = archive.entries[i];
    bool put = i == change.index ? PutChanged(old, archive, change, writer, written)
                                 : writer.Copy(old, e.start, e.end - e.start);
    if (!put) return false;
  }
  return writer.Copy(old, archive.rest, old.Size() - archive.rest);
}

bool CheckRewrite(Bytes& old, const Archive& before, Bytes& now, const Change& change,
                  const Written& written, Archive& after) {
  if (!ReadArchive(now, after)) return false;
  if (after.entries.size() != before.entries.size()) return Differs("its members differ");
  for (std::size_t i = 0; i < before.entries.size(); ++i) {
    const Entry& a = before.entries[i];
    const Entry& b = after.entries[i];
    if (i == change.index) continue;
    if (a.end - a.start != b.end - b.start || !Same(old, a.start, now, b.start, a.end - a.start))
      return Differs("a member that was copied changed");
  }
  std::uint64_t rest = old.Size() - before.rest;
  if (now.Size() - after.rest != rest || !Same(old, before.rest, now, after.rest, rest))
    return Differs("what follows the members changed");
  const Member& m = after.members[change.index];
  if (m.name != written.name) return Differs("the member's name");
  if (m.size != written.size) return Differs("the member's size");
  if (!change.contents)
    return Same(old, before.entries[change.index].data, now, after.entries[change.index].data,
                m.size) ||
           Differs("the member's data");
  uLong crc = ::crc32(0, nullptr, 0);
  std::vector<char> buffer(Chunk);
  for (std::uint64_t done = 0; done < m.size;) {
    std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(m.size - done, Chunk));
    if (!now.ReadAt(m.data + done, buffer.data(), part)) return false;
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(part));
    done += part;
  }
  return crc == written.crc || Differs("the member's contents");
}

}  // namespace host::archives::tar
