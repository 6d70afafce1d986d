// A TAR archive written anew with one member changed, and read back.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "platform/archives/file_bytes.h"
#include "platform/archives/packed_range.h"
#include "platform/archives/tar/tar_headers.h"
#include "platform/base/errors.h"
#include "platform/drive/drive.h"
#include "platform/drive/temporary_file.h"

namespace host::archives::tar {

namespace {

// Zeros up to the next block.
bool Pad(Writer& out) {
  static const char zeros[Block] = {};
  std::size_t over = static_cast<std::size_t>(out.Position() % Block);
  return over == 0 || out.Put(zeros, Block - over);
}

bool PutHeader(Writer& out, const Header& h) {
  return out.Put(reinterpret_cast<const char*>(h.data()), Block);
}

// count bytes of from at position, given to out.
bool CopyRange(Bytes& from, std::uint64_t position, std::uint64_t count, Writer& out) {
  return Copy(from, position, position + count, out);
}

// Whether count bytes at a in one and at b in the other are the same.
bool Same(Bytes& one, std::uint64_t a, Bytes& other, std::uint64_t b, std::uint64_t count) {
  return SameBytes(one, a, a + count, other, b);
}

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
  return PutHeader(out, h) && out.Put(data) && Pad(out);
}

// What changes of one member's blocks.
struct EntryChange {
  const std::string* name = nullptr;  // its new name
  const std::string* link = nullptr;  // the new name of the member it links to
  TemporaryFile* contents = nullptr;  // its new contents, written as a plain file
  std::uint64_t size = 0;             // their length
};

// The member's pax records as they are now: its path, size and link, and a
// sparse member's records dropped where it is written plain.
bool NewPaxData(Bytes& old, const Entry& e, const EntryChange& c, std::string& data) {
  std::string was(static_cast<std::size_t>(e.paxSize), '\0');
  if (!old.ReadAt(e.pax + Block, was.data(), was.size())) return false;
  std::vector<PaxRecord> records;
  if (!PaxRecords(was, records)) {
    return Damaged("a pax header holds no records");
  }
  // A sparse member may be named by its sparse records alone.
  const bool sparseNamed = !e.sparseName.empty();
  const bool plain = c.contents != nullptr && e.sparse;
  const std::string* path = c.name != nullptr      ? c.name
                            : plain && sparseNamed ? &e.sparseName
                                                   : nullptr;
  bool pathPut = false;
  data.clear();
  for (const PaxRecord& r : records) {
    if (r.key.rfind("GNU.sparse.", 0) == 0) {
      if (plain) continue;
      data += r.key == "GNU.sparse.name" && c.name != nullptr ? PaxRecordOf(r.key, *c.name) : r.raw;
    } else if (r.key == "path" && path != nullptr && (!sparseNamed || plain)) {
      data += PaxRecordOf(r.key, *path);
      pathPut = true;
    } else if (r.key == "size" && c.contents != nullptr) {
      data += PaxRecordOf(r.key, std::to_string(c.size));
    } else if (r.key == "linkpath" && c.link != nullptr) {
      data += PaxRecordOf(r.key, *c.link);
    } else {
      data += r.raw;
    }
  }
  if (plain && sparseNamed && !pathPut) data += PaxRecordOf("path", *path);
  return true;
}

// Sets the link name field; false if it does not fit.
bool SetLinkName(Header& h, const std::string& name) {
  if (name.size() > LinkSize) return false;
  std::memset(h.data() + LinkAt, 0, LinkSize);
  std::memcpy(h.data() + LinkAt, name.data(), name.size());
  return true;
}

std::string FieldText(const Header& h, std::size_t at, std::size_t size) {
  std::size_t length = 0;
  while (length < size && h[at + length] != 0) ++length;
  return std::string(reinterpret_cast<const char*>(h.data() + at), length);
}

// The member's blocks written anew as c says, the rest of them as they were.
bool PutEntry(Bytes& old, const Entry& e, const Member& m, const EntryChange& c, Writer& out) {
  // The blocks before its own header, the extended ones that name it, size
  // it or hold its link made anew.
  std::uint64_t at = e.start;
  enum class Kind { Pax, LongName, LongLink };
  struct Special {
    std::uint64_t at, size;
    Kind kind;
  };
  std::vector<Special> specials;
  if (e.pax != None) specials.push_back({e.pax, e.paxSize, Kind::Pax});
  if (e.longName != None) specials.push_back({e.longName, e.longNameSize, Kind::LongName});
  if (e.longLink != None) specials.push_back({e.longLink, e.longLinkSize, Kind::LongLink});
  std::sort(specials.begin(), specials.end(),
            [](const Special& a, const Special& b) { return a.at < b.at; });
  for (const Special& s : specials) {
    if (!CopyRange(old, at, s.at - at, out)) return false;
    std::uint64_t after = s.at + Block + (s.size + Block - 1) / Block * Block;
    bool put = true;
    if (s.kind == Kind::Pax && (c.name != nullptr || c.contents != nullptr || c.link != nullptr)) {
      std::string data;
      put = NewPaxData(old, e, c, data) && PutExtended(old, s.at, data, out);
    } else if (s.kind == Kind::LongName && c.name != nullptr) {
      put = PutExtended(old, s.at, *c.name + std::string(1, '\0'), out);
    } else if (s.kind == Kind::LongLink && c.link != nullptr) {
      put = PutExtended(old, s.at, *c.link + std::string(1, '\0'), out);
    } else {
      put = CopyRange(old, s.at, after - s.at, out);
    }
    if (!put) return false;
    at = after;
  }
  if (!CopyRange(old, at, e.header - at, out)) return false;

  // Its own header: the name and link where the header holds them, the
  // size, the checksum.
  Header h;
  if (!ReadHeader(old, e.header, h)) return false;
  // A name that an extended header holds is set in the header too where the
  // header held it whole, for the readers that know no extended headers.
  bool elsewhere = e.paxPath || e.longName != None || !e.sparseName.empty();
  if (c.name != nullptr && (!elsewhere || e.headerName == m.name)) {
    if (!SetHeaderName(h, *c.name) && !elsewhere) {
      SetError(ErrorNotAllowed, "the new name does not fit in the member's TAR header");
      return false;
    }
  }
  bool linkElsewhere = e.paxLink || e.longLink != None;
  if (c.link != nullptr && (!linkElsewhere || FieldText(h, LinkAt, LinkSize) == e.linkName)) {
    if (!SetLinkName(h, *c.link) && !linkElsewhere) {
      SetError(ErrorNotAllowed,
               "the new name does not fit in the TAR header of a hard link that names the member");
      return false;
    }
  }
  if (c.contents != nullptr) {
    if (!SetNumber(h.data() + SizeAt, SizeSize, c.size)) return false;
    // A sparse member healed is a plain file: GNU's own sparse header loses
    // its map and real size (its map's blocks are not written).
    if (e.sparse && !e.sparseName.empty()) SetHeaderName(h, e.sparseName);
    if (e.oldSparse) {
      h[TypeAt] = '0';
      std::memset(h.data() + 386, 0, 495 - 386);
    }
  }
  SetChecksum(h);
  if (!PutHeader(out, h)) return false;
  if (c.contents != nullptr) {
    FileBytes from(*c.contents, c.size);
    return CopyRange(from, 0, c.size, out) && Pad(out);
  }
  return CopyRange(old, e.header + Block, e.end - e.header - Block, out);
}

bool Differs(const std::string& what) {
  SetError(ErrorDamaged, "the archive written anew does not read back as written: " + what);
  return false;
}

// The new contents, into a temporary file: the header before them gives
// their size. (A member changed may be an archive written anew.)
std::unique_ptr<TemporaryFile> NewContents(const Change& change, Written& written) {
  auto contents = TemporaryFile::Make();
  uLong crc = ::crc32(0, nullptr, 0);
  Writer to(*contents);
  bool made = change.contents([&](const char* piece, std::size_t count) {
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(piece), static_cast<uInt>(count));
    return to.Put(piece, count);
  });
  if (!made || !to.Drain()) return nullptr;
  written.size = to.Position();
  written.crc = static_cast<std::uint32_t>(crc);
  return contents;
}

}  // namespace

