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
  // The file's own length, not the listing's, which stops at 32 bits.
  std::int64_t length = filelength(file);
  bool read = length >= 0 && SeekFile(file, -SignatureFromEnd, SeekEnd) >= 0 &&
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
  // A remedy starts only while its line can still reach the user, and not
  // once the run has been asked to end.
  if (FlushOutput() != 0) {
    ++TotalProblems;
    return;
  }
  if (StopRequested()) {
    ++TotalProblems;
    PrintText("  Left as it is: the run was stopped.\n");
    return;
  }
  if (length > 0xFFFFFFFF) {
    // No DOS file is this long, and the stored bytes' key would be a guess.
    ++TotalProblems;
    PrintText("  Left as it is: the file is 4 GiB or longer, more than a DOS file can be.\n");
    return;
  }
  if (Heal != 0) {
    HealComFile(name, static_cast<std::uint16_t>(length & 0xFFFF));
  } else {
    QuarantineVirus(name);
  }
}
