// The walk: depth first, each directory's COM files before its subdirectories.
#include "walk/walk.h"

#include <string>
#include <vector>

#include "driver/state/log.h"
#include "driver/state/run_state.h"
#include "platform/dos.h"
#include "virus/virus.h"
#include "walk/filter.h"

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

// Where the run takes part of a drive, a directory's path line waits for the
// first line of its own: only the directories that hold what it examines show;
// with --infected-only, only those that hold a line it shows.
std::string PendingPath;

void PrintPathLine(const std::string& path) {
  if (WalksPart() || InfectedOnly) {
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

// A problem of the walk: its line, counted, and logged with what it means
// and why; with shares, by the share that holds where it lies.
void ReportProblem(const std::string& line, const std::string& where,
                   ProblemKind kind = ProblemKind::Other, const std::string& why = std::string(),
                   const char* verdict = nullptr) {
  StateProblem();
  if (!ShareHolds(where)) return;
  FlushPathLine();
  ++TotalProblems;
  if (kind == ProblemKind::NotExamined) ++TotalNotExamined;
  PrintText("%s\n", line.c_str());
  LogProblem(line, kind, where, why, verdict);
}

// The heals and quarantines that wait for the walk to leave a directory
// above them (a disk image in an archive), each by its path, in order.
struct HeldRemedy {
  std::string path;
  bool healed;
};
std::vector<HeldRemedy> HeldRemedies;

// Called only where ChangesHeld().
void NoteHeld(const std::string& path) {
  bool healed = Outcome.action == Action::Healed;
  if (!healed && Outcome.action != Action::Quarantined) return;
  HeldRemedies.push_back(HeldRemedy{path, healed});
}

// The remedies held since mark, which leaving a directory undid: each is
// no longer counted as done, and says so.
void ReportUndone(std::size_t mark, const std::string& why) {
  for (std::size_t i = mark; i < HeldRemedies.size(); ++i) {
    const HeldRemedy& undone = HeldRemedies[i];
    if (undone.healed) {
      --TotalHealed;
    } else {
      --TotalQuarantined;
    }
    ReportProblem(
        std::string(undone.healed ? "Not healed after all: " : "Not quarantined after all: ") +
            undone.path + ": the archive around it could not be written anew (" + why + ").",
        undone.path, undone.healed ? ProblemKind::HealUndone : ProblemKind::QuarantineUndone,
        "the archive around it could not be written anew (" + why + ")");
  }
  HeldRemedies.resize(mark);
}

// Says that the current directory could not be listed, as the last
// failure says why.
void ReportUnlisted() {
  std::string what = DosErrorText();
  const char* verdict = DosErrorVerdict();
  std::string path;
  if (GetCurrentDirectory(path)) {
    ReportProblem("Cannot read directory " + path + ": " + what + ".", path,
                  ProblemKind::NotExamined, what, verdict);
  } else {
    ReportProblem("Cannot read the current directory: " + what + ".", path,
                  ProblemKind::NotExamined, what, verdict);
  }
}

// Set once the state file could not be written, which is said once.
bool StateFailed = false;

// The rest of a COM file's line: from the state file where it knows the
// file as it stands, else from the file itself, which is then recorded.
void ExamineOrRemember(const FindRecord& record) {
  std::string verdict, action, detail;
  if (RememberedOutcome(record.Name, verdict, action, detail) &&
      ReportRemembered(verdict, action, detail)) {
    Outcome.remembered = true;
    return;
  }
  // A remedy and its record in the state follow each other with no wait on
  // standard output between them, so that a run killed while its output
  // waits for a reader has recorded every remedy it made.
  DeferOutput(true);
  CheckComForVirus(record);
  if (RememberOutcome(record.Name, VerdictWord(Outcome.verdict), ActionWord(Outcome.action),
                      Outcome.detail) != 0 &&
      !StateFailed) {
    StateFailed = true;
    ++TotalProblems;
    PrintError(std::string("klaricom: the state file could not be written: ") + DosErrorText());
  }
  DeferOutput(false);
}

}  // namespace

std::uint32_t FindDrive() {
  PendingPath.clear();
  HeldRemedies.clear();
  std::string saved;
  bool known = GetCurrentDirectory(saved);
  ChangeDirectory("\\");
  std::uint32_t count = FindDirectories();
  if (known && !ChangeDirectory(saved)) {
    std::string why = DosErrorText();
    ReportProblem("Cannot return to directory " + saved + ": " + why + ".", saved,
                  ProblemKind::Other, why);
  }
  return count;
}

std::uint32_t FindDirectories() {
  std::string path;
  if (!GetCurrentDirectory(path)) {
    ReportUnlisted();
    return 0;
  }
  PrintPathLine(path);
  ShowProgress(false, TotalViruses);
  std::uint32_t count = FindComFiles();
  bool alreadyReported = ListingFailed;
  FindRecord record;
  int found = FindFirst("*.*", AttrDirectory, record);
  if (found != 0 && found != ErrorNoMoreFiles && !alreadyReported) ReportUnlisted();
  for (; found == 0 && !WalkEnding(); found = FindNext(record)) {
    // Hidden directories are not walked; a hidden archive or image is, as
    // a hidden file is checked.
    if ((record.Attribute & AttrDirectory) == 0 ||
        (record.Name[0] == '.' && !FoundFileWalked(record.Name)))
      continue;
    if (Filtering && !DirectoryIncluded(PathOf(path, record.Name), record.Name)) {
      // Each share sees every directory: the one that holds it counts it.
      if (ShareHolds(PathOf(path, record.Name))) ++TotalExcludedDirectories;
      continue;
    }
    // A directory that cannot be entered is reported, and the walk stays
    // where it is: it neither walks this directory again nor leaves it.
    if (!ChangeDirectory(record.Name)) {
      std::string why = DosErrorText();
      const char* verdict = DosErrorVerdict();
      std::string where = PathOf(path, record.Name);
      ReportProblem("Cannot enter directory " + where + ": " + why + ".", where,
                    ProblemKind::NotExamined, why, verdict);
      continue;
    }
    std::size_t mark = HeldRemedies.size();
    count += FindDirectories();
    int left = LeaveDirectory();
    if (left < 0) {
      std::string why = DosErrorText();
      ReportProblem("Cannot go back up to " + path + ": " + why + ".", path, ProblemKind::Other,
                    why);
      break;
    }
    if (left > 0) ReportUndone(mark, DosErrorText());
    // Once nothing above holds them, they are done for good.
    if (!HeldRemedies.empty() && !ChangesHeld()) HeldRemedies.clear();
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
      ReportUnlisted();
    }
    return 0;
  }
  // The directory's path, for the filters.
  std::string directory;
  if (Filtering && !GetCurrentDirectory(directory)) directory.clear();
  bool shown = false;  // whether a line of this directory was printed
  for (; found == 0 && !WalkEnding(); found = FindNext(record)) {
    if (Filtering && !FileIncluded(directory.empty() ? record.Name : PathOf(directory, record.Name),
                                   record.Name)) {
      ++TotalExcluded;
      continue;
    }
    ++count;
    // With --infected-only, a line (and the path line above it) is held
    // until its verdict says whether it is shown.
    std::string pendingPath;
    if (InfectedOnly) {
      pendingPath = PendingPath;
      HoldOutput();
    }
    FlushPathLine();
    PrintText("%20s  ", record.Name.c_str());
    ExamineOrRemember(record);
    if (InfectedOnly && (Outcome.verdict == Verdict::Ok || Outcome.verdict == Verdict::TooSmall)) {
      DropHeldOutput();
      PendingPath = pendingPath;
    } else {
      KeepHeldOutput();
      shown = true;
    }
    LogFile(record);
    if (Outcome.action != Action::None && ChangesHeld()) {
      std::string path;
      if (GetCurrentDirectory(path)) NoteHeld(PathOf(path, record.Name));
    }
    ShowProgress(true, TotalViruses);
  }
  if (shown) PrintText("\n");
  return count;
}
