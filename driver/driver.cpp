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
#include "platform/setup/setup.h"
#include "virus/virus.h"
#include "walk/filter.h"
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
  PrintText("  --infected-only  shows only the lines of infected files and problems, under\n");
  PrintText("                   their directories' lines, and the summary\n");
  PrintText("  --exclude GLOB   examines no COM file that GLOB matches: its DOS path\n");
  PrintText("                   (C:\\GAMES\\X.COM) where GLOB holds \\ or /, else its name;\n");
  PrintText("                   *, ? and [...] as in the shell, in any case; may be repeated\n");
  PrintText("  --exclude-dir GLOB  enters no directory, archive or image that GLOB matches\n");
  PrintText("  --include GLOB   examines only the COM files that an --include GLOB matches\n");
  PrintText("  --no-archives    walks ZIP, ARJ, ARC, PAK, LZH and ZOO archives (and programs\n");
  PrintText("                   with one behind them) as the files they are, not as\n");
  PrintText("                   directories, and says nothing of 7z, RAR, CAB or TAR\n");
  PrintText("                   archives, which are otherwise reported as not checked\n");
  PrintText("  --by-name        takes a file for an archive or image only where its name\n");
  PrintText("                   says it may be one; by default any file but a program\n");
  PrintText("                   is one where its contents show it\n");
  PrintText("  --archive-depth N  walks archives inside archives N deep (0 to 16, default 4)\n");
  PrintText("  --unpack-limit MIB  unpacks at most MIB MiB of one archive (default 1024)\n");
  PrintText("  --backup DIR     copies each file into DIR before a remedy changes it\n");
  PrintText("  --log FILE       writes a JSON record of every file and problem to FILE, a\n");
  PrintText("                   new or empty file (- for standard error)\n");
  PrintText("  --log-append FILE  adds the records to what FILE holds\n");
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
  PrintText("  --help, -h       prints this text, wherever it stands\n");
  PrintText("  --version        prints the version\n");
  PrintText("  --               ends the host options\n");
}

// What the host options asked for, taken in once they are all read.
struct HostChoices {
  std::vector<std::string> drives;  // the values of --drive, in order
  std::vector<std::string> excluded, excludedDirectories, included;
  std::string jobs;
  std::string depth;
  std::string limit;
  std::string backup;
  std::string log;
  std::string logOption;  // --log or --log-append
  std::string shard;
  std::string filesFrom;
  std::string state;
  bool null = false;  // --null: the list's paths end with NUL bytes
  bool reportOnly = false;
  bool archives = true;
  bool byName = false;  // --by-name: containers told by their names alone
  bool infectedOnly = false;
  int progress = -1;  // shown where standard error is a terminal
};

// One host option: its name, whether it takes a value ("--name VALUE" or
// "--name=VALUE"), and what it does. An option that is not repeatable is
// refused the second time, and so is a second option of the same choice.
struct HostOption {
  const char* name;
  bool takesValue;
  bool repeatable;
  const char* choice;  // what it chooses, where two options choose one thing; else its name
  void (*take)(HostChoices& choices, const std::string& value);
};

