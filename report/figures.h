// The figures of one klaricom run, read from its logs (--log): a whole run's
// log, or the logs of the shares of one run (--shard I/N), merged into one
// run's figures. Every function returns false with error set to one line
// where the logs are not those of one run of klaricom; none throws.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace report {

// What was found in one group of files: a kind of container or a top directory.
struct Counts {
  std::uint64_t files = 0;  // COM files examined
  std::uint64_t infected = 0;
  std::uint64_t healed = 0;
  std::uint64_t quarantined = 0;
  // Files that could not be examined, and directories (archives and images
  // among them) whose files were not.
  std::uint64_t notExamined = 0;

  bool operator==(const Counts&) const = default;
};

// The totals record's figures.
struct Totals {
  std::uint64_t files = 0;
  std::uint64_t infected = 0;
  std::uint64_t healed = 0;
  std::uint64_t quarantined = 0;
  std::uint64_t problems = 0;

  bool operator==(const Totals&) const = default;
};

// Something the run did not examine: a COM file, or a directory (an archive
// or image shown as one) with whatever it holds.
struct Unexamined {
  std::string path;  // the DOS path
  bool directory = false;

  bool operator==(const Unexamined&) const = default;
  auto operator<=>(const Unexamined&) const = default;
};

// An infected file, and what was done about it.
struct InfectedFile {
  std::string path;    // the DOS path
  std::string action;  // "healed", "quarantined", "left", "failed", or "undone" after all
  std::string detail;  // the bytes restored, the new name, or why not

  bool operator==(const InfectedFile&) const = default;
  auto operator<=>(const InfectedFile&) const = default;
};

// One log's run or share, as its records and last record tell.
struct Piece {
  std::string source;     // the log it came from
  std::string shard;      // "I/N", empty for a whole run
  bool finished = false;  // it ends with the totals record
  Totals totals;          // the totals record's, or counted from the records where it has none
  int exitStatus = -1;    // -1 where there is no totals record
  std::string started;    // UTC, ISO 8601; empty where the log does not say
  double seconds = -1;    // how long it took; -1 where the log does not say
  std::vector<std::string> unplaced;  // its problem lines about no path (an unknown switch)
};

struct Run {
  std::vector<Piece> pieces;
  unsigned shardCount = 0;              // N of --shard I/N; 0 for a whole run
  std::vector<unsigned> missingShards;  // the I of each share whose log was not given

  Totals totals;        // of every piece, each problem of the whole run counted once
  int exitStatus = -1;  // the worst of the pieces'
  // How long the run took: from the first start to the last end of its
  // pieces (started, seconds), and the pieces' seconds added up.
  std::string started;
  double seconds = -1;
  double pieceSeconds = -1;

  // By the kind of what holds the files ("host", "ZIP", "FAT", "CD", …) and
  // by the top directory of their drive ("D:\GAMES"; "D:\" for the root's own).
  std::map<std::string, Counts> byKind;
  std::map<std::string, Counts> byTop;
  std::vector<InfectedFile> infected;  // in order of their paths
  // What was not examined, by the reason why.
  std::map<std::string, std::vector<Unexamined>> unexamined;
  // How many were not examined, by their verdict ("damaged", "encrypted",
  // "over-limit", ...; "unstated" where an older log gives none).
  std::map<std::string, std::uint64_t> unexaminedByVerdict;
  // The problem lines that are about no file or directory left unexamined.
  std::vector<std::string> otherProblems;
};

// Adds the records of one log, text, read from the file named source.
bool AddLog(Run& run, const std::string& source, const std::string& text, std::string& error);
// Once every log is added: checks that the pieces are one run (one whole
// run, or shares of one count each given once) and works out the totals.
bool FinishRun(Run& run, std::string& error);
// Reads the logs at paths into run, finished; error names the file.
bool ReadRun(const std::vector<std::string>& paths, Run& run, std::string& error);

// The top directory of a DOS path: its drive's root and the first name
// below it; a file in the root gives the root. directory says whether path
// is itself a directory.
std::string TopDirectory(const std::string& path, bool directory);
// The seconds since 1970 of an ISO 8601 UTC time as the log writes it
// ("2027-01-04T21:17:57.125Z"); false where text is not one.
bool SecondsOfTime(const std::string& text, double& seconds);

}  // namespace report
