// Reading klaricom's logs into one run's figures.
//
// A log is one JSON object per line: a record per COM file examined (it has
// "verdict"), one per problem line ("problem"), and last the totals record
// ("totals", "exit_status"), which ends one run or share. Later klaricoms
// add fields; a log without them ("container", "reason", "path" of a
// problem, the times) is read as far as it tells.
#include "report/figures.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

namespace report {

namespace {

using nlohmann::json;

// A remedy done in a piece, by the file's path: a problem record later in
// the piece may say that it was undone.
struct Remedy {
  std::string kind;
  std::string top;
  bool healed = false;
  std::size_t infected = 0;  // its place in the run's list
};

// What the piece being read keeps until its totals record ends it.
struct OpenPiece {
  Piece piece;
  bool any = false;  // a record has been read
  Totals counted;    // counted from its records, for a log cut short
  std::map<std::string, Remedy> remedies;
};

// One log being read, line by line.
struct Reading {
  Run& run;
  std::string source;
  OpenPiece open;
  std::size_t number = 0;   // of the line
  std::size_t records = 0;  // read so far
};

std::string Text(const json& record, const char* key) {
  auto found = record.find(key);
  return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool IsCount(const json& value) {
  return value.is_number_unsigned() ||
         (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

bool IsTotals(const json& record) {
  auto totals = record.find("totals");
  auto status = record.find("exit_status");
  if (totals == record.end() || !totals->is_object() || status == record.end() ||
      !status->is_number_integer())
    return false;
  for (const char* key : {"files", "infected", "healed", "quarantined", "problems"}) {
    auto count = totals->find(key);
    if (count == totals->end() || !IsCount(*count)) return false;
  }
  return true;
}

// A problem record carries a verdict too, where what it is about was not examined.
bool IsFile(const json& record) {
  return record.contains("verdict") && record["verdict"].is_string() && record.contains("drive") &&
         record["drive"].is_string() && !record.contains("problem");
}

bool IsProblem(const json& record) {
  return record.contains("problem") && record["problem"].is_string() && record.contains("drive") &&
         record["drive"].is_string();
}

// Every verdict but these says why a file was not examined ("damaged",
// "encrypted", "over-limit", "unsupported", ...); later klaricoms may add more.
bool NotExaminedVerdict(const std::string& verdict) {
  return verdict != "ok" && verdict != "too small" && verdict != "infected";
}

// Why a file was not examined, where the log gives no reason of its own.
std::string VerdictReason(const std::string& verdict) {
  if (verdict == "changed") return "it changed after it was listed";
  if (verdict == "gone") return "it was gone after it was listed";
  if (verdict == "damaged") return "it lies where the volume is damaged";
  if (verdict == "encrypted") return "it is encrypted";
  if (verdict == "over-limit") return "it lies past a limit of the run";
  if (verdict == "unsupported") return "it is packed in a way klaricom cannot read";
  return "it could not be read";
}

// The kind of what holds the file or directory of a record.
std::string KindOf(const json& record) {
  std::string kind = Text(record, "container");
  if (!kind.empty()) return kind;
  // A log from before the field: a host file has no path inside anything.
  if (record.contains("host_path") && !record.contains("inside_path")) return "host";
  return "unknown";
}

// A problem line of a log from before problems had a path and a reason:
// "Cannot enter directory D:\X: why." and "Cannot read directory D:\X: why."
bool SplitOldLine(const std::string& line, std::string& path, std::string& reason) {
  for (const char* lead : {"Cannot enter directory ", "Cannot read directory "}) {
    std::size_t length = std::strlen(lead);
    if (line.compare(0, length, lead) != 0) continue;
    // Past the drive's "D:\", the first ": " ends the path.
    std::size_t colon = line.find(": ", length + 3);
    if (colon == std::string::npos) return false;
    path = line.substr(length, colon - length);
    reason = line.substr(colon + 2);
    if (!reason.empty() && reason.back() == '.') reason.pop_back();
    return true;
  }
  return false;
}

void Count(Run& run, const std::string& kind, const std::string& top, std::uint64_t Counts::*what,
           std::int64_t by = 1) {
  run.byKind[kind].*what += static_cast<std::uint64_t>(by);
  run.byTop[top].*what += static_cast<std::uint64_t>(by);
}

void AddFile(Run& run, OpenPiece& open, const json& record) {
  std::string path = Text(record, "path");
  std::string kind = KindOf(record);
  std::string top = path.empty() ? std::string("(unknown)") : TopDirectory(path, false);
  std::string verdict = Text(record, "verdict");
  std::string action = Text(record, "action");
  ++open.counted.files;
  Count(run, kind, top, &Counts::files);
  if (verdict == "infected") {
    ++open.counted.infected;
    Count(run, kind, top, &Counts::infected);
    std::string detail = action == "healed"        ? Text(record, "restored")
                         : action == "quarantined" ? Text(record, "new_name")
                                                   : Text(record, "reason");
    run.infected.push_back(InfectedFile{path, action, detail});
    if (action == "healed" || action == "quarantined") {
      bool healed = action == "healed";
      ++(healed ? open.counted.healed : open.counted.quarantined);
      Count(run, kind, top, healed ? &Counts::healed : &Counts::quarantined);
      open.remedies[path] = Remedy{kind, top, healed, run.infected.size() - 1};
    } else if (action == "failed" ||
               (action == "left" && Text(record, "reason") != "report only")) {
      ++open.counted.problems;
    }
  } else if (NotExaminedVerdict(verdict)) {
    ++open.counted.problems;
    Count(run, kind, top, &Counts::notExamined);
    std::string reason = Text(record, "reason");
    if (reason.empty()) reason = VerdictReason(verdict);
    run.unexamined[reason].push_back(Unexamined{path, false});
    ++run.unexaminedByVerdict[verdict];
  }
}

void AddProblem(Run& run, OpenPiece& open, const json& record) {
  ++open.counted.problems;
  std::string line = Text(record, "problem");
  std::string path = Text(record, "path");
  std::string reason = Text(record, "reason");
  auto flag = record.find("not_examined");
  bool notExamined = flag != record.end() && flag->is_boolean() && flag->get<bool>();
  std::string undone = Text(record, "undone");
  if (!record.contains("path") && SplitOldLine(line, path, reason)) notExamined = true;
  if (notExamined) {
    Count(run, KindOf(record), TopDirectory(path, true), &Counts::notExamined);
    run.unexamined[reason.empty() ? line : reason].push_back(Unexamined{path, true});
    std::string verdict = Text(record, "verdict");
    ++run.unexaminedByVerdict[verdict.empty() ? std::string("unstated") : verdict];
    return;
  }
  if (!undone.empty()) {
    // The remedy counted with its file's record did not hold after all.
    auto done = open.remedies.find(path);
    if (done != open.remedies.end()) {
      const Remedy& remedy = done->second;
      --(remedy.healed ? open.counted.healed : open.counted.quarantined);
      Count(run, remedy.kind, remedy.top, remedy.healed ? &Counts::healed : &Counts::quarantined,
            -1);
      InfectedFile& file = run.infected[remedy.infected];
      file.action = "undone";
      file.detail = reason.empty() ? line : reason;
      open.remedies.erase(done);
    }
  }
  if (path.empty()) {
    open.piece.unplaced.push_back(line);
  } else {
    run.otherProblems.push_back(line);
  }
}

// Ends the piece being read: with its totals record, or where its log ends.
void EndPiece(Run& run, OpenPiece& open, const json* totals) {
  Piece& piece = open.piece;
  if (totals != nullptr) {
    const json& counts = (*totals)["totals"];
    piece.finished = true;
    piece.totals =
        Totals{counts["files"].get<std::uint64_t>(), counts["infected"].get<std::uint64_t>(),
               counts["healed"].get<std::uint64_t>(), counts["quarantined"].get<std::uint64_t>(),
               counts["problems"].get<std::uint64_t>()};
    piece.exitStatus = (*totals)["exit_status"].get<int>();
    piece.started = Text(*totals, "started");
    auto seconds = totals->find("seconds");
    if (seconds != totals->end() && seconds->is_number() && seconds->get<double>() >= 0)
      piece.seconds = seconds->get<double>();
  } else {
    piece.totals = open.counted;
  }
  run.pieces.push_back(std::move(piece));
  open = OpenPiece();
}

bool ShardParts(const std::string& shard, unsigned& index, unsigned& count) {
  unsigned i = 0, n = 0;
  char end = 0;
  if (std::sscanf(shard.c_str(), "%u/%u%c", &i, &n, &end) != 2 || i < 1 || i > n) return false;
  index = i;
  count = n;
  return true;
}

std::string Line(const std::string& source, std::size_t number) {
  return source + ":" + std::to_string(number);
}

// Each problem line that is about no path once, as often as the piece that
// holds it most often: every share of a run says such a line (an unknown
// switch) for itself.
void CountUnplacedOnce(Run& run) {
  std::map<std::string, std::size_t> most;
  std::vector<std::string> order;
  std::uint64_t said = 0;
  for (const Piece& piece : run.pieces) {
    std::map<std::string, std::size_t> here;
    for (const std::string& line : piece.unplaced) {
      ++said;
      if (++here[line] > most[line]) {
        most[line] = here[line];
        order.push_back(line);
      }
    }
  }
  std::uint64_t kept = order.size();
  run.totals.problems -= std::min(run.totals.problems, said - kept);
  run.otherProblems.insert(run.otherProblems.begin(), order.begin(), order.end());
}

}  // namespace

std::string TopDirectory(const std::string& path, bool directory) {
  if (path.size() < 3 || path[1] != ':' || path[2] != '\\') return path;
  std::size_t slash = path.find('\\', 3);
  if (slash == std::string::npos) return directory && path.size() > 3 ? path : path.substr(0, 3);
  return path.substr(0, slash);
}

bool SecondsOfTime(const std::string& text, double& seconds) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  double second = 0;
  char zone = 0, extra = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%lf%c%c", &year, &month, &day, &hour, &minute,
                  &second, &zone, &extra) != 7 ||
      zone != 'Z' || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second < 0 || second >= 61)
    return false;
  // Days from 1970-01-01 of the proleptic Gregorian calendar.
  int y = year - (month <= 2 ? 1 : 0);
  int era = (y >= 0 ? y : y - 399) / 400;
  int yearOfEra = y - era * 400;
  int dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  double days = static_cast<double>(era) * 146097 + dayOfEra - 719468;
  seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  return true;
}

namespace {

bool TakeLine(Reading& reading, const std::string& line, std::string& error) {
  OpenPiece& open = reading.open;
  std::string where = Line(reading.source, ++reading.number);
  json record = json::parse(line, nullptr, false);
  if (record.is_discarded()) {
    error = where + ": the line is not JSON, so this is no klaricom log";
    return false;
  }
  bool totals = record.is_object() && IsTotals(record);
  if (!record.is_object() || (!totals && !IsFile(record) && !IsProblem(record))) {
    error =
        where + ": the line is no record of a klaricom log (a COM file, a problem or the totals)";
    return false;
  }
  ++reading.records;
  std::string shard = Text(record, "shard");
  if (!open.any) {
    open.any = true;
    open.piece.source = reading.source;
    open.piece.shard = shard;
    unsigned index = 0, count = 0;
    if (!shard.empty() && !ShardParts(shard, index, count)) {
      error = where + ": the share \"" + shard + "\" is no share I/N";
      return false;
    }
  } else if (shard != open.piece.shard) {
    auto named = [](const std::string& share) {
      return share.empty() ? std::string("a whole run") : "share " + share;
    };
    error = where + ": a record of " + named(shard) + " among those of " + named(open.piece.shard);
    return false;
  }
  if (totals) {
    EndPiece(reading.run, open, &record);
  } else if (IsFile(record)) {
    AddFile(reading.run, open, record);
  } else {
    AddProblem(reading.run, open, record);
  }
  return true;
}

bool EndLog(Reading& reading, std::string& error) {
  if (reading.records == 0) {
    error = reading.source + ": the file is empty, so this is no klaricom log";
    return false;
  }
  // A log cut short (the run was killed) still tells what it reached.
  if (reading.open.any) EndPiece(reading.run, reading.open, nullptr);
  return true;
}

}  // namespace

bool AddLog(Run& run, const std::string& source, const std::string& text, std::string& error) {
  Reading reading{run, source, OpenPiece()};
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = std::min(text.find('\n', at), text.size());
    if (!TakeLine(reading, text.substr(at, end - at), error)) return false;
    at = end + 1;
  }
  return EndLog(reading, error);
}

