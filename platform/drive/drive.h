// One kind of drive: what the DOS services ask of a host directory, a FAT
// volume, or any kind added later. Part of the platform's insides.
//
// Every kind keeps this contract:
// - Nothing outside the drive is ever reached: no link is followed, no byte
//   outside the volume is read or written, and an entry that is not part of
//   the DOS view (a link, a device, a volume label where a file is asked for)
//   is never opened.
// - An entry's identity, taken when it was listed, is checked again before
//   the entry is entered, opened or renamed; one that changed in between is
//   refused with ErrorChanged, and nothing is written through it.
// - A write is on the disk when Flush returns true; a rename never replaces
//   an existing entry, whatever its letter case. Only a Replacement's Commit
//   puts one file in another's place, and only in the place of the very file
//   it was made for.
// - Every failure sets the platform's error (SetError, SetSystemError) and
//   returns false, null or -1; each system call that the tests' seam names
//   (base/errors.h's Fault) is offered to it first.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/dos.h"

namespace host {

// What a kind knows of an entry that proves later it is still the same one.
struct Identity {
  virtual ~Identity() = default;
  // The host's look at the file, where the entry is a host file itself.
  virtual const struct ::stat* HostLook() const { return nullptr; }
};

// One entry of a directory as the DOS view holds it.
struct Entry {
  std::string shown;  // the name the DOS view shows, unique in its directory
  std::string name;   // the kind's own name for it
  bool directory = false;
  // Attribute, size and time as far as the listing knows them; Look gives
  // them as they are now.
  std::uint8_t attribute = 0;
  std::uint32_t size = 0;  // a larger file shows as 0xFFFFFFFF
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  std::shared_ptr<const Identity> identity;  // null until the entry is looked at
};

using Listing = std::shared_ptr<const std::vector<Entry>>;

// A file's mode and times, as a copy of it should keep them.
struct Stamp {
  mode_t mode = 0644;
  struct timespec accessed {};
  struct timespec modified {};
};

// An open file of a drive. Transfers are positioned; the DOS services keep
// the position.
class File {
 public:
  virtual ~File() = default;
  virtual bool StampOf(Stamp& stamp) = 0;
  // The file's length: for a file open for writing, as it is now on the disk.
  virtual std::int64_t Length() = 0;
  // The number of bytes moved, or -1. A read stops at the end of the file.
  virtual int Read(std::int64_t position, void* bytes, unsigned count) = 0;
  virtual int Write(std::int64_t position, const void* bytes, unsigned count) = 0;
  virtual bool Flush() = 0;
  virtual bool Resize(std::uint32_t length) = 0;
  // Whether Resize(length) would find what it needs as things stand, so
  // that a change made of several steps refuses before its first write;
  // false, with the error set, if not. Kinds that resize in place say yes.
  virtual bool CanResize(std::uint32_t) { return true; }
  // Releases the file; false if that failed (it is released all the same).
  virtual bool Close() = 0;
  // A host path that opens this very file again while it is open (not a
  // name that could meanwhile lead elsewhere), where it is a host file, for a
  // kind that reads the file as a disk image of its own; else empty.
  virtual std::string ReopenPath() const { return std::string(); }
};

// A new file beside an entry, written in full and then put in the entry's
// place: the old file or the new one is there at every moment, never a
// mixture. Destroyed without Commit, the new file is removed.
class Replacement {
 public:
  virtual ~Replacement() = default;
  // The new file: empty at first, open for reading and writing.
  virtual File& Contents() = 0;
  // Flushes the new file and renames it over the entry, if the entry is still
  // the file `current` was opened on and as it was then; the new file takes
  // the old one's mode (and owner, where that can be kept). Returns the new
  // file, now the entry's, open for reading; null, with the error set, and
  // nothing changed, otherwise.
  virtual std::unique_ptr<File> Commit() = 0;
};

// The writes to one file held back for one visit of the container it holds
// (a disk image, an archive), where the kind would otherwise write a whole
// container anew at every flush: they are kept beside it until End.
class Visit {
 public:
  // Destroyed without End, what was held is written as End would.
  virtual ~Visit() = default;
  // Writes what was held where the file lies, once; false, with the error
  // set, if that failed, and then every held write is undone and the old
  // file stays as it was.
  virtual bool End() = 0;
};

class Directory;

// What a directory offers the workers that read ahead of the walk
// (read_ahead.h) beyond its listing and looks; a kind that offers nothing
// more keeps the defaults.
class ReadAheadOffers {
 public:
  virtual ~ReadAheadOffers() = default;
  // Entering this listed directory entry opens a file of the drive (an
  // archive, an image) rather than a directory of its own. Asked from the
  // threads that read ahead too.
  virtual bool EntersFile(const Entry&) const { return false; }
  // This directory is the one that looked, an entry of the directory above
  // as a look gave it (with its identity), leads to; nothing is looked at
  // again. False where the kind cannot tell.
  virtual bool IsLooked(const Entry&) const { return false; }
  // This directory is the root of a container whose files are read from
  // its own file alone: no parent image, no other volume, no file beside it.
  virtual bool StandsAlone() const { return false; }
  // Enters the listed entry for a worker that reads ahead of the walk: for
  // reading alone, on handles of its own, changing nothing (no leftover is
  // cleared, nothing is opened for writing). Null, with the error set, where
  // the kind leaves the entry to the walk. By default, as Enter does.
  virtual std::unique_ptr<Directory> EnterAhead(const Entry& entry) = 0;
  // Enters the listed entry as Enter does, where prepared is what EnterAhead
  // gave for it, from a look of the very file that entry's look names: what
  // the worker read of it may serve in place of reading it again, on this
  // directory's own handle. A kind that keeps nothing worth taking enters
  // it anew, as Directory does by default.
  virtual std::unique_ptr<Directory> EnterAsPrepared(const Entry& entry,
                                                     const Directory& prepared) = 0;
  // Whether every file that the last listing read to tell what it holds (an
  // archive, an image) could be read: a worker's listing where one could not
  // is not handed to the walk, which lists the directory itself.
  virtual bool ListedWhole() const { return true; }
  // What is left to unpack in this visit of the archive around this
  // directory (--unpack-limit); outside any, as much as there can be.
  virtual std::uint64_t UnpackLeft() const { return UINT64_MAX; }
  // The walk takes what a worker unpacked of the listed file entry, bytes of
  // unpacking, in place of unpacking it itself: counted here as unpacked,
  // where what is left covers it as it did for the worker; else false, and
  // nothing counted.
  virtual bool CountUnpacked(const Entry&, std::uint64_t) { return true; }
  // What each member of the archive this directory lies in was charged of
  // the budget so far, by its place among the archive's members; a visit
  // that takes a worker's listing of the same archive takes that too, so
  // that what the worker unpacked to tell is counted once.
  virtual std::map<std::size_t, std::uint64_t> Counted() const { return {}; }
  virtual void TakeCounted(const std::map<std::size_t, std::uint64_t>&) {}
};

// What a directory offers a visit that holds back the writes to a file of
// it (Visit); a kind that writes every flush where the file lies keeps the
// defaults.
class VisitOffers {
 public:
  virtual ~VisitOffers() = default;
  // Holds back what is written to entry, a file of this directory, through
  // a file opened for writing or a Replacement, until the visit returned
  // ends; null where every flush is written where the file lies.
  virtual std::unique_ptr<Visit> HoldWrites(const Entry&) { return nullptr; }
  // The walk leaves this directory, entered from its parent: a visit that
  // held writes for it ends. False, with the error set, if its writes were
  // undone.
  virtual bool Leave() { return true; }
  // Writes made in this directory or below are held by a visit of it.
  virtual bool HoldsWrites() const { return false; }
};

// One directory of a drive, entered: its entries, their files and
// directories, and what the workers and the visits ask of it.
class Directory : public ReadAheadOffers, public VisitOffers {
 public:
  ~Directory() override = default;
  // The entries, "." and ".." included only where the kind stores them.
  virtual bool List(Listing& entries) = 0;
  // A listed entry as it is now; false if it is gone or no longer of its kind.
  virtual bool Look(const Entry& listed, Entry& now) = 0;
  // A name given by the user rather than by a listing, by the kind's rules
  // of letter case.
  virtual bool Resolve(const std::string& name, Entry& entry) = 0;
  // listed says whether entry comes from a listing, whose identity holds.
  virtual std::unique_ptr<Directory> Enter(const Entry& entry, bool listed) = 0;
  virtual std::unique_ptr<File> Open(const Entry& entry, bool listed, OpenMode mode) = 0;
  // Renames within this directory; a taken name fails with ErrorFileExists
  // and names the entry there as the DOS view shows it.
  virtual bool Rename(const Entry& entry, bool listed, const std::string& newName) = 0;
  // The same directory of the same drive.
  virtual bool SameAs(const Directory& other) const = 0;
  // This directory is still the one that parent's entry of its name leads to.
  virtual bool StillIn(const Directory& parent) const = 0;
  // A watch, on the host's notification instance watcher (inotify), that
  // reports this directory moved or removed from now on; -1 where the kind
  // cannot watch it, and its place is then looked at again before each change.
  virtual int WatchMoves(int /*watcher*/) const { return -1; }
  // A replacement for entry, whose file current is open (the kind's own file
  // of that entry), locked against other writers until it is committed or
  // dropped; null, with the error set, where the kind cannot replace a file.
  virtual std::unique_ptr<Replacement> BeginReplacement(const Entry& entry, File& current) = 0;
  // Whether BeginReplacement can succeed here at all; false, with the error set, if
  // the kind never replaces a file.
  virtual bool CanReplace() const = 0;
  // The directory lies inside a file of its drive (an archive, a CD image),
  // whatever the drive's kind: its entries come in their stored order and
  // are never read ahead.
  virtual bool InContainer() const { return false; }
  // Where the directory lies on a disk image of a format that images are
  // made over (a base under its children), that format's name; else null.
  virtual const char* MadeOverFormat() const { return nullptr; }
  // What holds this directory's files, as the log names it: "host", "FAT",
  // "CD", "disk" (a disk image's partitions), or the archive format's name.
  virtual const char* KindName() const = 0;
  // The workers' entering, by default as the walk's.
  std::unique_ptr<Directory> EnterAhead(const Entry& entry) override { return Enter(entry, true); }
  std::unique_ptr<Directory> EnterAsPrepared(const Entry& entry, const Directory&) override {
    return Enter(entry, true);
  }
  // Removes leftover, the hidden new file that an interrupted rewrite of an
  // archive of this directory left, where this kind writes such files, its
  // writer is gone and nothing holds it; says so on standard error.
  virtual void ClearLeftover(const std::string&) {}
};

// A kind of drive, mapped to a letter.
class Drive {
 public:
  virtual ~Drive() = default;
  // The root directory; asked for once, when the drive is mapped.
  virtual std::unique_ptr<Directory> Root() = 0;
  // Entries come as the kind stores them, "." and ".." among them; else the
  // services sort them by shown name and add "." and ".." below the root.
  virtual bool StoredOrder() const = 0;
  // The host directory that is the root, resolved, or empty if the drive is
  // no host directory (then the working directory is never on it).
  virtual std::string HostRoot() const = 0;
  // The host file that holds the drive (an image), or empty if its entries
  // are host files themselves.
  virtual std::string Container() const = 0;
  // Its directories' Look and Open may run on worker threads, beside the
  // walk, for reading (read_ahead.h).
  virtual bool ReadsAhead() const = 0;
};

// Gives each entry its shown name, its name upper-cased; where two or more
// names of entries fold alike, each of those keeps its own spelling, so that
// every shown name stays unique. The order of entries is kept.
void ShowFoldedNames(std::vector<Entry>& entries);

// The entry of entries that name is: the one spelled or shown exactly so,
// else the one entry that equals it ignoring case; false, with the error
// set, if there is none, or more than one.
bool FindNamed(const std::vector<Entry>& entries, const std::string& name, Entry& entry);

// Reads count bytes of file at position: 1 once they are all read, 0 if the
// file ends first, -1 (with the error set) if a read fails.
int ReadExactly(File& file, std::uint64_t position, void* into, std::size_t count);

}  // namespace host
