// Quarantine: the file keeps its contents but loses the COM extension.
#include <string>

#include "driver/state/run_state.h"
#include "virus/virus.h"

namespace {

void ReportNotQuarantined(const std::string& why) {
  ++TotalProblems;
  PrintText("  Not quarantined: %s.\n", why.c_str());
  Outcome.action = Action::Failed;
  Outcome.detail = why;
}

}  // namespace

void QuarantineVirus(const char* name) {
  // The extension is what follows the last ".", as the COM search sees it.
  std::string newName = name;
  std::size_t dot = newName.rfind('.');
  if (dot != std::string::npos) newName.resize(dot);
  newName += ".VIR";
  // The infected file as it is, kept before it is renamed.
  if (Backups) {
    int file = OpenFile(name, OpenRead);
    bool kept = file >= 0 && BackupFile(file, Outcome.backup) == 0;
    std::string why = DosErrorText();
    if (file >= 0) CloseFile(file);
    if (!kept) {
      Outcome.backup.clear();
      ReportNotQuarantined("the backup could not be written (" + why + ")");
      return;
    }
  }
  HoldSignals();
  int renamed = RenameFile(name, newName.c_str());
  ReleaseSignals();
  if (renamed != 0) {
    // A name that is taken is named as the DOS view shows the entry there.
    ReportNotQuarantined(DosErrorText());
    return;
  }
  PrintText("  Quarantined as %s\n", newName.c_str());
  ++TotalQuarantined;
  Outcome.action = Action::Quarantined;
  Outcome.detail = newName;
}
