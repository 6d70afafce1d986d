// The log of a run (--log): one JSON record per COM file and per problem
// line, and the totals last.
#pragma once

#include <cstdint>
#include <string>

#include "platform/dos.h"

// With a log: one record for the COM file whose line was just printed, or
// for a problem line of the walk or the words.
void LogFile(const FindRecord& record);
// What a problem line means for the files it concerns: a directory (or an
// archive or image shown as one) whose files were not examined, a heal or
// quarantine of the file at its path undone, or nothing of the kind.
enum class ProblemKind { Other, NotExamined, HealUndone, QuarantineUndone };
// path is the DOS path the line is about and reason why, where it has them;
// verdict, for what was not examined, what it was left unexamined as
// (DosErrorVerdict).
void LogProblem(const std::string& line, ProblemKind kind = ProblemKind::Other,
                const std::string& path = std::string(), const std::string& reason = std::string(),
                const char* verdict = nullptr);
// Opens the log at path ("-": standard error), which may not lie inside any
// of the walked drives (their letters); a file that holds anything already
// is added to with append, else refused. Returns 0, or -1 with the error.
int StartLog(const char* path, const std::string& walked, bool append);
// With --shard: "I/N", carried by every record; empty for a whole run.
void SetLogShard(const std::string& shard);
// Every record reached the log.
bool LogWorked();
// The last record: the totals and the exit status; the log ends with it.
void LogTotals(std::uint32_t files, int status);