bool FinishRun(Run& run, std::string& error) {
  if (run.pieces.empty()) {
    error = "no log was given";
    return false;
  }
  std::set<unsigned> seen;
  for (const Piece& piece : run.pieces) {
    const Piece& first = run.pieces.front();
    if (piece.shard.empty() != first.shard.empty()) {
      const Piece& whole = piece.shard.empty() ? piece : first;
      const Piece& share = piece.shard.empty() ? first : piece;
      error = whole.source + " is the log of a whole run, and " + share.source + " that of share " +
              share.shard + ": give the logs of one run";
      return false;
    }
    if (piece.shard.empty()) {
      if (&piece != &first) {
        error = (piece.source == first.source
                     ? piece.source + " holds two runs"
                     : first.source + " and " + piece.source + " are the logs of two runs") +
                ": give the log of one run, or the logs of the shares of one";
        return false;
      }
      continue;
    }
    unsigned index = 0, count = 0;
    ShardParts(piece.shard, index, count);
    if (run.shardCount == 0) run.shardCount = count;
    if (count != run.shardCount) {
      error = piece.source + " is share " + piece.shard + ", and " + first.source + " share " +
              first.shard + ": those are shares of two runs";
      return false;
    }
    if (!seen.insert(index).second) {
      error = piece.source + ": share " + piece.shard + " is given twice";
      return false;
    }
  }
  for (unsigned i = 1; i <= run.shardCount; ++i)
    if (seen.count(i) == 0) run.missingShards.push_back(i);

  run.totals = Totals();
  double first = 0, last = 0;
  bool timed = true;
  run.pieceSeconds = 0;
  for (const Piece& piece : run.pieces) {
    run.totals.files += piece.totals.files;
    run.totals.infected += piece.totals.infected;
    run.totals.healed += piece.totals.healed;
    run.totals.quarantined += piece.totals.quarantined;
    run.totals.problems += piece.totals.problems;
    run.exitStatus = std::max(run.exitStatus, piece.exitStatus);
    double start = 0;
    if (piece.seconds < 0 || !SecondsOfTime(piece.started, start)) {
      timed = false;
      continue;
    }
    if (&piece == &run.pieces.front() || start < first) {
      first = start;
      run.started = piece.started;
    }
    last = std::max(last, start + piece.seconds);
    run.pieceSeconds += piece.seconds;
  }
  if (timed) {
    run.seconds = std::max(0.0, last - first);
  } else {
    run.started.clear();
    run.seconds = run.pieceSeconds = -1;
  }
  CountUnplacedOnce(run);
  for (auto& [reason, list] : run.unexamined) std::sort(list.begin(), list.end());
  std::sort(run.infected.begin(), run.infected.end());
  return true;
}

