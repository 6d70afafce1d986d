// File handles and renaming.
//
// A file is opened only through its drive, as an entry of the current
// directory; when the last search returned it, the drive checks that it is
// still the entry that search saw. Before anything is changed, the current
// directory must still lie where its path on the drive says.
#include <algorithm>
#include <memory>
#include <vector>

#include "platform/base/errors.h"
#include "platform/host/backup.h"
#include "platform/read_ahead/read_ahead.h"
#include "platform/services/services.h"

using namespace host;

namespace {

// An open file: the DOS services keep its position; every transfer is
// positioned.
struct OpenedFile {
  int handle = -1;
  std::unique_ptr<File> file;
  std::int64_t position = 0;
  // Where it is, for its backup: its drive, the levels' names and its own.
  char letter = 0;
  std::vector<std::string> names;
  std::string name;
};

std::vector<OpenedFile> Opened;
// Handles 0 to 4 are the standard ones on DOS.
constexpr int FirstHandle = 5;

OpenedFile* Find(int handle) {
  for (OpenedFile& opened : Opened) {
    if (opened.handle == handle && handle >= 0) return &opened;
  }
  SetError(ErrorSystem, "the file is not open");
  return nullptr;
}

int FreeHandle() {
  int handle = FirstHandle;
  while (std::any_of(Opened.begin(), Opened.end(),
                     [handle](const OpenedFile& opened) { return opened.handle == handle; }))
    ++handle;
  return handle;
}

}  // namespace

namespace host {
void StopFiles() {
  for (OpenedFile& opened : Opened) opened.file->Close();
  Opened.clear();
}
}  // namespace host

int OpenFile(const char* name, OpenMode mode) {
  Level* current = CurrentLevel();
  if (current == nullptr) return -1;
  Entry entry;
  bool listed = false;
  if (!ResolveName(*current, name, entry, listed)) return -1;
  if (mode == OpenReadWrite && ReportingOnly()) {
    SetError(ErrorAccessDenied, "the run only reports");
    return -1;
  }
  // A directory moved out of the drive while it was walked still answers
  // through the level held: nothing may be changed there.
  if (mode == OpenReadWrite && !CurrentPathHolds()) return -1;
  // A file a worker has already opened and read the tail of is served from
  // what it found, errors included.
  const PreparedEntry* ahead = listed ? LastListed.ahead.get() : nullptr;
  std::unique_ptr<File> file;
  if (mode == OpenRead && ahead != nullptr && ahead->tried && current->dir->InContainer()) {
    // A member of an archive that a worker unpacked serves once, where the
    // walk's own unpacking would have gone as the worker's did; its failures
    // the walk finds for itself, and any later open unpacks it again, as
    // without workers.
    std::shared_ptr<const PreparedEntry> taken = std::move(LastListed.ahead);
    if (ahead->opened && !ahead->readFailed && current->dir->CountUnpacked(entry, ahead->unpacked))
      file = AheadFile(std::move(taken), current->dir, entry);
    else
      file = current->dir->Open(entry, listed, mode);
  } else if (mode == OpenRead && ahead != nullptr && ahead->tried) {
    if (!ahead->opened) {
      Fail(ahead->error);
      return -1;
    }
    file = AheadFile(LastListed.ahead, current->dir, entry);
  } else {
    file = current->dir->Open(entry, listed, mode);
  }
  if (!file) return -1;
  OpenedFile opened{FreeHandle(), std::move(file), 0, 0, {}, entry.name};
  CurrentNames(opened.letter, opened.names);
  Opened.push_back(std::move(opened));
  return Opened.back().handle;
}

std::int64_t SeekFile(int file, std::int32_t offset, SeekOrigin origin) {
  OpenedFile* opened = Find(file);
  if (opened == nullptr) return -1;
  std::int64_t base = 0;
  if (origin == SeekCurrent) base = opened->position;
  if (origin == SeekEnd && (base = opened->file->Length()) < 0) return -1;
  if (base + offset < 0) {
    SetError(ErrorSystem, "the position would lie before the start of the file");
    return -1;
  }
  opened->position = base + offset;
  return opened->position;
}

int ReadFile(int file, void* bytes, unsigned count) {
  OpenedFile* opened = Find(file);
  if (opened == nullptr) return -1;
  int done = opened->file->Read(opened->position, bytes, count);
  if (done > 0) opened->position += done;
  return done;
}

int WriteFile(int file, const void* bytes, unsigned count) {
  OpenedFile* opened = Find(file);
  if (opened == nullptr) return -1;
  int done = opened->file->Write(opened->position, bytes, count);
  if (done > 0) opened->position += done;
  return done;
}

int FlushFile(int file) {
  OpenedFile* opened = Find(file);
  return opened != nullptr && opened->file->Flush() ? 0 : -1;
}

int ChangeSize(int file, std::uint32_t length) {
  OpenedFile* opened = Find(file);
  return opened != nullptr && opened->file->Resize(length) ? 0 : -1;
}

int CanChangeSize(int file, std::uint32_t length) {
  OpenedFile* opened = Find(file);
  return opened != nullptr && opened->file->CanResize(length) ? 0 : -1;
}

int CloseFile(int file) {
  OpenedFile* opened = Find(file);
  if (opened == nullptr) return -1;
  std::unique_ptr<File> closing = std::move(opened->file);
  Opened.erase(Opened.begin() + (opened - Opened.data()));
  return closing->Close() ? 0 : -1;
}

int BackupFile(int file, std::string& where) {
  OpenedFile* opened = Find(file);
  if (opened == nullptr) return -1;
  return WriteBackup(opened->letter, opened->names, opened->name, *opened->file, where) ? 0 : -1;
}

int RenameFile(const char* oldName, const char* newName) {
  Level* current = CurrentLevel();
  if (current == nullptr) return -1;
  Entry entry;
  bool listed = false;
  if (!ResolveName(*current, oldName, entry, listed)) return -1;
  if (ReportingOnly()) {
    SetError(ErrorAccessDenied, "the run only reports");
    return -1;
  }
  if (!CurrentPathHolds()) return -1;
  return current->dir->Rename(entry, listed, newName) ? 0 : -1;
}
