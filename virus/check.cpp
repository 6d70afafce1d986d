// The infection check: is the signature where the virus keeps it?
#include <cstring>
#include <string>

#include "driver/state/run_state.h"
#include "virus/virus.h"

namespace {

void ReportClean() {
  PrintText("is ok.\n");
  Outcome.verdict = Verdict::Ok;
}

void ReportInfected() {
  ++TotalViruses;
  Outcome.verdict = Verdict::Infected;
  PrintText("<--- A `1701 VIRUS'.");
}

}  // namespace

bool ReportRemembered(const std::string& verdict, const std::string& action,
                      const std::string& detail) {
  Outcome = FileOutcome();
  if (verdict == "ok") {
    ReportClean();
    return true;
  }
  bool healed = verdict == "infected" && action == "healed" && !ReportOnly && Heal != 0;
  bool left = verdict == "infected" && action == "left" && detail == "report only" && ReportOnly;
  bool quarantined = verdict == "infected" && action == "quarantined" && !ReportOnly && Heal == 0;
  if (!healed && !left && !quarantined) return false;
  ReportInfected();
  Outcome.action = healed ? Action::Healed : quarantined ? Action::Quarantined : Action::Left;
  Outcome.detail = detail;
  if (healed) {
    PrintText("  Healing bytes: %s restored\n", detail.c_str());
    ++TotalHealed;
  } else if (quarantined) {
    PrintText("  Quarantined as %s\n", detail.c_str());
    ++TotalQuarantined;
  } else {
    PrintText("  Left as it is (report only).\n");
  }
  return true;
}

void CheckComForVirus(const FindRecord& record) {
  Outcome = FileOutcome();
  if (record.Size <= VirusLength) {
    PrintText("is too small to be a `1701 virus'.\n");
    Outcome.verdict = Verdict::TooSmall;
    return;
  }
  const char* name = record.Name.c_str();
  int file = OpenFile(name, OpenRead);
  if (file < 0) {
    ++TotalProblems;
    // The verdict says why, for the log: "changed", "gone", "encrypted",
    // "unsupported", "damaged", "over-limit", ...
    Outcome.verdict = VerdictOfFailure();
    if (DosError() == ErrorChanged) {
      PrintText("has changed since it was listed, so it was not checked.\n");
    } else if (DosError() == ErrorFileNotFound) {
      PrintText("has gone since it was listed, so it was not checked.\n");
    } else if (DosError() == ErrorCannotRead) {
      // An archive member packed in a way not read here, or encrypted.
      PrintText("%s, so it was not checked.\n", DosErrorText());
    } else if (DosError() == ErrorDamaged) {
      PrintText("could not be checked: %s.\n", DosErrorText());
    } else {
      PrintText("Problem opening this file... DOS problem?\n");
    }
    Outcome.detail = DosErrorText();
    return;
  }
  char sample[sizeof Signature] = {};
  // The file's own length, not the listing's, which stops at 32 bits.
  std::int64_t length = filelength(file);
  Outcome.size = length;
  int got = -1;
  if (length >= 0 && SeekFile(file, -SignatureFromEnd, SeekEnd) >= 0)
    got = ReadFile(file, sample, sizeof Signature - 1);
  bool read = got == sizeof Signature - 1;
  // Why not, for the log: a short read failed nothing, the file ended.
  std::string why = read ? std::string() : got >= 0 ? "the file ended early" : DosErrorText();
  CloseFile(file);
  if (!read) {
    ++TotalProblems;
    PrintText("could not be read, so it was not checked.\n");
    Outcome.verdict = Verdict::Unreadable;
    Outcome.detail = why;
    return;
  }
  // A zero byte in the sample ends it early, and so it does not match.
  if (std::strcmp(sample, Signature) != 0) {
    ReportClean();
    return;
  }
  ReportInfected();
  // A remedy starts only while its line can still reach the user, and not
  // once the run has been asked to end.
  if (FlushOutput() != 0) {
    ++TotalProblems;
    Outcome.action = Action::Left;
    Outcome.detail = "standard output failed";
    return;
  }
  const char* left = ReportOnly        ? nullptr
                     : StopRequested() ? "the run was stopped"
                     : length > 0xFFFFFFFF
                         // No DOS file is this long, and the stored bytes' key would be a guess.
                         ? "the file is 4 GiB or longer, more than a DOS file can be"
                         : "";
  if (left == nullptr) {
    PrintText("  Left as it is (report only).\n");
    Outcome.action = Action::Left;
    Outcome.detail = "report only";
    return;
  }
  if (*left != 0) {
    ++TotalProblems;
    PrintText("  Left as it is: %s.\n", left);
    Outcome.action = Action::Left;
    Outcome.detail = left;
    return;
  }
  if (Heal != 0) {
    HealComFile(name, static_cast<std::uint16_t>(length & 0xFFFF));
  } else {
    QuarantineVirus(name);
  }
}
