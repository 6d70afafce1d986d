// The run: host options, then the DOS words from left to right, then the
// summary.
#include "driver/driver.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/dos.h"
#include "virus/virus.h"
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
  PrintText("  (to walk a host directory, map it to a drive: --drive D=/srv/dos D:)\n");
  PrintText("  --drive X=PATH   makes the directory PATH, or the FAT volume in the disk\n");
  PrintText("                   image or device PATH (PATH@N: its partition N), or the\n");
  PrintText("                   tree of the archive or CD image PATH, drive X;\n");
  PrintText("                   may be repeated; unless it is mapped, drive C is the\n");
  PrintText("                   working directory\n");
  PrintText("  --jobs N         checks files on N threads (1 to 64; default: one for each\n");
  PrintText("                   core, at most 16); the output is the same for any N\n");
  PrintText("  --report-only    changes nothing: infected files are only reported\n");
  PrintText("  --no-archives    walks ZIP, ARJ, ARC, PAK, LZH and ZOO archives (and programs\n");
  PrintText("                   with one behind them) as the files they are, not as\n");
  PrintText("                   directories, and says nothing of 7z, RAR, CAB or TAR\n");
  PrintText("                   archives, which are otherwise reported as not checked\n");
  PrintText("  --archive-depth N  walks archives inside archives N deep (0 to 16, default 4)\n");
  PrintText("  --unpack-limit MIB  unpacks at most MIB MiB of one archive (default 1024)\n");
  PrintText("  --backup DIR     copies each file into DIR before a remedy changes it\n");
  PrintText("  --log FILE       writes a JSON record of every file and problem to FILE\n");
  PrintText("                   (- for standard error)\n");
  PrintText("  --files-from FILE  examines only the host files that FILE lists, one a line\n");
  PrintText("                   (- for standard input), each below a drive's directory,\n");
  PrintText("                   with archives and images among them whole\n");
  PrintText("  --null           the list's paths end with NUL bytes, not newlines\n");
  PrintText("  --state FILE     keeps in FILE (an SQLite database) what each host COM file\n");
  PrintText("                   was found to be; a later run examines again only what\n");
  PrintText("                   changed, and a stopped run resumes where it stopped\n");
  PrintText("  --shard I/N      examines share I of N alone: N runs with the same words\n");
  PrintText("                   examine every file once, for runs spread over machines\n");
  PrintText("  --progress       keeps a status line on standard error (the default where\n");
  PrintText("                   it is a terminal); --no-progress never does\n");
  PrintText("  --help           prints this text\n");
  PrintText("  --version        prints the version\n");
  PrintText("  --               ends the host options\n");
}

// What the host options asked for, taken in once they are all read.
struct HostChoices {
  std::vector<std::string> drives;  // the values of --drive, in order
  std::string jobs;
  std::string depth;
  std::string limit;
  std::string backup;
  std::string log;
  std::string shard;
  std::string filesFrom;
  std::string state;
  bool null = false;  // --null: the list's paths end with NUL bytes
  bool archives = true;
  int progress = -1;  // shown where standard error is a terminal
};

// "--shard I/N": this run's share, from 1 to N. Returns false after saying
// what the option takes.
bool ShardOption(const std::string& text, unsigned& index, unsigned& count) {
  std::size_t slash = text.find('/');
  unsigned long i = 0, n = 0;
  auto number = [](const std::string& part, unsigned long& value) {
    if (part.empty() || part.size() > 6 ||
        part.find_first_not_of("0123456789") != std::string::npos)
      return false;
    value = std::stoul(part);
    return true;
  };
  if (slash == std::string::npos || !number(text.substr(0, slash), i) ||
      !number(text.substr(slash + 1), n) || i < 1 || n < 1 || i > n || n > 100000) {
    PrintError("klaricom: --shard takes I/N, a share I from 1 to N of at most 100000: '" + text +
               "'");
    return false;
  }
  index = static_cast<unsigned>(i);
  count = static_cast<unsigned>(n);
  return true;
}

// A whole number from low to high, else false after saying what the option takes.
bool NumberOption(const std::string& text, const char* option, unsigned long low,
                  unsigned long high, unsigned long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || *end != 0 || errno != 0 || value < low || value > high || text[0] == '-' ||
      text[0] == '+' || text[0] == ' ') {
    PrintError(std::string("klaricom: ") + option + " takes a number from " + std::to_string(low) +
               " to " + std::to_string(high) + ": '" + text + "'");
    return false;
  }
  return true;
}

