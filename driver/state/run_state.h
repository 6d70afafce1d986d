// The run state: set by the command driver, raised by the walk and the
// virus handling, read by the summary at the end.
#pragma once

#include <cstdint>
#include <string>

// Run state, alive for the whole run.
extern std::uint16_t Heal;  // 1 heals infected files, 0 quarantines them
extern std::uint32_t TotalViruses;
extern std::uint32_t TotalHealed;
extern std::uint32_t TotalQuarantined;
// Things that went wrong: a file that could not be checked, a remedy that
// failed, a directory that could not be walked. Any of them makes the exit
// status 2.
extern std::uint32_t TotalProblems;
// Of those, the directories, archives and images whose files were not
// examined (each named with its reason), said once more at the end.
extern std::uint32_t TotalNotExamined;

// The host options that change what a remedy does.
extern bool ReportOnly;  // --report-only: no remedy; infected files are left as they are
extern bool Backups;     // --backup DIR: each file is copied there before a remedy
// --infected-only: the lines of files that are ok or too small are left out.
extern bool InfectedOnly;
// --exclude, --exclude-dir and --include: whether any was given, and what
// they passed over: COM files not examined, and directories (archives and
// images among them) not entered.
extern bool Filtering;
extern std::uint32_t TotalExcluded;
extern std::uint32_t TotalExcludedDirectories;

// What the check found of a COM file, and what was done with an infected
// one; None until it is known.
// The verdicts after Infected say why a file was not examined.
enum class Verdict {
  None,
  Ok,
  TooSmall,
  Infected,
  Unreadable,
  Changed,
  Gone,
  Damaged,
  Encrypted,
  Unsupported,
  OverLimit,
  VolumeOfASet,
  Denied
};
enum class Action { None, Healed, Quarantined, Left, Failed };

// Their words in the log and the state file ("too small", "quarantined");
// null for None.
const char* VerdictWord(Verdict verdict);
const char* ActionWord(Action action);
// Why the last failure left a file unexamined, as DosErrorVerdict says it.
Verdict VerdictOfFailure();

// What the run learnt of the COM file whose line is being printed, for the
// log: the verdict (why it was not examined, where it was not, as
// DosErrorVerdict says) and, for an infected file, what was done with its
// detail (the restored bytes, the new name, or why), and where its backup went.
struct FileOutcome {
  Verdict verdict = Verdict::None;
  Action action = Action::None;
  std::string detail;
  std::string backup;
  std::int64_t size = -1;   // the file's own length, where it was read
  bool remembered = false;  // taken from the state file (--state), not read
};
extern FileOutcome Outcome;