using Value = const std::string&;
const HostOption HostOptions[] = {
    {"--drive", true, true, nullptr, [](HostChoices& c, Value v) { c.drives.push_back(v); }},
    {"--jobs", true, false, nullptr, [](HostChoices& c, Value v) { c.jobs = v; }},
    {"--report-only", false, false, nullptr, [](HostChoices& c, Value) { c.reportOnly = true; }},
    {"--infected-only", false, false, nullptr,
     [](HostChoices& c, Value) { c.infectedOnly = true; }},
    {"--exclude", true, true, nullptr, [](HostChoices& c, Value v) { c.excluded.push_back(v); }},
    {"--exclude-dir", true, true, nullptr,
     [](HostChoices& c, Value v) { c.excludedDirectories.push_back(v); }},
    {"--include", true, true, nullptr, [](HostChoices& c, Value v) { c.included.push_back(v); }},
    {"--no-archives", false, false, nullptr, [](HostChoices& c, Value) { c.archives = false; }},
    {"--by-name", false, false, nullptr, [](HostChoices& c, Value) { c.byName = true; }},
    {"--archive-depth", true, false, nullptr, [](HostChoices& c, Value v) { c.depth = v; }},
    {"--unpack-limit", true, false, nullptr, [](HostChoices& c, Value v) { c.limit = v; }},
    {"--backup", true, false, nullptr, [](HostChoices& c, Value v) { c.backup = v; }},
    {"--log", true, false, "the log",
     [](HostChoices& c, Value v) {
       c.log = v;
       c.logOption = "--log";
     }},
    {"--log-append", true, false, "the log",
     [](HostChoices& c, Value v) {
       c.log = v;
       c.logOption = "--log-append";
     }},
    {"--shard", true, false, nullptr, [](HostChoices& c, Value v) { c.shard = v; }},
    {"--files-from", true, false, nullptr, [](HostChoices& c, Value v) { c.filesFrom = v; }},
    {"--null", false, false, nullptr, [](HostChoices& c, Value) { c.null = true; }},
    {"--state", true, false, nullptr, [](HostChoices& c, Value v) { c.state = v; }},
    {"--progress", false, false, "the progress line",
     [](HostChoices& c, Value) { c.progress = 1; }},
    {"--no-progress", false, false, "the progress line",
     [](HostChoices& c, Value) { c.progress = 0; }},
};

// The option a word names, as "--name" or, for one that takes a value,
// "--name=VALUE"; else null.
const HostOption* FindHostOption(const std::string& word) {
  for (const HostOption& option : HostOptions) {
    std::size_t length = std::strlen(option.name);
    if (word.compare(0, length, option.name) != 0) continue;
    if (word.size() == length || (option.takesValue && word[length] == '=')) return &option;
  }
  return nullptr;
}

// A whole number in decimal digits alone, with no sign or blank, as every
// number of the host options is written; at most nine digits.
bool ReadNumber(const std::string& text, unsigned long& value) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  value = std::stoul(text);
  return true;
}

