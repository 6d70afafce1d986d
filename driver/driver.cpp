// The run: host options, then the DOS words from left to right, then the
// summary.
#include "driver/driver.h"

#include <cstring>
#include <string>

#include "platform/dos.h"
#include "walk/walk.h"

namespace {

constexpr const char* Version = "1.1";

// Why the working directory could not be reached on its drive, or empty,
// and that drive.
std::string WorkingProblem;
int WorkingDrive = 0;

// What --help adds to the usage text.
void HostHelp() {
  PrintText("Host options, before the words above:\n");
  PrintText("  --drive X=PATH   makes the directory PATH, or the FAT volume in the disk\n");
  PrintText("                   image or device PATH (PATH@N: its partition N), drive X;\n");
  PrintText("                   may be repeated; unless it is mapped, drive C is the\n");
  PrintText("                   working directory\n");
  PrintText("  --help           prints this text\n");
  PrintText("  --version        prints the version\n");
  PrintText("  --               ends the host options\n");
}

// "--drive X=PATH" or "X:=PATH". Returns 0, or 2 after saying what is wrong.
int MapDriveOption(const char* value) {
  std::string text = value;
  std::size_t equals = text.find('=');
  bool wellFormed = equals == 1 || (equals == 2 && text[1] == ':');
  char letter = text.empty() ? 0 : text[0];
  bool isLetter = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
  if (!wellFormed || !isLetter || equals + 1 >= text.size()) {
    PrintError("klaricom: --drive takes X=PATH, a drive letter and a directory: '" + text + "'");
    return 2;
  }
  std::string path = text.substr(equals + 1);
  if (MapDrive(letter, path.c_str()) != 0) {
    PrintError("klaricom: --drive " + text + ": " + DosErrorText());
    return 2;
  }
  return 0;
}

// Reads the leading host options. Returns -1 to go on with the DOS words at
// first, or the exit status to end with now.
int ReadHostOptions(int wordCount, char** words, int& first) {
  first = 1;
  while (first < wordCount && std::strncmp(words[first], "--", 2) == 0) {
    std::string word = words[first++];
    if (word == "--") break;
    if (word == "--help") {
      Title();
      Help();
      HostHelp();
      return FlushOutput() == 0 ? 0 : 2;
    }
    if (word == "--version") {
      PrintText("klaricom %s\n", Version);
      return FlushOutput() == 0 ? 0 : 2;
    }
    int status = -1;
    if (word == "--drive") {
      if (first >= wordCount) {
        PrintError("klaricom: --drive needs a value: --drive X=PATH");
        return 2;
      }
      status = MapDriveOption(words[first++]);
    } else if (word.compare(0, 8, "--drive=") == 0) {
      status = MapDriveOption(word.c_str() + 8);
    } else {
      PrintError("klaricom: unknown option '" + word + "' (see klaricom --help)");
      return 2;
    }
    if (status > 0) return status;
  }
  return -1;
}

}  // namespace

unsigned char FoldCase(unsigned char character) {
  return (character >= 'a' && character <= 'z') ? static_cast<unsigned char>(character - 'a' + 'A')
                                                : character;
}

std::uint32_t ProcessSwitch(const char* word) {
  switch (FoldCase(static_cast<unsigned char>(word[1]))) {
    case 'C':
      if (!WorkingProblem.empty() && GetDrive() == WorkingDrive) {
        // Never the root in its place: that is not what the user asked for.
        ++TotalProblems;
        PrintText(
            "Cannot check the current directory: the working directory cannot be reached "
            "(%s).\n\n",
            WorkingProblem.c_str());
        return 0;
      }
      return FindComFiles();
    case 'H':
      Heal = 1;
      return 0;
    case 'Q':
      Heal = 0;
      return 0;
    default:
      // Ignored, as ever; but a mistyped switch may have chosen the wrong remedy.
      ++TotalProblems;
      PrintText("Unknown switch %s ignored\n", word);
      return 0;
  }
}

