// The log of a run: one JSON object per line, for every COM file examined
// and every problem line, and a last one with the totals and the status.
//
// Host names are bytes; JSON strings are Unicode. A string field holds the
// text as UTF-8, with each byte that is not part of well-formed UTF-8 shown
// as U+FFFD; where that happened, a field of the same name with "_hex"
// added holds every byte of the original in hex, so that the host file can
// always be found again.
#include "driver/state/log.h"

#include <cmath>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "driver/state/run_state.h"
#include "platform/dos.h"

namespace {

bool Logging = false;
bool LogFailed = false;

// What was not examined, by verdict: COM files, and directories (archives
// and images among them) with all they hold.
std::map<std::string, std::uint32_t> FilesNotExamined;
std::map<std::string, std::uint32_t> DirectoriesNotExamined;

bool Examined(const char* verdict) {
  return std::strcmp(verdict, "ok") == 0 || std::strcmp(verdict, "too small") == 0 ||
         std::strcmp(verdict, "infected") == 0;
}

// Length of the well-formed UTF-8 sequence at text[i], or 0.
std::size_t SequenceLength(const std::string& text, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = at(i);
  if (lead < 0x80) return 1;
  std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                       : lead >= 0xE0 && lead <= 0xEF ? 3
                       : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                      : 0;
  if (length == 0 || i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
  }
  unsigned char second = at(i + 1);
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
      (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F))
    return 0;
  return length;
}

// Puts text into the record under key, as described above; where the text
// stands for original bytes that were shown otherwise, key_hex holds those.
void PutText(nlohmann::json& record, const std::string& key, const std::string& text,
             const std::string& original) {
  std::string shown;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = SequenceLength(text, i);
    if (length == 0) {
      shown += "\xEF\xBF\xBD";
      ++i;
    } else {
      shown.append(text, i, length);
      i += length;
    }
  }
  record[key] = shown;
  if (shown != original) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : original) {
      hex += digits[byte >> 4];
      hex += digits[byte & 15];
    }
    record[key + "_hex"] = hex;
  }
}

void PutText(nlohmann::json& record, const std::string& key, const std::string& text) {
  PutText(record, key, text, text);
}

// A DOS path or a line as standard output shows it, and its own bytes.
void PutShown(nlohmann::json& record, const std::string& key, const std::string& text) {
  PutText(record, key, PrintableText(text), text);
}

// "I/N" with --shard, else empty: every record says which share wrote it.
std::string Shard;

// When the log was opened, just before the walk: the totals say how long the run took.
std::string Started;
double StartedAt = 0;

void Write(nlohmann::json record) {
  if (!Logging || LogFailed) return;
  if (!Shard.empty()) record["shard"] = Shard;
  if (WriteLog(record.dump()) != 0) {
    LogFailed = true;
    PrintError(std::string("klaricom: the log could not be written: ") + DosErrorText());
  }
}

std::string DriveLetter() {
  return std::string(1, static_cast<char>('@' + GetDrive()));
}

}  // namespace

void SetLogShard(const std::string& shard) {
  Shard = shard;
}

int StartLog(const char* path, const std::string& walked, bool append) {
  Logging = false;
  LogFailed = false;
  if (CheckLogPlace(path, walked) != 0) return -1;
  if (OpenLog(path, append) != 0) return -1;
  Logging = true;
  FilesNotExamined.clear();
  DirectoriesNotExamined.clear();
  Started = UtcTimeNow();
  StartedAt = SteadySeconds();
  return 0;
}

bool LogWorked() {
  return !LogFailed;
}

void LogFile(const FindRecord& record) {
  if (!Logging) return;
  nlohmann::json entry;
  entry["drive"] = DriveLetter();
  std::string directory;
  if (GetCurrentDirectory(directory)) {
    PutShown(entry, "path",
             directory.back() == '\\' ? directory + record.Name : directory + "\\" + record.Name);
  }
  std::string host;
  std::string inside;
  if (HostPathOf(record.Name.c_str(), host, inside)) {
    PutText(entry, "host_path", host);
    if (!inside.empty()) PutText(entry, "inside_path", inside);
  }
  if (const char* kind = CurrentDirectoryKind()) entry["container"] = kind;
  entry["size"] = Outcome.size >= 0 ? Outcome.size : static_cast<std::int64_t>(record.Size);
  const char* verdict =
      Outcome.verdict != Verdict::None ? VerdictWord(Outcome.verdict) : "unreadable";
  entry["verdict"] = verdict;
  if (!Examined(verdict)) ++FilesNotExamined[verdict];
  if (Outcome.action != Action::None) {
    entry["action"] = ActionWord(Outcome.action);
    const char* key = Outcome.action == Action::Healed        ? "restored"
                      : Outcome.action == Action::Quarantined ? "new_name"
                                                              : "reason";
    if (!Outcome.detail.empty()) PutText(entry, key, Outcome.detail);
  } else if (!Outcome.detail.empty()) {
    // Why a file was not examined.
    PutText(entry, "reason", Outcome.detail);
  }
  if (!Outcome.backup.empty()) PutText(entry, "backup", Outcome.backup);
  if (Outcome.remembered) entry["from_state"] = true;
  Write(entry);
}

void LogProblem(const std::string& line, ProblemKind kind, const std::string& path,
                const std::string& reason, const char* verdict) {
  if (!Logging) return;
  nlohmann::json entry;
  entry["drive"] = DriveLetter();
  PutShown(entry, "problem", line);
  if (!path.empty()) PutShown(entry, "path", path);
  if (!reason.empty()) PutShown(entry, "reason", reason);
  const char* container = path.empty() ? nullptr : CurrentDirectoryKind();
  if (container != nullptr) entry["container"] = container;
  if (kind == ProblemKind::NotExamined) {
    entry["not_examined"] = true;
    if (verdict == nullptr) verdict = "unreadable";
    entry["verdict"] = verdict;
    ++DirectoriesNotExamined[verdict];
  }
  if (kind == ProblemKind::HealUndone) entry["undone"] = "healed";
  if (kind == ProblemKind::QuarantineUndone) entry["undone"] = "quarantined";
  Write(entry);
}

void LogTotals(std::uint32_t files, int status) {
  if (!Logging) return;
  nlohmann::json entry;
  entry["totals"] = {{"files", files},
                     {"infected", TotalViruses},
                     {"healed", TotalHealed},
                     {"quarantined", TotalQuarantined},
                     {"problems", TotalProblems},
                     {"not_examined", TotalNotExamined}};
  // What was not examined, counted by why, beside the totals, which stay as
  // they were: of the directories, the total not_examined is the sum.
  entry["not_examined_by_verdict"] = {{"files", FilesNotExamined},
                                      {"directories", DirectoriesNotExamined}};
  // What the filters passed over, where there are filters.
  if (Filtering) {
    entry["totals"]["excluded"] = TotalExcluded;
    entry["totals"]["excluded_directories"] = TotalExcludedDirectories;
  }
  entry["exit_status"] = status;
  entry["started"] = Started;
  entry["seconds"] = std::round((SteadySeconds() - StartedAt) * 1000) / 1000;
  Write(entry);
  Logging = false;
}
