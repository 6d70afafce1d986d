// Cue sheets.
#include "platform/iso/cue_sheet.h"

#include <algorithm>
#include <cstring>

#include "platform/base/errors.h"

namespace host {

namespace {

// The longest sheet read: 99 tracks of a few lines each take a few KiB.
constexpr std::int64_t LongestSheet = 64 * 1024;

// The modes of a track: the bytes of a sector as its file keeps them, and
// where a data track's 2048 bytes of user data start in each (none for
// audio). Mode 2 form 1 data follow the subheader (and, in a raw sector,
// the sync and header before it).
struct Mode {
  const char* name;
  std::uint32_t sector;
  std::uint32_t data;
  bool holdsData;
};
constexpr Mode Modes[] = {
    {"AUDIO", 2352, 0, false},      {"CDG", 2448, 0, false},       {"MODE1/2048", 2048, 0, true},
    {"MODE1/2352", 2352, 16, true}, {"MODE2/2048", 2048, 0, true}, {"MODE2/2336", 2336, 8, true},
    {"MODE2/2352", 2352, 24, true}, {"CDI/2336", 2336, 8, true},   {"CDI/2352", 2352, 24, true},
};

std::string Upper(std::string_view word) {
  std::string upper(word);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return upper;
}

// The words of a line; a word in double quotes may hold blanks.
std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at == line.size()) break;
    if (line[at] == '"') {
      std::size_t end = line.find('"', at + 1);
      if (end == std::string_view::npos) end = line.size();
      words.emplace_back(line.substr(at + 1, end - at - 1));
      at = end + 1;
    } else {
      std::size_t end = line.find_first_of(" \t", at);
      if (end == std::string_view::npos) end = line.size();
      words.emplace_back(line.substr(at, end - at));
      at = end;
    }
  }
  return words;
}

// "mm:ss:ff" in frames.
bool Frames(const std::string& time, std::uint64_t& frames) {
  unsigned parts[3] = {};
  std::size_t part = 0, digits = 0;
  for (char c : time) {
    if (c == ':') {
      if (digits == 0 || ++part == 3) return false;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 4) {
      parts[part] = parts[part] * 10 + static_cast<unsigned>(c - '0');
      ++digits;
    } else {
      return false;
    }
  }
  if (part != 2 || digits == 0 || parts[1] >= 60 || parts[2] >= 75) return false;
  frames = (std::uint64_t{parts[0]} * 60 + parts[1]) * 75 + parts[2];
  return true;
}

bool Broken(std::string& why, std::size_t line, const char* what) {
  why = "its line " + std::to_string(line);
  why += ' ';
  why += what;
  return false;
}

}  // namespace

bool ReadCueSheet(std::string_view text, CueSheet& sheet, std::string& why) {
  sheet = CueSheet();
  if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) text.remove_prefix(3);
  bool has00 = false, has01 = false;  // of the last track
  std::size_t number = 0;
  // The last track, once its indexes are all read: its INDEX 01 given, its
  // INDEX 00 not after it, and neither before the track it follows.
  auto finished = [&]() {
    if (sheet.tracks.empty()) return true;
    CueTrack& track = sheet.tracks.back();
    if (!has01) return Broken(why, number, "ends a track with no INDEX 01");
    if (!has00) track.first = track.start;
    if (track.first > track.start)
      return Broken(why, number, "puts a track's INDEX 00 after its INDEX 01");
    const CueTrack* before =
        sheet.tracks.size() > 1 ? &sheet.tracks[sheet.tracks.size() - 2] : nullptr;
    if (before != nullptr && before->file == track.file && track.first < before->start)
      return Broken(why, number, "puts a track before the one it follows");
    return true;
  };
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string> words = Words(line);
    if (words.empty()) continue;
    std::string command = Upper(words[0]);
    if (command == "FILE") {
      if (words.size() < 3 || words[1].empty()) return Broken(why, number, "names no file");
      if (!finished()) return false;
      sheet.files.push_back(words[1]);
    } else if (command == "TRACK") {
      if (sheet.files.empty()) return Broken(why, number, "has a TRACK before any FILE");
      if (!finished()) return false;
      std::uint64_t trackNumber = 0;
      if (words.size() < 3 || words[1].size() > 2 ||
          words[1].find_first_not_of("0123456789") != std::string::npos ||
          !Frames("00:00:" + words[1], trackNumber) || trackNumber == 0)
        return Broken(why, number, "has no track number from 1 to 99");
      CueTrack track;
      track.number = static_cast<unsigned>(trackNumber);
      track.file = sheet.files.size() - 1;
      track.mode = Upper(words[2]);
      const Mode* mode = std::find_if(std::begin(Modes), std::end(Modes),
                                      [&](const Mode& m) { return track.mode == m.name; });
      if (mode == std::end(Modes))
        return Broken(why, number, "gives a track a mode that CDs have not");
      track.sector = mode->sector;
      track.data = mode->data;
      track.holdsData = mode->holdsData;
      sheet.tracks.push_back(track);
      has00 = has01 = false;
    } else if (command == "INDEX" || command == "PREGAP") {
      if (sheet.tracks.empty())
        return Broken(why, number, "has an INDEX or PREGAP before any TRACK");
      CueTrack& track = sheet.tracks.back();
      std::uint64_t frames = 0;
      if (words.size() != (command == "INDEX" ? 3u : 2u) || !Frames(words.back(), frames))
        return Broken(why, number, "gives no time as minutes:seconds:frames");
      if (command == "PREGAP") {
        track.pregap = frames;
      } else if (words[1] == "00" || words[1] == "0") {
        track.first = frames;
        has00 = true;
      } else if (words[1] == "01" || words[1] == "1") {
        track.start = frames;
        has01 = true;
      }
    }
    // Every other command (REM, TITLE, FLAGS, CATALOG...) says nothing of
    // where the sectors lie.
  }
  if (sheet.tracks.empty()) return Broken(why, number, "ends with no TRACK");
  return finished();
}