void Title() {
  PrintText("KLARICOM.EXE, version 1.1, from the KLARICOM project, for Linux\n");
  PrintText("                             Report problems through the issue tracker\n");
  PrintText("                             of the KLARICOM project.\n");
  PrintText("\n");
  PrintText("Finds the `1701 virus' in all subdirectories on given drives,\n");
  PrintText("and heals or quarantines COM files infected with the virus.\n");
  PrintText("Free to use, copy and pass on, unchanged and free of charge.\n");
  PrintText("\n");
}

void Help() {
  PrintText("Usage:   KLARICOM [ /switch ... [d:]] ...\n");
  PrintText("\n");
  PrintText("where you list the drives you want to find viruses on.\n");
  PrintText("Switch can be H to heal infected COM files, Q to quarantine\n");
  PrintText("them, C to only look in current directory.\n");
  PrintText("\n");
  PrintText("The default is to heal the file.\n");
  PrintText("\n");
  PrintText("Examples:\n");
  PrintText("  KLARICOM /Q /C   Quarantines viruses in current directory.\n");
  PrintText("\n");
  PrintText("  KLARICOM /Q A: /H B: C: D:\n");
  PrintText("                   Quarantines viruses in drive A, heals the\n");
  PrintText("                   ones in drive B, C, and D.\n");
}

void Epilog(std::uint32_t fileTotal) {
  PrintText("%u files found.\n", fileTotal);
  if (fileTotal == 0) return;
  PrintText("%u were infected with the `1701 virus'.\n", TotalViruses);
  if (TotalHealed != 0) PrintText("%u were healed.\n", TotalHealed);
  if (TotalQuarantined != 0) PrintText("%u were quarantined.\n", TotalQuarantined);
  if (TotalViruses != 0) {
    PrintText(
        "\nNow: Please kill the power, or reboot, to purge any\nportion of the virus that may "
        "still be in memory.\n\nThanx.");
  }
}

int RunKlaricom(int wordCount, char** words) {
  GuardStandardStreams();
  Heal = 1;
  WorkingProblem.clear();
  TotalViruses = TotalHealed = TotalQuarantined = TotalProblems = 0;
  int first = 1;
  int status = ReadHostOptions(wordCount, words, first);
  if (status >= 0) return status;

  Title();
  if (first >= wordCount) {
    Help();
    return FlushOutput() == 0 ? 0 : 2;
  }
  if (StartDrives() != 0) {
    FlushOutput();
    PrintError(std::string("klaricom: the working directory cannot be drive C: ") + DosErrorText());
    return 2;
  }
  // A drive that holds the working directory but could not reach it starts
  // at its root; /C then has no current directory to check.
  WorkingDrive = GetDrive();
  if (!WorkingDirectoryReached(WorkingProblem)) {
    PrintError(std::string("klaricom: drive ") + static_cast<char>('@' + GetDrive()) +
               ": starts at its root: the working directory cannot be reached from it (" +
               WorkingProblem + ")");
  }
  int remembered = GetDrive();
  std::uint32_t fileTotal = 0;
  for (int i = first; i < wordCount && !StopRequested() && !OutputFailed(); ++i) {
    const char* word = words[i];
    if (word[0] == '/') {
      fileTotal += ProcessSwitch(word);
      continue;
    }
    // The first character alone names the drive; whatever follows is ignored.
    int number = FoldCase(static_cast<unsigned char>(word[0])) - 64;
    SetDrive(number);
    if (GetDrive() != number) {
      ++TotalProblems;
      PrintText("Invalid drive %s\n\n", word);
      break;
    }
    fileTotal += FindDrive();
  }
  SetDrive(remembered);
  Epilog(fileTotal);
  bool written = FlushOutput() == 0;
  StopDrives();
  if (StopRequested())
    PrintError("klaricom: stopped by a signal; the file being changed was finished first");
  if (!written) PrintError("klaricom: standard output failed; no further file was changed");
  if (!written || StopRequested() || TotalProblems != 0) return 2;
  return TotalViruses != 0 ? 1 : 0;
}