bool Rewrite(Bytes& old, const Listing& archive, const Change& change, File& out,
             Written& written) {
  if (change.index >= archive.entries.size()) {
    SetError(ErrorNotAllowed, "it is not a member of the archive");
    return false;
  }
  written = Written();
  // A hard link's new contents are those of the member that holds its data.
  std::size_t holder = archive.entries[change.index].holder;
  written.index = change.contents && holder != SIZE_MAX ? holder : change.index;
  if (written.index != change.index && !change.name.empty()) {
    SetError(ErrorNotAllowed, "a hard link is not renamed and healed in one step");
    return false;
  }
  const Member& m = archive.members[written.index];
  written.name = change.name.empty() ? m.name : change.name;
  EntryChange c;
  if (!change.name.empty()) c.name = &change.name;
  std::unique_ptr<TemporaryFile> contents;
  if (change.contents) {
    contents = NewContents(change, written);
    if (!contents) return false;
    c.contents = contents.get();
    c.size = written.size;
  } else {
    written.size = m.size;
  }
  Writer writer(out);
  for (std::size_t i = 0; i < archive.entries.size(); ++i) {
    const Entry& e = archive.entries[i];
    bool put = true;
    if (i == written.index) {
      put = PutEntry(old, e, archive.members[i], c, writer);
    } else if (c.name != nullptr && e.target == change.index) {
      // A hard link that names the renamed member names it anew, so that
      // tar still makes it.
      EntryChange relink;
      relink.link = c.name;
      std::string blocks;
      Writer into(blocks);
      put =
          PutEntry(old, e, archive.members[i], relink, into) && into.Drain() && writer.Put(blocks);
      written.relinked.emplace_back(i, std::move(blocks));
    } else {
      put = CopyRange(old, e.start, e.end - e.start, writer);
    }
    if (!put) return false;
  }
  return CopyRange(old, archive.rest, old.Size() - archive.rest, writer) && writer.Drain();
}