bool ReadRun(const std::vector<std::string>& paths, Run& run, std::string& error) {
  for (std::size_t i = 0; i < paths.size(); ++i) {
    for (std::size_t k = 0; k < i; ++k) {
      std::error_code failed;
      if (std::filesystem::equivalent(paths[k], paths[i], failed)) {
        error = paths[i] + " is given twice";
        return false;
      }
    }
  }
  for (const std::string& path : paths) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
      error = path + ": " + std::strerror(errno);
      return false;
    }
    // Line by line: a log of millions of records is never held whole.
    Reading reading{run, path, OpenPiece()};
    std::string pending;
    char block[1 << 16];
    std::size_t got = 0;
    bool taken = true;
    while (taken && (got = std::fread(block, 1, sizeof block, file)) > 0) {
      pending.append(block, got);
      std::size_t at = 0;
      for (std::size_t end; taken && (end = pending.find('\n', at)) != std::string::npos;
           at = end + 1)
        taken = TakeLine(reading, pending.substr(at, end - at), error);
      pending.erase(0, at);
    }
    int why = std::ferror(file) != 0 ? errno : 0;
    std::fclose(file);
    if (!taken) return false;
    if (why != 0) {
      error = path + ": " + std::strerror(why);
      return false;
    }
    if (!pending.empty() && !TakeLine(reading, pending, error)) return false;
    if (!EndLog(reading, error)) return false;
  }
  return FinishRun(run, error);
}

}  // namespace report