bool ReadCueText(File& file, std::string& text) {
  std::int64_t length = file.Length();
  if (length < 0) return false;
  if (length > LongestSheet) {
    SetError(ErrorNotAllowed, "it is longer than any cue sheet");
    return false;
  }
  text.assign(static_cast<std::size_t>(length), '\0');
  return length == 0 || ReadExactly(file, 0, text.data(), text.size()) > 0;
}

bool HoldsCueSheet(File& file) {
  std::int64_t length = file.Length();
  if (length < 20 || length > LongestSheet) return false;
  // Text, no NUL or other control byte but the blanks and line ends, whose
  // first command is a sheet's, and with a FILE and a TRACK command: a
  // sheet, though it may break its rules elsewhere (its line then says
  // how). Every file of a walk is asked: its first bytes alone tell most.
  char head[512];
  std::size_t count = static_cast<std::size_t>(std::min<std::int64_t>(length, sizeof head));
  if (ReadExactly(file, 0, head, 1) <= 0) return false;
  // The first byte of a sheet begins a command, a blank or a byte order mark.
  if (std::strchr("FfRrTtPpCcSs \t\r\n\xEF", head[0]) == nullptr || head[0] == 0) return false;
  if (ReadExactly(file, 0, head, count) <= 0) return false;
  std::string_view start(head, count);
  if (start.substr(0, 3) == "\xEF\xBB\xBF") start.remove_prefix(3);
  std::size_t first = start.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return false;
  std::string command = Upper(start.substr(first, 10));
  static const char* const Starts[] = {"FILE ",    "REM",         "TITLE ",     "PERFORMER ",
                                       "CATALOG ", "CDTEXTFILE ", "SONGWRITER "};
  if (std::none_of(std::begin(Starts), std::end(Starts),
                   [&command](const char* word) { return command.rfind(word, 0) == 0; }))
    return false;
  std::string text;
  if (!ReadCueText(file, text)) return false;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
  }
  bool named = false, tracked = false;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = std::min(text.find('\n', at), text.size());
    std::vector<std::string> words = Words(std::string_view(text).substr(at, end - at));
    at = end + 1;
    if (words.empty()) continue;
    std::string word = Upper(words[0]);
    named = named || (word == "FILE" && words.size() >= 3);
    tracked = tracked || (word == "TRACK" && named && words.size() >= 3);
  }
  return named && tracked;
}

std::vector<PlacedTrack> PlaceTracks(const CueSheet& sheet,
                                     const std::vector<std::uint64_t>& fileLengths) {
  std::vector<PlacedTrack> placed;
  std::uint64_t fileOnDisc = 0;  // the disc's sector where the file's first lies
  std::uint64_t pregaps = 0;     // the frames of PREGAPs so far, held by no file
  for (std::size_t file = 0; file < sheet.files.size(); ++file) {
    std::uint64_t length = file < fileLengths.size() ? fileLengths[file] : 0;
    // The tracks of this file, each from its first index to the next
    // one's, in the sectors of its own mode.
    std::uint64_t bytes = 0, frames = 0;  // where the track's first index lies
    std::vector<const CueTrack*> tracks;
    for (const CueTrack& track : sheet.tracks)
      if (track.file == file) tracks.push_back(&track);
    for (std::size_t k = 0; k < tracks.size(); ++k) {
      const CueTrack& track = *tracks[k];
      pregaps += track.pregap;
      bytes += (track.first - frames) * (k == 0 ? track.sector : tracks[k - 1]->sector);
      frames = track.first;
      std::uint64_t start = bytes + (track.start - track.first) * track.sector;
      std::uint64_t sectors = 0;
      // To the next track's first index, or the file's end, whichever
      // comes first: no track reads past its file.
      if (k + 1 < tracks.size()) sectors = tracks[k + 1]->first - track.start;
      if (length != 0)
        sectors = k + 1 < tracks.size() && start < length
                      ? std::min(sectors, (length - start) / track.sector)
                      : (length > start ? (length - start) / track.sector : 0);
      if (k + 1 == tracks.size()) {
        frames += (track.start - track.first) + sectors;
        bytes = length;
      }
      // A track whose file could not be had is still listed, for its line.
      if (!track.holdsData || (sectors == 0 && length != 0)) continue;
      PlacedTrack one;
      one.number = track.number;
      one.file = file;
      one.track.start = start;
      one.track.sector = track.sector;
      one.track.data = track.data;
      one.track.sectors = sectors;
      one.discStart = fileOnDisc + track.start + pregaps;
      placed.push_back(one);
    }
    fileOnDisc += frames;
  }
  return placed;
}

}  // namespace host