bool CheckRewrite(Bytes& old, const Listing& before, Bytes& now, const Change& change,
                  const Written& written, Listing& after) {
  if (!ReadArchive(now, after)) return false;
  if (after.entries.size() != before.entries.size()) return Differs("its members differ");
  std::size_t relinked = 0;
  for (std::size_t i = 0; i < before.entries.size(); ++i) {
    const Entry& a = before.entries[i];
    const Entry& b = after.entries[i];
    if (i == written.index) continue;
    if (relinked < written.relinked.size() && written.relinked[relinked].first == i) {
      const std::string& blocks = written.relinked[relinked++].second;
      std::string found(blocks.size(), '\0');
      if (b.end - b.start != blocks.size() || !now.ReadAt(b.start, found.data(), found.size()) ||
          found != blocks || b.linkName != change.name || b.target != written.index)
        return Differs("a hard link to the member");
      continue;
    }
    if (a.end - a.start != b.end - b.start || !Same(old, a.start, now, b.start, a.end - a.start))
      return Differs("a member that was copied changed");
  }
  std::uint64_t rest = old.Size() - before.rest;
  if (now.Size() - after.rest != rest || !Same(old, before.rest, now, after.rest, rest))
    return Differs("what follows the members changed");
  const Member& m = after.members[written.index];
  if (m.name != written.name) return Differs("the member's name");
  if (m.size != written.size) return Differs("the member's size");
  const Entry& a = before.entries[written.index];
  const Entry& b = after.entries[written.index];
  if (!change.contents)
    return (a.end - a.header == b.end - b.header &&
            Same(old, a.header + Block, now, b.header + Block, a.end - a.header - Block)) ||
           Differs("the member's data");
  if (b.sparse || !m.stored) return Differs("the member's data");
  uLong crc = ::crc32(0, nullptr, 0);
  PackedRange data(now, m.data, m.size);
  bool read = PutStored(data, [&crc](const char* piece, std::size_t count) {
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(piece), static_cast<uInt>(count));
    return true;
  });
  if (!read) return false;
  return crc == written.crc || Differs("the member's contents");
}

}  // namespace host::archives::tar