// "--shard I/N": this run's share, from 1 to N. Returns false after saying
// what the option takes.
bool ShardOption(const std::string& text, unsigned& index, unsigned& count) {
  std::size_t slash = text.find('/');
  unsigned long i = 0, n = 0;
  if (slash == std::string::npos || !ReadNumber(text.substr(0, slash), i) ||
      !ReadNumber(text.substr(slash + 1), n) || i < 1 || n < 1 || i > n || n > 100000) {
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
  if (!ReadNumber(text, value) || value < low || value > high) {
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

// An option's value: the rest of "--name=VALUE", or the next word. Returns
// false, after saying so, if it has none.
bool OptionValue(const std::string& word, const std::string& option, int wordCount, char** words,
                 int& next, std::string& value) {
  if (word.size() > option.size()) {
    value = word.substr(option.size() + 1);
  } else if (next < wordCount) {
    value = words[next++];
  }
  if (value.empty()) {
    PrintError("klaricom: " + option + " needs a value (see klaricom --help)");
    return false;
  }
  return true;
}

// -h or --help anywhere: among the host options (not as an option's
// value), or among the words after them.
bool AsksForHelp(int wordCount, char** words) {
  int i = 1;
  for (; i < wordCount && std::strncmp(words[i], "--", 2) == 0; ++i) {
    std::string word = words[i];
    if (word == "--") break;
    if (word == "--help") return true;
    const HostOption* option = FindHostOption(word);
    if (option != nullptr && option->takesValue && word == option->name) ++i;
  }
  for (; i < wordCount; ++i) {
    if (std::strcmp(words[i], "-h") == 0 || std::strcmp(words[i], "--help") == 0) return true;
  }
  return false;
}

// Reads the leading host options. Returns -1 to go on with the DOS words at
// first, or the exit status to end with now.
int ReadHostOptions(int wordCount, char** words, int& first, HostChoices& choices) {
  first = 1;
  if (AsksForHelp(wordCount, words)) {
    Title();
    Help();
    HostHelp();
    return FlushOutput() == 0 ? 0 : 2;
  }
  // Each choice made so far, with the option that made it.
  std::vector<std::pair<std::string, std::string>> chosen;
  while (first < wordCount && std::strncmp(words[first], "--", 2) == 0) {
    std::string word = words[first++];
    if (word == "--") break;
    if (word == "--version") {
      PrintText("klaricom %s\n", Version);
      return FlushOutput() == 0 ? 0 : 2;
    }
    const HostOption* option = FindHostOption(word);
    if (option == nullptr) {
      PrintError("klaricom: unknown option '" + word + "' (see klaricom --help)");
      return 2;
    }
    std::string value;
    if (option->takesValue && !OptionValue(word, option->name, wordCount, words, first, value))
      return 2;
    if (!option->repeatable) {
      std::string choice = option->choice != nullptr ? option->choice : option->name;
      for (const auto& [made, by] : chosen) {
        if (made != choice) continue;
        PrintError(by == option->name ? "klaricom: " + by + " is given twice; give it once"
                                      : "klaricom: " + by + " and " + option->name +
                                            " both choose " + choice + "; give one of them");
        return 2;
      }
      chosen.emplace_back(choice, option->name);
    }
    option->take(choices, value);
  }
  ReportOnly = choices.reportOnly;
  InfectedOnly = choices.infectedOnly;
  unsigned long jobs = 0;  // as many as there are cores, at most 16
  if (!choices.jobs.empty() && !NumberOption(choices.jobs, "--jobs", 1, 64, jobs)) return 2;
  SetFilters(choices.excluded, choices.excludedDirectories, choices.included);
  SetJobs(static_cast<unsigned>(jobs));
  unsigned long depth = 4, limit = 1024;
  if (!choices.depth.empty() && !NumberOption(choices.depth, "--archive-depth", 0, 16, depth))
    return 2;
  if (!choices.limit.empty() && !NumberOption(choices.limit, "--unpack-limit", 1, 1ul << 24, limit))
    return 2;
  SetArchives(choices.archives, static_cast<unsigned>(depth),
              static_cast<std::uint64_t>(limit) << 20);
  SetContainersByName(choices.byName);
  if (choices.null && choices.filesFrom.empty()) {
    PrintError("klaricom: --null goes with --files-from (see klaricom --help)");
    return 2;
  }
  unsigned share = 1, shares = 1;
  if (!choices.shard.empty() && !ShardOption(choices.shard, share, shares)) return 2;
  SetShard(share - 1, shares);
  // A log on standard error is lines of JSON alone: no status line between them.
  SetProgress(choices.log == "-" ? 0 : choices.progress);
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
// What changes which files of a container a run examines, and how it tells
// a container: what a run of another scope found in one is not taken whole.
std::string ExaminationScope(const HostChoices& choices) {
  std::string scope;
  auto add = [&scope](const std::string& part) {
    if (!scope.empty()) scope += '\x1f';
    scope += part;
  };
  add("archives " + std::string(choices.archives ? "on " : "off ") + choices.depth + " " +
      choices.limit + (choices.byName ? " by name" : " by contents"));
  add("shard " + choices.shard);
  for (const std::string& glob : choices.excluded) add("exclude " + glob);
  for (const std::string& glob : choices.excludedDirectories) add("exclude-dir " + glob);
  for (const std::string& glob : choices.included) add("include " + glob);
  return scope;
}

std::string RunSignature(const HostChoices& choices, int first, int wordCount, char** words) {
  std::string signature = ReportOnly ? "report-only" : "remedies";
  auto add = [&signature](const std::string& part) {
    signature += '\x1f';
    signature += part;
  };
  for (const std::string& drive : choices.drives) add("drive " + drive);
  add(ExaminationScope(choices));
  add("files-from " + choices.filesFrom);
  add("backup " + choices.backup);
  for (int i = first; i < wordCount; ++i) add(words[i]);
  return signature;
}

// A word written as a DOS word would be, for a hint: "X:", "X:\\…", or a
// switch of at most one letter ("/" alone is a switch too). A lone letter is
// a drive word too, but one that names a host directory may well mean it.
bool WrittenAsDosWord(const std::string& word) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (word.size() <= 2 && word[0] == '/') return true;
  return word.size() >= 2 && letter(word[0]) && word[1] == ':';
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
                                    (word.size() == 1 ? ":" : ":, by its first letter")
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

namespace {

// The run itself, from the host options to the summary; the drives it
// started are stopped by its caller, whichever way it ends.
int RunOnDrives(int wordCount, char** words) {
  GuardStandardStreams();
  SetProgress(0);
  Heal = 1;
  ReportOnly = false;
  Backups = false;
  WorkingProblem.clear();
  InfectedOnly = false;
  TotalViruses = TotalHealed = TotalQuarantined = TotalProblems = TotalNotExamined = 0;
  TotalExcluded = TotalExcludedDirectories = 0;
  int first = 1;
  HostChoices choices;
  int status = ReadHostOptions(wordCount, words, first, choices);
  if (status >= 0) return status;

  // A host option typed among the DOS words would be a drive word, and the
  // run would do what it was meant to change before saying so.
  for (int i = first; i < wordCount; ++i) {
    if (std::strncmp(words[i], "--", 2) != 0) continue;
    PrintError(std::string("klaricom: '") + words[i] +
               "' is no DOS word: host options go first, before every drive word and switch "
               "(see klaricom --help)");
    return 2;
  }
  if (first >= wordCount) {
    Title();
    Help();
    return FlushOutput() == 0 ? 0 : 2;
  }
  // Everything that can go wrong with the host options goes wrong before
  // anything is printed.
  if (StartDrives() != 0) {
    PrintError(std::string("klaricom: the working directory cannot be drive C: ") + DosErrorText());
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
    return 2;
  }
  StartShares(walked);
  if (!choices.backup.empty() && !ReportOnly) {
    if (SetBackupDirectory(choices.backup.c_str(), walked) != 0) {
      PrintError("klaricom: --backup " + choices.backup + ": " + DosErrorText());
      return 2;
    }
    Backups = true;
  }
  // The log is no file of a drive the run walks, even when it only reports.
  if (!choices.log.empty() &&
      StartLog(choices.log.c_str(), walked, choices.logOption == "--log-append") != 0) {
    PrintError("klaricom: " + choices.logOption + " " + choices.log + ": " + DosErrorText());
    return 2;
  }
  if (!choices.state.empty() &&
      OpenState(choices.state.c_str(), RunSignature(choices, first, wordCount, words),
                ExaminationScope(choices), walked) != 0) {
    PrintError("klaricom: --state " + choices.state + ": " + DosErrorText());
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
    PrintError(ReportOnly
                   ? "klaricom: stopped by a signal; nothing was changed (report only)"
                   : "klaricom: stopped by a signal; the file being changed was finished first");
  if (!written) PrintError("klaricom: standard output failed; no further file was changed");
  if (TotalNotExamined != 0)
    PrintError("klaricom: " + std::to_string(TotalNotExamined) +
               (TotalNotExamined == 1
                    ? " directory, archive or image was not examined; its line above says why"
                    : " directories, archives or images were not examined; their lines above "
                      "say why"));
  if (CloseState(written && !StopRequested()) != 0) {
    PrintError(std::string("klaricom: the state file could not be written: ") + DosErrorText());
    ++TotalProblems;
  }
  int ending = (!written || StopRequested() || TotalProblems != 0) ? 2 : TotalViruses != 0 ? 1 : 0;
  LogTotals(fileTotal, ending);
  if (!LogWorked()) ending = 2;
  return ending;
}

}  // namespace

int RunKlaricom(int wordCount, char** words) {
  int status = RunOnDrives(wordCount, words);
  StopDrives();
  return status;
}
