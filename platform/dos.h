// The DOS services that the rest of KLARICOM runs on, provided over Linux.
//
// Drives are host directories mapped to letters. Each drive keeps its own
// current directory, and nothing here ever reaches outside a drive's root:
// symbolic links, FIFOs, sockets and device files are not part of the DOS view.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Attribute bits of a directory entry.
inline constexpr std::uint8_t AttrReadOnly = 0x01;
inline constexpr std::uint8_t AttrHidden = 0x02;
inline constexpr std::uint8_t AttrSystem = 0x04;
inline constexpr std::uint8_t AttrVolume = 0x08;
inline constexpr std::uint8_t AttrDirectory = 0x10;
inline constexpr std::uint8_t AttrArchive = 0x20;

// One directory search. The platform keeps the search's own state behind
// Search, so searches in different records interleave safely.
struct FindRecord {
  int Search = -1;
  std::uint8_t Attribute = 0;
  std::uint16_t Time = 0;
  std::uint16_t Date = 0;
  std::uint32_t Size = 0;  // a larger file shows as 0xFFFFFFFF
  std::string Name;        // the name as the DOS view shows it
};

// Error codes, as DosError() reports the last failure.
enum DosErrorCode : int {
  ErrorNone = 0,
  ErrorFileNotFound = 2,
  ErrorPathNotFound = 3,
  ErrorAccessDenied = 5,
  ErrorInvalidDrive = 15,
  ErrorNoMoreFiles = 18,
  ErrorReadOnly = 19,
  ErrorFileExists = 80,
  ErrorChanged = 100,     // the entry is no longer what its listing saw
  ErrorNotAllowed = 101,  // not part of the DOS view, or outside the drive
  ErrorSystem = 102,      // any other failure of the host
  ErrorDamaged = 103,     // a FAT volume or an archive that failed its checks
  ErrorCannotRead = 104,  // an archive member packed in a way that is not read here
};

int DosError();
// The last failure in words, for a line of output ("the file is read-only").
const char* DosErrorText();
// What the last failure leaves unexamined as, for the log: "damaged",
// "encrypted", "over-limit" (--unpack-limit, --archive-depth, the memory a
// member may take), "unsupported" (packed or made in a way not read here),
// "volume-of-a-set" (a volume missing, a member across volumes), "denied",
// "changed", "gone", or "unreadable" (any other failure).
const char* DosErrorVerdict();

// Drives: 1 is A:, up to 26 for Z:.
int GetDrive();
void SetDrive(int drive);
// The default drive's current directory: "C:\" and the shown names below the
// root joined by backslashes. There is no length limit.
bool GetCurrentDirectory(std::string& path);
// Takes "\", "..", a bare subdirectory name, or a full path as
// GetCurrentDirectory gives it (that drive's directory; the default drive stays).
bool ChangeDirectory(const std::string& path);
// Goes up from the current directory to its parent, as ChangeDirectory("..")
// does, once what was written inside it is where it belongs: a disk image or
// an archive that lies in an archive is written into that archive anew, once
// for the whole visit, now. Returns 0; 1 when it went up but that write
// failed, so that nothing written inside the directory since it was entered
// holds (DosErrorText says why); -1, staying, at the root.
int LeaveDirectory();
// Whether what is written in the current directory now waits for the walk
// to leave a directory above it, and is undone if that leave fails.
bool ChangesHeld();

// Patterns: "*.*" matches every name, "*.EXT" a name whose part after its last
// "." is EXT, anything else the name itself; case is ignored. An entry with a
// hidden, system, volume or directory bit outside the mask is passed over.
// Entries come in ascending byte order of their shown names.
//
// A search whose mask holds the directory bit is a search for directories:
// it looks at each directory as it returns it, but an ordinary file comes as
// the directory's listing knows it, without a look of its own: its attribute
// holds the archive and hidden bits only, its size, time and date may be 0,
// and a file that vanished may still be returned. A search without the
// directory bit gives every field as the file has it.
int FindFirst(const char* pattern, std::uint8_t mask, FindRecord& record);
int FindNext(FindRecord& record);
// Whether the directory named name that the last search in the current
// directory returned is a file walked as one (an archive, an image), which
// the walk enters whatever its name begins with.
bool FoundFileWalked(const std::string& name);

enum OpenMode { OpenRead, OpenReadWrite };
enum SeekOrigin { SeekStart, SeekCurrent, SeekEnd };

// Names are resolved in the current directory. A name that the last search
// returned must still be the file that search saw (same file, size and time).
// Returns a handle, or -1.
int OpenFile(const char* name, OpenMode mode);
// Returns the new position, or -1.
std::int64_t SeekFile(int file, std::int32_t offset, SeekOrigin origin);
// Return the number of bytes moved, or -1.
int ReadFile(int file, void* bytes, unsigned count);
int WriteFile(int file, const void* bytes, unsigned count);
// Writes reach the file at once; these return 0, or -1.
int FlushFile(int file);
int ChangeSize(int file, std::uint32_t length);
// Whether ChangeSize to length would find what it needs, as the file's drive
// stands now (room for a shorter copy, places the image owns in place),
// asked before the first byte of a change is written. Returns 0, or -1 with
// the error saying why.
int CanChangeSize(int file, std::uint32_t length);
int CloseFile(int file);
// Fails, and changes nothing, if an entry that equals the new name ignoring
// case exists. Returns 0, or -1.
int RenameFile(const char* oldName, const char* newName);

