// Reading ahead of the walk: worker threads prepare the directories that the
// walk is going to search, in the order it will reach them, while it is still
// on earlier ones. Part of the platform's insides.
//
// The walk itself stays on one thread and consumes the results in its own
// order, so everything it prints is as without workers. A worker does only
// what the walk would have done next: enter a subdirectory and list it, look
// at each file that the walk's search for files would return, open it for
// reading through its drive (with every check the drive makes), read its tail
// and close it. Nothing is ever written by a worker, and a result is used only
// where the walk's own listing of the directory shows the same files and its
// own look at the file, when it reaches it, finds it as the worker did.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/drive/drive.h"
#include "platform/drive/part.h"

namespace host {

// What a worker learnt of one entry.
struct PreparedEntry {
  bool examined = false;  // else the walk looks at it itself
  bool there = false;     // the look found it, as now
  Entry now;
  bool tried = false;   // it was opened, as the walk would have opened it
  bool opened = false;  // opened for reading and closed; else error says why
  Failure error;
  std::int64_t length = 0;
  std::int64_t tailStart = 0;  // where the bytes read begin
  std::string tail;
  bool readFailed = false;  // reading the tail failed, with readError
  Failure readError;
  std::uint64_t unpacked = 0;  // bytes unpacking it took, for a member of an archive
};

// One directory as the workers prepare it: its files' results, and the
// subdirectories that the walk will enter from it.
class PreparedDirectory;

// The looks a worker took of a directory's subdirectories when it listed it:
// for each index of the listing in indices (ascending), its look.
struct PreparedLooks {
  std::vector<std::size_t> indices;
  std::vector<Entry> looks;
};

// The walk's search for files (pattern, mask) in dir, a visit of the
// directory that ahead was prepared for (null if none was): the prepared
// results where they are of the files the walk's own listing shows, else a
// directory prepared anew from that listing, whose part is part; null when
// there are no workers or the search is not the one planned. path is the
// directory's DOS path where EntersSome(), else empty.
std::shared_ptr<PreparedDirectory> TakeAhead(const std::shared_ptr<PreparedDirectory>& ahead,
                                             const std::shared_ptr<Directory>& dir,
                                             const Listing& listing,
                                             const std::vector<std::size_t>& order,
                                             const PartPtr& part, const std::string& path,
                                             const char* pattern, std::uint8_t mask);
// The result for the nth file of the order, once a worker has it; null where
// the walk is to look at the file itself, the file having changed since the
// worker looked at it among them.
std::shared_ptr<const PreparedEntry> AheadAt(PreparedDirectory& ahead, std::size_t nth);
// The walk's search for files there has ended: its results are let go.
void StopAhead(PreparedDirectory& ahead);
// The walk enters the subdirectory (or archive) of the directory of parent
// that entered is its look of: what is prepared for it, or null. The
// subdirectories passed over on the way are let go.
std::shared_ptr<PreparedDirectory> AheadEnter(const std::shared_ptr<PreparedDirectory>& parent,
                                              const Entry& entered);
// The directory that a worker entered and listed for ahead, where it is the
// one the walk's look of its entry names, or the one the walk has entered
// itself; else null. A host directory that a worker is listing is waited for. The walk may use it
// in place of entering it: the listing the worker read serves it as long as the kind keeps a
// listing for the next search of a directory.
std::shared_ptr<Directory> AheadDirectory(const std::shared_ptr<PreparedDirectory>& ahead,
                                          const Entry& looked);
std::shared_ptr<Directory> AheadDirectory(const std::shared_ptr<PreparedDirectory>& ahead,
                                          const Directory& entered);
// The archive or image that a worker entered for ahead, where the walk's
// look of it (AheadEnter's) is of the very file that the worker's look was
// of, in a directory outside any container; else null. Its reading of the
// file may serve the walk's entering of it (Directory::EnterAsPrepared).
std::shared_ptr<Directory> AheadContainer(const std::shared_ptr<PreparedDirectory>& ahead);
// What a worker looked at of the subdirectories of ahead's directory, where
// listing is the listing it read; else null.
std::shared_ptr<const PreparedLooks> AheadLooksOf(const std::shared_ptr<PreparedDirectory>& ahead,
                                                  const Listing& listing);
// The walk has left the directory of ahead for good.
void AheadLeave(const std::shared_ptr<PreparedDirectory>& ahead);

// A file opened for reading from what was read ahead: reads of the tail
// come from memory; any other read opens the file, entry of dir, for real.
std::unique_ptr<File> AheadFile(std::shared_ptr<const PreparedEntry> result,
                                std::shared_ptr<Directory> dir, Entry entry);

// Whether the walk takes what it knows of a file, or of a container in a
// host directory, looked at as now, in place of reading it (what a state
// file recorded): a worker then does not open it.
// Asked from the workers' threads.
void SetKnown(bool (*known)(const Entry& now));
// Which subdirectories (archives and images among them) the walk enters, by
// their DOS path and name: the workers prepare no other. Null: every one.
// Asked from the workers' threads.
void SetEnters(bool (*enters)(const std::string& path, const std::string& name));
bool EntersSome();

// How many threads check files: 1 is none beside the walk.
void SetWorkers(unsigned count);
// The walk's search for files in each directory it enters; files longer than
// minimum have their last tail bytes read ahead.
void SetPlan(const char* pattern, std::uint8_t mask, std::uint32_t minimum, std::uint32_t tail);
// Ends every worker.
void StopWorkers();

}  // namespace host
