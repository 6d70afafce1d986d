// The infection check: is the signature where the virus keeps it?
#include <cstring>

#include "driver/driver.h"
#include "virus/virus.h"

void CheckComForVirus(const FindRecord& record) {
  if (record.Size <= VirusLength) {
    PrintText("is too small to be a `1701 virus'.\n");
    return;
  }
  const char* name = record.Name.c_str();
  int file = OpenFile(name, OpenRead);
  if (file < 0) {
    ++TotalProblems;
    if (DosError() == ErrorChanged) {
      PrintText("has changed since it was listed, so it was not checked.\n");
    } else if (DosError() == ErrorFileNotFound) {
      PrintText("has gone since it was listed, so it was not checked.\n");
    } else if (DosError() == ErrorDamaged) {
      PrintText("could not be checked: %s.\n", DosErrorText());
    } else {
      PrintText("Problem opening this file... DOS problem?\n");
    }
    return;
  }
  char sample[sizeof Signature] = {};
  bool read = SeekFile(file, -SignatureFromEnd, SeekEnd) >= 0 &&
              ReadFile(file, sample, sizeof Signature - 1) == sizeof Signature - 1;
  CloseFile(file);
  if (!read) {
    ++TotalProblems;
    PrintText("could not be read, so it was not checked.\n");
    return;
  }
  // A zero byte in the sample ends it early, and so it does not match.
  if (std::strcmp(sample, Signature) != 0) {
    PrintText("is ok.\n");
    return;
  }
  ++TotalViruses;
  PrintText("<--- A `1701 VIRUS'.");
  // A remedy starts only while its line can still reach the user.
  if (FlushOutput() != 0) {
    ++TotalProblems;
    return;
  }
  if (Heal != 0) {
    HealComFile(name, static_cast<std::uint16_t>(record.Size & 0xFFFF));
  } else {
    QuarantineVirus(name);
  }
}
