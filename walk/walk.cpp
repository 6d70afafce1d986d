// The walk: depth first, each directory's COM files before its subdirectories.
#include "walk/walk.h"

#include <string>

#include "driver/state/log.h"
#include "driver/state/run_state.h"
#include "platform/dos.h"
#include "virus/virus.h"

namespace {

// Set when FindComFiles could not list the current directory, so that the
// search for its subdirectories does not say so a second time.
bool ListingFailed = false;

bool WalkEnding() {
  return StopRequested() || OutputFailed();
}

std::string PathOf(const std::string& directory, const std::string& name) {
  return directory.back() == '\\' ? directory + name : directory + "\\" + name;
}

// With shares, a directory's path line waits for the first line of its own:
// a share shows only the directories that hold what it examines.
std::string PendingPath;

void PrintPathLine(const std::string& path) {
  if (Sharded()) {
    PendingPath = path;
  } else {
    PrintText("%s\n", path.c_str());
  }
}

void FlushPathLine() {
  if (PendingPath.empty()) return;
  PrintText("%s\n", PendingPath.c_str());
  PendingPath.clear();
}

// A problem of the walk: its line, counted, and logged; with shares, by the
// share that holds where it lies.
void ReportProblem(const std::string& line, const std::string& where) {
  if (!ShareHolds(where)) return;
  FlushPathLine();
  ++TotalProblems;
  PrintText("%s\n", line.c_str());
  LogProblem(line);
}

void ReportUnlisted(const char* what) {
  std::string path;
  if (GetCurrentDirectory(path)) {
    ReportProblem("Cannot read directory " + path + ": " + what + ".", path);
  } else {
    ReportProblem(std::string("Cannot read the current directory: ") + what + ".", path);
  }
}

}  // namespace

std::uint32_t FindDrive() {
  PendingPath.clear();
  std::string saved;
  bool known = GetCurrentDirectory(saved);
  ChangeDirectory("\\");
  std::uint32_t count = FindDirectories();
  if (known && !ChangeDirectory(saved)) {
    ReportProblem("Cannot return to directory " + saved + ": " + DosErrorText() + ".", saved);
  }
  return count;
}

std::uint32_t FindDirectories() {
  std::string path;
  if (!GetCurrentDirectory(path)) {
    ReportUnlisted(DosErrorText());
    return 0;
  }
  PrintPathLine(path);
  ShowProgress(false, TotalViruses);
  std::uint32_t count = FindComFiles();
  bool alreadyReported = ListingFailed;
  FindRecord record;
  int found = FindFirst("*.*", AttrDirectory, record);
  if (found != 0 && found != ErrorNoMoreFiles && !alreadyReported) ReportUnlisted(DosErrorText());
  for (; found == 0 && !WalkEnding(); found = FindNext(record)) {
    if ((record.Attribute & AttrDirectory) == 0 || record.Name[0] == '.') continue;
    // A directory that cannot be entered is reported, and the walk stays
    // where it is: it neither walks this directory again nor leaves it.
    if (!ChangeDirectory(record.Name)) {
      std::string where = PathOf(path, record.Name);
      ReportProblem("Cannot enter directory " + where + ": " + DosErrorText() + ".", where);
      continue;
    }
    count += FindDirectories();
    if (!ChangeDirectory("..")) {
      ReportProblem("Cannot go back up to " + path + ": " + DosErrorText() + ".", path);
      break;
    }
  }
  return count;
}

std::uint32_t FindComFiles() {
  ListingFailed = false;
  std::uint32_t count = 0;
  FindRecord record;
  int found = FindFirst(ComPattern, ComMask, record);
  if (found != 0) {
    if (found != ErrorNoMoreFiles) {
      ListingFailed = true;
      ReportUnlisted(DosErrorText());
    }
    return 0;
  }
  for (; found == 0 && !WalkEnding(); found = FindNext(record)) {
    ++count;
    FlushPathLine();
    PrintText("%20s  ", record.Name.c_str());
    CheckComForVirus(record);
    LogFile(record);
    ShowProgress(true, TotalViruses);
  }
  if (count != 0) PrintText("\n");
  return count;
}
