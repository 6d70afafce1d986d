// The run state, shared by the driver and the virus handling.
#include "driver/state/run_state.h"

#include <cstring>

#include "platform/dos.h"

// Holds the run's counters, option flags and current file outcome as plain globals, and gives
// verdicts and actions their words. The verdict words also serve in reverse: a failure reported as
// a word is matched against them to get its enum value.
std::uint16_t Heal = 1;
std::uint32_t TotalViruses = 0;
std::uint32_t TotalHealed = 0;
std::uint32_t TotalQuarantined = 0;
std::uint32_t TotalProblems = 0;
std::uint32_t TotalNotExamined = 0;
bool ReportOnly = false;
bool Backups = false;
bool InfectedOnly = false;
bool Filtering = false;
std::uint32_t TotalExcluded = 0;
std::uint32_t TotalExcludedDirectories = 0;
FileOutcome Outcome;

const char* VerdictWord(Verdict verdict) {
  switch (verdict) {
    case Verdict::None:
      return nullptr;
    case Verdict::Ok:
      return "ok";
    case Verdict::TooSmall:
      return "too small";
    case Verdict::Infected:
      return "infected";
    case Verdict::Unreadable:
      return "unreadable";
    case Verdict::Changed:
      return "changed";
    case Verdict::Gone:
      return "gone";
    case Verdict::Damaged:
      return "damaged";
    case Verdict::Encrypted:
      return "encrypted";
    case Verdict::Unsupported:
      return "unsupported";
    case Verdict::OverLimit:
      return "over-limit";
    case Verdict::VolumeOfASet:
      return "volume-of-a-set";
    case Verdict::Denied:
      return "denied";
  }
  // Reached only by a value outside the enumerators; with no default case, a compiler can warn of
  // one added without a word.
  return nullptr;
}

// Compares spellings, so a word changed in VerdictWord but not in DosErrorVerdict falls through to
// Unreadable. For "damaged", Changed and Gone fail to match and the third try returns Damaged.
Verdict VerdictOfFailure() {
  const char* word = DosErrorVerdict();
  // None must stay out of this list: its word is null, which strcmp cannot take. A new failure
  // verdict has to be added here to be recognised.
  for (Verdict verdict :
       {Verdict::Changed, Verdict::Gone, Verdict::Damaged, Verdict::Encrypted, Verdict::Unsupported,
        Verdict::OverLimit, Verdict::VolumeOfASet, Verdict::Denied})
    if (std::strcmp(VerdictWord(verdict), word) == 0) return verdict;
  // Covers "unreadable" itself and every word not listed above.
  return Verdict::Unreadable;
}

const char* ActionWord(Action action) {
  switch (action) {
    case Action::None:
      return nullptr;
    case Action::Healed:
      return "healed";
    case Action::Quarantined:
      return "quarantined";
    case Action::Left:
      return "left";
    case Action::Failed:
      return "failed";
  }
  return nullptr;
}