// "--drive X=PATH" or "X:=PATH". Returns 0, or 2 after saying what is wrong.
int MapDriveOption(const std::string& text) {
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

// An option's value: "--name VALUE" or "--name=VALUE". Returns false, after
// saying so, if it has none.
bool OptionValue(const std::string& word, const char* name, int wordCount, char** words, int& next,
                 std::string& value, bool& matched) {
  std::string option = name;
  matched = word == option || word.compare(0, option.size() + 1, option + "=") == 0;
  if (!matched) return true;
  if (word.size() > option.size()) {
    value = word.substr(option.size() + 1);
  } else if (next < wordCount) {
    value = words[next++];
  } else {
    PrintError("klaricom: " + option + " needs a value (see klaricom --help)");
    return false;
  }
  if (value.empty()) {
    PrintError("klaricom: " + option + " needs a value (see klaricom --help)");
    return false;
  }
  return true;
}

// Reads the leading host options. Returns -1 to go on with the DOS words at
// first, or the exit status to end with now.
int ReadHostOptions(int wordCount, char** words, int& first, HostChoices& choices) {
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
    if (word == "--report-only") {
      ReportOnly = true;
      continue;
    }
    if (word == "--null") {
      choices.null = true;
      continue;
    }
    if (word == "--no-archives") {
      choices.archives = false;
      continue;
    }
    if (word == "--progress" || word == "--no-progress") {
      choices.progress = word == "--progress" ? 1 : 0;
      continue;
    }
    std::string value;
    bool matched = false;
    for (auto [name, target] : {std::pair<const char*, std::string*>{"--backup", &choices.backup},
                                {"--log", &choices.log},
                                {"--jobs", &choices.jobs},
                                {"--archive-depth", &choices.depth},
                                {"--unpack-limit", &choices.limit},
                                {"--shard", &choices.shard},
                                {"--files-from", &choices.filesFrom},
                                {"--state", &choices.state}}) {
      if (matched) break;
      if (!OptionValue(word, name, wordCount, words, first, value, matched)) return 2;
      if (matched) *target = value;
    }
    if (matched) continue;
    if (!OptionValue(word, "--drive", wordCount, words, first, value, matched)) return 2;
    if (!matched) {
      PrintError("klaricom: unknown option '" + word + "' (see klaricom --help)");
      return 2;
    }
    choices.drives.push_back(value);
  }
  unsigned jobs = 0;  // as many as there are cores, at most 16
  if (!choices.jobs.empty()) {
    char* end = nullptr;
    unsigned long value = std::strtoul(choices.jobs.c_str(), &end, 10);
    if (*end != 0 || value < 1 || value > 64 || choices.jobs[0] == '-') {
      PrintError("klaricom: --jobs takes a number from 1 to 64: '" + choices.jobs + "'");
      return 2;
    }
    jobs = static_cast<unsigned>(value);
  }
  SetJobs(jobs);
  unsigned long depth = 4, limit = 1024;
  if (!choices.depth.empty() && !NumberOption(choices.depth, "--archive-depth", 0, 16, depth))
    return 2;
  if (!choices.limit.empty() && !NumberOption(choices.limit, "--unpack-limit", 1, 1ul << 24, limit))
    return 2;
  SetArchives(choices.archives, static_cast<unsigned>(depth),
              static_cast<std::uint64_t>(limit) << 20);
  if (choices.null && choices.filesFrom.empty()) {
    PrintError("klaricom: --null goes with --files-from (see klaricom --help)");
    return 2;
  }
  unsigned share = 1, shares = 1;
  if (!choices.shard.empty() && !ShardOption(choices.shard, share, shares)) return 2;
  SetShard(share - 1, shares);
  SetProgress(choices.progress);
  SetLogShard(shares == 1 && choices.shard.empty()
                  ? std::string()
                  : std::to_string(share) + "/" + std::to_string(shares));
  // The drives are mapped once every option is known: --report-only decides
  // how an image is opened.
  if (ReportOnly) SetReportOnly();
  for (const std::string& drive : choices.drives) {
    if (int status = MapDriveOption(drive); status != 0) return status;
  }
  return -1;
}

// What a run resumed from the state file must share with the one it resumes:
// what decides each file's line (the words, the drives, the remedies, the
// files taken), not how the run is shown or logged.
std::string RunSignature(const HostChoices& choices, int first, int wordCount, char** words) {
  std::string signature = ReportOnly ? "report-only" : "remedies";
  auto add = [&signature](const std::string& part) {
    signature += '\x1f';
    signature += part;
  };
  for (const std::string& drive : choices.drives) add("drive " + drive);
  add("archives " + std::string(choices.archives ? "on " : "off ") + choices.depth + " " +
      choices.limit);
  add("shard " + choices.shard);
  add("files-from " + choices.filesFrom);
  add("backup " + choices.backup);
  for (int i = first; i < wordCount; ++i) add(words[i]);
  return signature;
}

// A word written as a DOS word would be, for a hint: "X:", "X:\\…", a lone
// letter, or a switch of at most one letter ("/" alone is a switch too).
bool WrittenAsDosWord(const std::string& word) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (word.size() <= 2 && word[0] == '/') return true;
  if (word.size() == 1) return letter(word[0]);
  return letter(word[0]) && word[1] == ':';
}

