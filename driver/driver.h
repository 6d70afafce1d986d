// The command driver: the command line, the banner, the usage text, the
// summary, and the run state that the rest of the run raises.
#pragma once

#include <cstdint>
#include <string>

#include "platform/dos.h"

// Run state, alive for the whole run.
extern std::uint16_t Heal;  // 1 heals infected files, 0 quarantines them
extern std::uint32_t TotalViruses;
extern std::uint32_t TotalHealed;
extern std::uint32_t TotalQuarantined;
// Things that went wrong: a file that could not be checked, a remedy that
// failed, a directory that could not be walked. Any of them makes the exit
// status 2.
extern std::uint32_t TotalProblems;

// The host options that change what a remedy does.
extern bool ReportOnly;  // --report-only: no remedy; infected files are left as they are
extern bool Backups;     // --backup DIR: each file is copied there before a remedy

// What the run learnt of the COM file whose line is being printed, for the
// log: the verdict ("ok", "too small", "infected", "unreadable", "changed",
// "gone", "damaged") and, for an infected file, what was done ("healed",
// "quarantined", "left", "failed") with its detail (the restored bytes, the
// new name, or why), and where its backup went.
struct FileOutcome {
  const char* verdict = nullptr;
  const char* action = nullptr;
  std::string detail;
  std::string backup;
  std::int64_t size = -1;  // the file's own length, where it was read
};
extern FileOutcome Outcome;
// With a log: one record for the COM file whose line was just printed, or
// for a problem line of the walk or the words.
void LogFile(const FindRecord& record);
void LogProblem(const std::string& line);
// Opens the log at path ("-": standard error), which may not lie inside any
// of the walked drives (their letters). Returns 0, or -1 with the error.
int StartLog(const char* path, const std::string& walked);
// With --shard: "I/N", carried by every record; empty for a whole run.
void SetLogShard(const std::string& shard);
// Every record reached the log.
bool LogWorked();
// The last record: the totals and the exit status; the log ends with it.
void LogTotals(std::uint32_t files, int status);

unsigned char FoldCase(unsigned char character);
std::uint32_t ProcessSwitch(const char* word);
void Title();
void Help();
void Epilog(std::uint32_t fileTotal);

// The whole run, host options included; returns the exit status.
int RunKlaricom(int wordCount, char** words);
