// The host side of a run that the driver alone sets up and ends: the
// switches that shape the DOS services before the drives are mapped, the
// mappings, the parts of the drives the run takes, the state file, the
// backups, the progress line, and the end of the run. The walk and the
// virus handling see dos.h alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/dos.h"

// Before anything else is opened: standard descriptors that are closed are
// opened on /dev/null, so that no file the run opens takes their number; a
// closed standard output counts as failed output.
void GuardStandardStreams();
// Before the drives are mapped: nothing is written, renamed or locked for
// writing on any drive, and images are opened for reading alone.
void SetReportOnly();
// How many threads check files; with 1, none starts beside the walk, and 0
// is the number of cores the run may use, at most 16.
void SetJobs(unsigned jobs);

// How the walk goes through each directory it enters, so that the workers
// can prepare directories ahead of it: a search for files that match pattern
// with mask, whose files longer than minimum have their last tail bytes read;
// then the subdirectories that a search for "*.*" with the directory bit
// alone returns, but for those whose names begin with "." that are no files
// walked as directories, entered in that order.
// Whatever the walk does, what it is given is as without workers.
void SetReadAhead(const char* pattern, std::uint8_t mask, std::uint32_t minimum,
                  std::uint32_t tail);

// Before the drives are mapped: whether ZIP archives (and DOS programs with an
// archive behind them) are walked as directories, how deep archives inside
// archives are entered, and how many bytes of one archive are unpacked at
// most while it is walked.
void SetArchives(bool on, unsigned depth, std::uint64_t limit);
// Before the drives are mapped: whether archives and images are told by
// their names alone, as in runs before their contents told them.
void SetContainersByName(bool byName);

// --shard: a run that examines one share of the files alone, count runs
// together examining each exactly once (index from 0 to count - 1). Below
// the first level of a drive's tree that holds a few directories for each
// share, each directory there belongs, with everything below it, to the
// share that a stable hash of its DOS path names; the directories above it
// are walked by every share, and their own files belong each to the share
// its path names. An archive or image belongs to one share as a whole.
// Searches return only what this run's share holds.
void SetShard(unsigned index, unsigned count);
// After StartDrives and SetFileList: shares out the trees of the drives named
// by letters (those the run walks), listing the levels above the shared one;
// over a list of files, the files are shared out one by one. Returns 0.
int StartShares(const std::string& letters);
bool Sharded();

// --files-from: after StartDrives, the run takes only the host files that
// the list at path ("-": standard input) names, one a line or, with nul,
// each ended by a NUL: regular files below the root of a drive among letters
// (those the run walks) that is a host directory, reached from it through
// directories alone; an archive or image among them is taken whole. Every
// search returns only those files and the directories on the way to them.
// A path that is none of these is not taken: refused gets a line for it,
// the path and why. Returns 0, or -1 with the error if the list cannot be read.
int SetFileList(const char* path, bool nul, const std::string& letters,
                std::vector<std::string>& refused);
// --state: after StartDrives, opens the state file at path (made where it
// does not exist) for a run whose words and options signature names; like
// the log, it may not lie inside a drive of letters. Returns 0, or -1 with
// the error: another run uses it, it is no state file, or it is damaged.
// scope names what changes which files of a container the run examines: a
// container is taken whole only by a run of the scope that recorded it.
int OpenState(const char* path, const std::string& signature, const std::string& scope,
              const std::string& letters);

// The run resumes one that the state file says did not finish.
bool StateResumed();

// Commits the state file and closes it; finished says the run went through,
// so that the next one starts anew rather than resuming it. 0, or -1.
int CloseState(bool finished);
// Maps a letter to a host directory. Returns 0, or -1 with DosErrorText().
int MapDrive(char letter, const char* path);
// Whether a letter is mapped to a drive.
bool DriveMapped(char letter);
// What a host path names, followed through links, for hints to the user.
enum HostPathKind { HostNothing, HostFile, HostDirectory };
HostPathKind LookAtHostPath(const char* path);
// After the mappings: drive C defaults to the working directory, and the
// default drive is the one whose root holds the working directory.
int StartDrives();
// False, with why, when a drive holds the working directory but it could not
// be reached from the drive's root (another file system on the way, a
// directory this user may not list): the drive then starts at its root.
bool WorkingDirectoryReached(std::string& why);

// After StartDrives: the directory that backups go to; it may not lie inside
// any of the drives named by letters (those the run walks), nor hold one's
// root, by device and inode, whatever path leads there. It is made if it
// does not exist. Returns 0, or -1 with the error.
int SetBackupDirectory(const char* path, const std::string& letters);

// The progress line on standard error: mode 1 shows it, 0 never, -1 where
// standard error is a terminal. The walk tells it of each COM file examined
// (and of each directory, with examinedFile false) and how many were
// infected so far; the line is erased before any other line goes to
// standard error, and by EndProgress.
void SetProgress(int mode);
void EndProgress();

// Closes every drive and search.
void StopDrives();