// A path as a shell takes it back: quoted unless every character is plain.
std::string ShellWord(const std::string& path) {
  bool plain = !path.empty() && path.find_first_not_of(
                                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                    "0123456789_./+,:@%-") == std::string::npos;
  if (plain) return path;
  std::string quoted = "'";
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// A user who names a host directory or file where a DOS word belongs is told
// what the word does instead, and how to walk what they named. The words are
// read as ever; only standard error hears of it.
void HintHostPaths(int first, int wordCount, char** words) {
  char next = 'D';
  for (int i = first; i < wordCount; ++i) {
    std::string word = words[i];
    if (WrittenAsDosWord(word)) continue;
    HostPathKind kind = LookAtHostPath(word.c_str());
    if (kind == HostNothing) continue;
    while (next <= 'Z' && DriveMapped(next)) ++next;
    if (next > 'Z') return;
    char lead = word[0];
    bool letter = (lead >= 'A' && lead <= 'Z') || (lead >= 'a' && lead <= 'z');
    std::string reading = lead == '/' ? "is read as a switch"
                          : letter
                              ? std::string("is read as drive ") +
                                    static_cast<char>(FoldCase(static_cast<unsigned char>(lead))) +
                                    ":, by its first letter"
                              : "is read as a drive word, and names no drive";
    std::string what = kind == HostDirectory ? "the directory " : "the file ";
    PrintError("klaricom: \"" + word + "\" " + reading + "; to walk " + what + word +
               ", map it: --drive " + next + "=" + ShellWord(word) + " " + next + ":");
    ++next;
  }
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
      LogProblem(std::string("Unknown switch ") + word + " ignored");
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
  SetProgress(0);
  Heal = 1;
  ReportOnly = false;
  Backups = false;
  WorkingProblem.clear();
  TotalViruses = TotalHealed = TotalQuarantined = TotalProblems = 0;
  int first = 1;
  HostChoices choices;
  int status = ReadHostOptions(wordCount, words, first, choices);
  if (status >= 0) {
    StopDrives();
    return status;
  }

  if (first >= wordCount) {
    Title();
    Help();
    StopDrives();
    return FlushOutput() == 0 ? 0 : 2;
  }
  // Everything that can go wrong with the host options goes wrong before
  // anything is printed.
  if (StartDrives() != 0) {
    PrintError(std::string("klaricom: the working directory cannot be drive C: ") + DosErrorText());
    StopDrives();
    return 2;
  }
  // The drives the words walk: each drive word's, and the default one for /C.
  std::string walked;
  for (int i = first; i < wordCount; ++i) {
    bool current = words[i][0] == '/' && FoldCase(static_cast<unsigned char>(words[i][1])) == 'C';
    if (current) walked += static_cast<char>('@' + GetDrive());
    if (words[i][0] != '/')
      walked += static_cast<char>(FoldCase(static_cast<unsigned char>(words[i][0])));
  }
  std::vector<std::string> unlisted;  // the paths of the list that are not taken
  if (!choices.filesFrom.empty() &&
      SetFileList(choices.filesFrom.c_str(), choices.null, walked, unlisted) != 0) {
    PrintError("klaricom: --files-from " + choices.filesFrom + ": " + DosErrorText());
    StopDrives();
    return 2;
  }
  if (!choices.backup.empty() && !ReportOnly) {
    if (SetBackupDirectory(choices.backup.c_str(), walked) != 0) {
      PrintError("klaricom: --backup " + choices.backup + ": " + DosErrorText());
      StopDrives();
      return 2;
    }
    Backups = true;
  }
  // The log is no file of a drive the run walks, even when it only reports.
  if (!choices.log.empty() && StartLog(choices.log.c_str(), walked) != 0) {
    PrintError("klaricom: --log " + choices.log + ": " + DosErrorText());
    StopDrives();
    return 2;
  }
  if (!choices.state.empty() &&
      OpenState(choices.state.c_str(), RunSignature(choices, first, wordCount, words), walked) !=
          0) {
    PrintError("klaricom: --state " + choices.state + ": " + DosErrorText());
    StopDrives();
    return 2;
  }
  HintHostPaths(first, wordCount, words);
  for (const std::string& line : unlisted) {
    ++TotalProblems;
    PrintError("klaricom: --files-from: " + line);
    LogProblem("Not examined: " + line);
  }
  // The checks read the signature from the end of each file longer than the body.
  SetReadAhead(ComPattern, ComMask, VirusLength, SignatureFromEnd);
  Title();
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
      LogProblem(std::string("Invalid drive ") + word);
      break;
    }
    fileTotal += FindDrive();
  }
  EndProgress();
  SetDrive(remembered);
  Epilog(fileTotal);
  bool written = FlushOutput() == 0;
  if (StopRequested())
    PrintError("klaricom: stopped by a signal; the file being changed was finished first");
  if (!written) PrintError("klaricom: standard output failed; no further file was changed");
  if (CloseState(written && !StopRequested()) != 0) {
    PrintError(std::string("klaricom: the state file could not be written: ") + DosErrorText());
    ++TotalProblems;
  }
  int ending = (!written || StopRequested() || TotalProblems != 0) ? 2 : TotalViruses != 0 ? 1 : 0;
  LogTotals(fileTotal, ending);
  if (!LogWorked()) ending = 2;
  StopDrives();
  return ending;
}
