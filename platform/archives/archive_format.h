// What the archive kind asks of one archive format: its members listed and
// checked, a member unpacked, and the archive written anew with one member
// changed and read back. A format holds no platform state: it sees the
// archive's bytes and the file it writes, nothing else. Part of the
// platform's insides.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/archives/packed.h"
#include "platform/base/errors.h"

namespace host {
class File;
}

namespace host::archives {

// Sets the error that a format's reading fails with, "the archive is damaged:
// why"; false, for a return.
inline bool Damaged(std::string why) {
  return Fail(Failure{ErrorDamaged, "the archive is damaged", std::move(why)});
}

// Random access to the bytes of a file that holds an archive.
class Bytes {
 public:
  virtual ~Bytes() = default;
  virtual std::uint64_t Size() const = 0;
  // Exactly count bytes at position; false, with the error set, if they
  // cannot all be read.
  virtual bool ReadAt(std::uint64_t position, void* into, std::size_t count) = 0;
  // Where each volume starts, where these bytes are the volumes of a set
  // joined (a split ZIP counts a member's place from its own volume's
  // start); empty for the bytes of one file.
  virtual const std::vector<std::uint64_t>& VolumeStarts() const {
    static const std::vector<std::uint64_t> none;
    return none;
  }
};

// Gives a member's new contents to put, piece by piece; false (with the
// error set) if they could not all be given.
using Producer = std::function<bool(const Put& put)>;

// One member as the archive kind shows it, whatever the format.
// Its fields are laid out largest first, as an archive may hold millions.
struct Member {
  std::string name;  // as stored, "/" or "\" between its parts
  // Why it cannot be unpacked here (encrypted, a method not read), or empty,
  // and what it is left unexamined as where that is not "unsupported".
  std::string cannotUnpack;
  const char* cannotUnpackVerdict = nullptr;
  std::uint64_t size = 0;  // unpacked
  // A member stored as it is can be read in place, at data in the archive.
  std::uint64_t data = 0;
  bool stored = false;
  bool directory = false;
  // False for what its format's own tool makes no file of (a symbolic link,
  // a device, a copy of a name that a later member replaces): no entry of
  // the view, as none is on a host drive.
  bool listed = true;
  std::uint8_t attribute = 0;  // DOS attributes, where the format keeps them
  std::uint16_t time = 0;      // DOS time and date of its last change
  std::uint16_t date = 0;
};

// A member's part in a rewrite.
struct Change {
  std::size_t index = 0;
  std::string name;   // its new name, or empty to keep it
  Producer contents;  // its new unpacked contents, or empty to keep its data
};

// One archive read by its format.
class Archive {
 public:
  virtual ~Archive() = default;
  // Reads and checks every header; false, with ErrorDamaged and why ("the
  // archive is damaged: ..."), if they fail their checks, overlap or run off
  // the file.
  virtual bool Read(Bytes& bytes) = 0;
  // Reads as Read does, where listing the members means unpacking them (a
  // compressed TAR, whose headers lie inside its one stream): what the
  // listing unpacks counts against budget as Unpack's does, and past it
  // the reading stops with ErrorDamaged.
  virtual bool ReadWithin(Bytes& bytes, std::uint64_t& /*budget*/) { return Read(bytes); }
  virtual const std::vector<Member>& Members() const = 0;
  // This reading of the archive, for another visit of the very same bytes
  // in place of reading them again; null where the format's reading is not
  // copied (the archive is then read anew). Asked while other threads may
  // unpack members through this reading, which that leaves as it is.
  virtual std::unique_ptr<Archive> CopyReading() const { return nullptr; }
  // The member's contents, given to put, their size and check value checked
  // at the end; budget counts what is left to unpack, and past it the
  // unpacking stops with ErrorDamaged.
  virtual bool Unpack(Bytes& bytes, std::size_t index, std::uint64_t& budget, const Put& put) = 0;
  // The least that unpacking the member takes of the budget: its size, or
  // less where this reading unpacked and counted it already (a solid
  // stream's member passed over on the way to another).
  virtual std::uint64_t UnpackCost(std::size_t index) const { return Members()[index].size; }
  // Why no member can be written anew in this format (a format written
  // only by its own tool), or empty.
  virtual std::string CannotRewrite() const { return std::string(); }
  // Why this member cannot be written anew where others could (its bytes,
  // or those a rewrite of it changes, lie in more than one volume of a
  // set), or empty.
  virtual std::string CannotRewriteMember(std::size_t /*index*/) const { return std::string(); }
  // Writes the archive anew into out (empty, at position 0): every other
  // member's headers and data, and whatever lies around them, byte for byte,
  // the changed member as change says with its headers' check values right.
  virtual bool Rewrite(Bytes& old, const Change& change, File& out) = 0;
  // Reads the new archive back and checks it against the old one: what was
  // copied, compared; the changed member unpacked and checked. Once it
  // holds, this archive is the new one (its members, their places).
  virtual bool CheckRewrite(Bytes& old, Bytes& now, const Change& change) = 0;
};

// What of a file a format recognises but does not open.
enum class NotOpened {
  Nothing,
  Whole,   // an archive whose headers its reader refuses
  Volume,  // one volume of a set, alone
};

// The first and last bytes of a file, read once and shown to every
// format's first look.
struct Ends {
  std::span<const std::uint8_t> head;  // from the start, 22 bytes or more
  std::span<const std::uint8_t> tail;  // up to the end; the head where the file is no longer
};

// Whether bytes holds mark at position.
inline bool MarkAt(std::span<const std::uint8_t> bytes, std::size_t position,
                   std::string_view mark) {
  return bytes.size() >= position + mark.size() &&
         std::equal(mark.begin(), mark.end(), bytes.begin() + static_cast<std::ptrdiff_t>(position),
                    [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

// Whether the file starts as a DOS program does, which an archive may follow.
inline bool StartsAsProgram(const Ends& ends) {
  return MarkAt(ends.head, 0, "MZ") || MarkAt(ends.head, 0, "ZM");
}

// How the volumes of one of a format's sets are named beside NAME.EXT, EXT
// the first of the format's extensions.
struct VolumeNaming {
  // NAME.L01, NAME.L02… (L this letter, upper case, or 0 where none),
  // numbered from firstLettered on; the plain NAME.EXT leads the set where
  // plainFirst, and ends it where not (a split ZIP's).
  char letter = 0;
  bool plainFirst = false;
  unsigned firstLettered = 1;
  // Whether a set may be named NAME.part1.EXT, NAME.part2.EXT… instead.
  bool parts = false;
};

// One archive format, as the table of formats lists it.
struct Format {
  const char* name;  // as the lines name it: "ZIP", "ARJ"
  // The extensions of the files looked at for it, upper case, blank between:
  // "ZIP EXE". Any length: "QCOW2" is one.
  const char* extensions;
  // Whether the file named name (its bytes) holds an archive of this format:
  // cheap, asked of every file whose name may be one.
  bool (*Recognise)(Bytes& bytes, const std::string& name);
  std::unique_ptr<Archive> (*Make)();
  // Whether it unpacks any member on its own where its headers say the
  // member lies, whatever was unpacked before, so that a worker may unpack
  // it ahead of the walk; one read as one stream passes over the members
  // before it, and is left to the walk.
  bool unpacksAnyMember = false;
  // Whether the bytes from at on (0, or where a program ends) hold what
  // this format recognises but does not open, which a line then names
  // ("it is one volume of a multi-volume ARJ archive"); extension is the
  // file's, upper case. Asked of a file that no format opened; null where
  // a format opens whatever it recognises.
  NotOpened (*TellNotOpened)(Bytes& bytes, std::uint64_t at, std::string_view extension) = nullptr;
  // Such an archive, whole, in a line: "an ARJ archive".
  const char* whole = nullptr;
  // Whether a file's ends bear this format's mark: the first look, cheaper
  // than Recognise, that a file of any name is put to, and no format's
  // Recognise reads a file whose ends bear no format's mark. Null where the
  // format has no such mark (every file then goes on to Recognise).
  bool (*Marked)(const Ends& ends) = nullptr;
  // How its volume sets are named, where it writes any.
  VolumeNaming volumes = {};
};

}  // namespace host::archives