// Formats: "%s", "%20s" (right-aligned, never cut), "%u", "%02x". "\n" is
// written as CR LF. Text from "%s" never carries a control character.
void PrintText(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Text as "%s" shows it: each control character (C0, DEL, C1 as UTF-8 or as
// a stray byte) as "?".
std::string PrintableText(const std::string& text);
// From HoldOutput on, what PrintText writes waits: DropHeldOutput forgets
// it, KeepHeldOutput lets it go as ever, and FlushOutput writes it.
void HoldOutput();
void KeepHeldOutput();
void DropHeldOutput();
// While deferred, what PrintText adds is written only by FlushOutput (as
// before every remedy), never because enough of it has gathered; ending the
// deferral writes what is due.
void DeferOutput(bool deferred);

// --- Host side: what the walk, the virus handling and the log ask of the run ---

// Where the walk passes over some subdirectories (archives and images among
// them): whether it enters the one at path, a DOS path as GetCurrentDirectory
// gives it, whose name is name. The workers prepare no other. Null: it enters
// every one. Asked from other threads than the walk's.
void SetWalkEnters(bool (*enters)(const std::string& path, const std::string& name));
// The run takes part of its drives alone (--shard, --files-from): a
// directory's path line waits for the first line of its own.
bool WalksPart();
// Whether this run's share holds path, a DOS path in or below the current
// directory: anything inside an archive or image the run entered does.
bool ShareHolds(const std::string& path);
// What the state file lets the run take again for the COM file name that
// the last search returned, unchanged since it was recorded: its verdict,
// action and detail. False where the file is to be examined.
bool RememberedOutcome(const std::string& name, std::string& verdict, std::string& action,
                       std::string& detail);
// Records what was found of that file, as it is now (after any remedy).
// Returns 0, or -1 with the error if the state file could not be written.
int RememberOutcome(const std::string& name, const char* verdict, const char* action,
                    const std::string& detail);
// A heal of the COM file name that the last search returned is about to be
// made, leaving it healedLength bytes long and beginning with the bytes
// restored ("e9 12 34"): recorded first, so that a run that resumes after a
// kill in its midst tells the heal made. A failure to record it is said by
// the next RememberOutcome.
void NoteHealing(const std::string& name, std::uint32_t healedLength, const std::string& restored);
// A problem was reported in the container being read: it is not recorded.
void StateProblem();
// After StartDrives: whether path ("-": standard error, where it is a file)
// may be the log: its directory may not lie inside any of the drives named
// by letters, by device and inode, nor may it be the disk image of a drive.
// Returns 0, or -1 with the error.
int CheckLogPlace(const char* path, const std::string& letters);
// Copies an open file's whole contents into the backup directory, at
// <drive letter>/<its path below the drive's root>, never over another
// backup; flushed, with the file's mode and times. where is the copy's path.
// Returns 0, or -1 with the error.
int BackupFile(int file, std::string& where);
// The host path of an entry of the current directory, and where the drive is
// an image, its path inside the image, or where the entry lies in an archive,
// the archive's host path and the entry's path inside it (else inside is
// empty).
bool HostPathOf(const char* name, std::string& host, std::string& inside);
// Where the current directory lies on a disk image of a format that images
// are made over (qcow2, VMDK, VHD, VDI, VHDX), that format's name ("qcow2"):
// a file healed there shows healed in any image made over this one. Else null.
const char* MadeOverFormat();
// What holds the files of the current directory, as the log names it:
// "host" (a host directory), "FAT" (a volume of an image, a partition or a
// device), "CD", "disk" (the partitions of a disk image found in a walk), or
// an archive format's name ("ZIP", "ARJ", "7z"). Null without one.
const char* CurrentDirectoryKind();
// A log of the run: FILE, or standard error for "-" (refused where standard
// error was closed at the start). A FIFO that no process reads is refused,
// never waited on. A file that holds anything already is refused, unless
// append is set: then the lines go after what it holds. Lines are written as
// they are given. Return 0, or -1 with the error.
int OpenLog(const char* path, bool append);
int WriteLog(const std::string& line);
// For the log's times: the time of day now, UTC, as "2027-01-04T21:17:57.125Z",
// and seconds on a clock that only goes forward.
std::string UtcTimeNow();
double SteadySeconds();

// The progress line on standard error (see setup.h): the walk tells it of
// each COM file examined (and of each directory, with examinedFile false)
// and how many were infected so far.
void ShowProgress(bool examinedFile, std::uint32_t infected);

// Writes what PrintText holds. Returns 0, or -1 once the output has failed.
int FlushOutput();
bool OutputFailed();
// One line on standard error.
void PrintError(const std::string& line);

// SIGINT, SIGTERM and SIGHUP wait while a file is being changed.
void HoldSignals();
void ReleaseSignals();
// A signal asked the run to end.
bool StopRequested();
