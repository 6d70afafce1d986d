// The report page: totals, time and rate, charts by kind and by top
// directory with their tables, and what was not examined, by reason.
#include "report/page.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace report {

namespace {

// How the page names each kind the log names.
std::string KindLabel(const std::string& kind) {
  if (kind == "host") return "host directory";
  if (kind == "FAT") return "FAT image";
  if (kind == "CD") return "CD image";
  if (kind == "disk") return "disk image (its partitions)";
  if (kind == "unknown") return "not in the log (an older klaricom)";
  // Any other kind is taken for an archive format: "ZIP" becomes "ZIP archive".
  return kind + " archive";
}

// Groups the digits in threes with commas. A comma goes before a digit when the count of digits
// from it to the end divides by three: in 1234567 that holds with six and three left, which gives
// "1,234,567".
std::string Number(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

// Prints with a set number of decimals, rounded by snprintf, which also keeps the text within the
// buffer.
std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Below ten seconds it shows milliseconds, below a minute tenths. From there it rounds to whole
// seconds first, so that the parts agree with each other: 3725.4 becomes 3725, shown as "1 h 2 min
// 5 s". Hours are left out when there are none.
std::string Duration(double seconds) {
  if (seconds < 60) return Fixed(seconds, seconds < 10 ? 3 : 1) + " s";
  auto whole = static_cast<std::uint64_t>(std::llround(seconds));
  std::string text;
  if (whole >= 3600) text = std::to_string(whole / 3600) + " h ";
  return text + std::to_string(whole / 60 % 60) + " min " + std::to_string(whole % 60) + " s";
}

std::string Rate(std::uint64_t files, double seconds) {
  // The log keeps milliseconds: a run shorter than this has no rate to tell.
  if (seconds < 0.05) return "too short a time to measure a rate";
  // The check above keeps the divisor well away from zero. Slow rates keep one decimal: 45 files
  // in 10 seconds give "4.5", 1200 give "120".
  double rate = static_cast<double>(files) / seconds;
  return Fixed(rate, rate < 10 ? 1 : 0) + " files a second";
}

// "2027-01-04T21:17:57.125Z" as "2027-01-04 21:17:57 UTC".
std::string WhenShown(const std::string& started) {
  // Text too short to hold a date and a time is shown as it is, which also keeps substr within its
  // bounds.
  if (started.size() < 19) return started;
  return started.substr(0, 10) + " " + started.substr(11, 8) + " UTC";
}

// An empty shard marks a log that is not a share of a run.
std::string ShareName(const std::string& shard) {
  return shard.empty() ? std::string("the whole run") : "share " + shard;
}

// The four measure classes set both fill and background because the same class colours an SVG bar,
// which uses fill, and a key of the legend, an HTML span, which uses background. Their names must
// match those in Measures.
constexpr const char* Style = R"(
body { font: 15px/1.45 sans-serif; color: #1d2125; margin: 2em auto; max-width: 62em; padding: 0 1em; }
h1 { font-size: 1.6em; margin-bottom: 0.2em; }
h2 { font-size: 1.25em; margin-top: 2em; border-bottom: 1px solid #ccd; }
h3 { font-size: 1em; margin-bottom: 0.3em; }
table { border-collapse: collapse; margin: 0.6em 0; }
th, td { padding: 0.2em 0.7em; border-bottom: 1px solid #e3e5ea; text-align: left; }
td.n, th.n { text-align: right; font-variant-numeric: tabular-nums; }
.warning { background: #fff3cd; border-left: 4px solid #d39e00; padding: 0.4em 0.8em; }
.note { color: #555; }
ul.paths, td.path { font-family: monospace; margin-top: 0.2em; }
.legend span.key { display: inline-block; width: 0.9em; height: 0.9em; margin: 0 0.3em 0 1em; vertical-align: -0.1em; }
svg text { font: 12px sans-serif; fill: #1d2125; }
.infected { fill: #c0392b; background: #c0392b; }
.healed { fill: #27ae60; background: #27ae60; }
.quarantined { fill: #2e86c1; background: #2e86c1; }
.not-examined { fill: #7f8c8d; background: #7f8c8d; }
)";

// The four measures of a chart, in their order.
struct Measure {
  const char* name;  // the class and the legend's word
  // A pointer to the member, so that one loop can read each measure from any Counts.
  std::uint64_t Counts::*count;
};
// This order is that of the bars from top to bottom in a row and of the keys in the legend; the
// page's test expects it too. The files examined are left out, and stand only in the table.
constexpr Measure Measures[] = {{"infected", &Counts::infected},
                                {"healed", &Counts::healed},
                                {"quarantined", &Counts::quarantined},
                                {"not-examined", &Counts::notExamined}};

// A class name can't hold a space, so the one measure of two words is spelled differently for the
// reader.
std::string MeasureWord(const Measure& measure) {
  return std::strcmp(measure.name, "not-examined") == 0 ? "not examined" : measure.name;
}

using Row = std::pair<std::string, Counts>;  // the label and its counts

// The rows with anything to draw, those with most infected or not examined first.
std::vector<Row> ChartedRows(const std::vector<Row>& rows) {
  std::vector<Row> charted;
  for (const Row& row : rows)
    if (row.second.infected + row.second.notExamined != 0) charted.push_back(row);
  // Stable, so rows with equal sums keep the caller's order. With infected plus not examined of 1,
  // 3, 2 and 1, the rows come out as 3, 2, 1, 1, the two ones as they stood.
  std::stable_sort(charted.begin(), charted.end(), [](const Row& a, const Row& b) {
    return a.second.infected + a.second.notExamined > b.second.infected + b.second.notExamined;
  });
  // Cut only after sorting, so the rows dropped are those with the smallest sums.
  if (charted.size() > ChartRows) charted.resize(ChartRows);
  return charted;
}

// A label cut to fit the chart's column; the table gives it whole.
std::string Cut(const std::string& label) {
  constexpr std::size_t Longest = 30;
  if (label.size() <= Longest) return label;
  // The length is in bytes, so the cut could fall inside a UTF-8 character. While the first byte
  // to be dropped is a continuation byte (10xxxxxx), the cut moves back, and the character goes as
  // a whole. A label of 35 ASCII letters keeps 29 and the ellipsis; if byte 29 is the second of a
  // two-byte character, 28 are kept.
  std::size_t at = Longest - 1;
  while (at > 0 && (static_cast<unsigned char>(label[at]) & 0xC0) == 0x80) --at;
  return label.substr(0, at) + "\u2026";
}

// A bar chart: a row of four bars for each group, each as long as its
// count against the longest of the chart.
std::string Chart(const std::string& id, const std::string& what, const std::vector<Row>& rows) {
  // Works on its own sorted and shortened copy; rows stays whole for the sentence under the chart.
  std::vector<Row> charted = ChartedRows(rows);
  if (charted.empty())
    return "<p class=\"note\">Nothing infected and nothing left unexamined.</p>\n";
  // Four bars at steps of 12 and a gap of 10 make a row 58 high, so three rows need 174. As a bar
  // is 10 high, 2 are left between bars.
  constexpr double LabelWidth = 230, BarWidth = 420, Bar = 10, Step = 12, Gap = 10;
  constexpr double RowHeight = 4 * Step + Gap;
  // Every charted row has something infected or not examined, so this ends up at least 1 and can
  // divide the widths below. One scale serves all rows and measures, which lets bars be compared
  // across the whole chart.
  std::uint64_t longest = 0;
  for (const Row& row : charted)
    for (const Measure& measure : Measures) longest = std::max(longest, row.second.*measure.count);
  double height = RowHeight * static_cast<double>(charted.size());
  // The 80 beyond the bars leaves room for the number written after the longest one.
  std::string svg = "<svg id=\"" + id + "\" width=\"" + Fixed(LabelWidth + BarWidth + 80, 0) +
                    "\" height=\"" + Fixed(height, 0) + "\" role=\"img\" aria-label=\"" +
                    Escaped(what) + "\">\n";
  double y = 0;
  for (const auto& [label, counts] : charted) {
    // The label stands about halfway down its four bars. It may be cut, so its title carries the
    // full text, which browsers show on hovering and which the page's test reads.
    svg += "<g class=\"row\"><text class=\"label\" x=\"0\" y=\"" + Fixed(y + 2 * Step + 4, 1) +
           "\">" + Escaped(Cut(label)) + "<title>" + Escaped(label) + "</title></text>\n";
    double top = y;
    for (const Measure& measure : Measures) {
      std::uint64_t count = counts.*measure.count;
      if (count != 0) {
        // The longest bar gets 420, and one with half its count 210. One file against 10,000 would
        // get 0.042, too thin to see, so a count above zero gets at least 1.
        double width =
            std::max(1.0, BarWidth * static_cast<double>(count) / static_cast<double>(longest));
        std::string words = label + ": " + Number(count) + " " + MeasureWord(measure);
        // The test's pattern looks for the class as the first attribute and the width later in the
        // same tag. The data-count holds the plain digits, without the commas of the visible
        // number.
        svg += "<rect class=\"" + std::string(measure.name) + "\" x=\"" + Fixed(LabelWidth, 0) +
               "\" y=\"" + Fixed(top, 1) + "\" width=\"" + Fixed(width, 2) + "\" height=\"" +
               Fixed(Bar, 0) + "\" data-count=\"" + std::to_string(count) + "\"><title>" +
               Escaped(words) + "</title></rect>";
        svg += "<text x=\"" + Fixed(LabelWidth + width + 4, 2) + "\" y=\"" +
               Fixed(top + Bar - 1, 1) + "\">" + Number(count) + "</text>\n";
      }
      // Moves on even when a count is zero and nothing was drawn, so each measure keeps its own
      // place in every row.
      top += Step;
    }
    svg += "</g>\n";
    y += RowHeight;
  }
  svg += "</svg>\n";
  std::size_t drawn = 0;
  // Counts over all rows by the same condition as ChartedRows, but without its limit. With 45 such
  // rows the chart holds 30, and the sentence adds "that have most of them, of 45"; when all fit,
  // that part is left out.
  for (const Row& row : rows) drawn += row.second.infected + row.second.notExamined != 0 ? 1 : 0;
  std::string shown = "<p class=\"note\">The chart shows the " + Number(charted.size()) + " " +
                      what + " with infected files or things not examined";
  if (charted.size() < drawn) shown += " that have most of them, of " + Number(drawn);
  return svg + shown + "; the table lists all " + Number(rows.size()) + ".</p>\n";
}

std::string Legend() {
  std::string legend = "<p class=\"legend\">";
  for (const Measure& measure : Measures)
    legend +=
        "<span class=\"key " + std::string(measure.name) + "\"></span>" + MeasureWord(measure);
  return legend + "</p>\n";
}

// The order of the counts in the inner loop must match the heading cells. Rows come in the
// caller's order and none is dropped, not even those with nothing infected.
std::string CountsTable(const std::string& heading, const std::vector<Row>& rows) {
  std::string table = "<table>\n<tr><th>" + Escaped(heading) +
                      "</th><th class=\"n\">COM files examined</th><th class=\"n\">infected</th>"
                      "<th class=\"n\">healed</th><th class=\"n\">quarantined</th>"
                      "<th class=\"n\">not examined</th></tr>\n";
  for (const auto& [label, counts] : rows) {
    table += "<tr><td>" + Escaped(label) + "</td>";
    for (std::uint64_t count :
         {counts.files, counts.infected, counts.healed, counts.quarantined, counts.notExamined})
      table += "<td class=\"n\">" + Number(count) + "</td>";
    table += "</tr>\n";
  }
  return table + "</table>\n";
}

// Returns nothing when no share is missing and each log reached its totals. Otherwise there is one
// paragraph for each gap, placed above the totals since it limits what they cover.
std::string Warnings(const Run& run) {
  std::string text;
  for (unsigned missing : run.missingShards)
    text += "<p class=\"warning\">The log of share " + std::to_string(missing) + "/" +
            std::to_string(run.shardCount) +
            " was not given: the files of that share are not in these figures.</p>\n";
  for (const Piece& piece : run.pieces)
    if (!piece.finished)
      text += "<p class=\"warning\">The log " + Escaped(piece.source) + " of " +
              Escaped(ShareName(piece.shard)) +
              " ends before its totals: that run did not finish (it was killed or is still "
              "going), and its figures are counted from the records it reached.</p>\n";
  return text;
}

std::string TotalsSection(const Run& run) {
  const Totals& t = run.totals;
  // Taken from the infected files below to give those left as they are. The counts are unsigned,
  // so the subtraction is made only when infected is larger; otherwise the line shows 0 instead of
  // a huge wrapped number. Six infected with five healed and one quarantined give 0.
  std::uint64_t remedied = t.healed + t.quarantined;
  // Counted from the lists themselves, so this figure agrees with the paths that UnexaminedSection
  // prints. A directory counts as one, whatever it holds.
  std::uint64_t notExamined = 0;
  for (const auto& [reason, list] : run.unexamined) notExamined += list.size();
  // A negative status stands for a run without one. Anything other than 0 and 1 is shown with its
  // number as problems.
  std::string status = run.exitStatus < 0    ? "none (the run did not finish)"
                       : run.exitStatus == 0 ? "0 (nothing infected, no problem)"
                       : run.exitStatus == 1 ? "1 (infected files found)"
                                             : std::to_string(run.exitStatus) + " (problems)";
  // Puts the value into the markup as it is, so callers must pass digits or text that is already
  // escaped.
  auto line = [](const char* what, const std::string& value) {
    return "<tr><th>" + std::string(what) + "</th><td class=\"n\">" + value + "</td></tr>\n";
  };
  return "<section id=\"totals\">\n<h2>Totals</h2>\n<table>\n" +
         line("COM files examined", Number(t.files)) + line("infected", Number(t.infected)) +
         line("healed", Number(t.healed)) + line("quarantined", Number(t.quarantined)) +
         line("infected and left as they are",
              Number(t.infected > remedied ? t.infected - remedied : 0)) +
         line("not examined (COM files, and directories with all they hold)", Number(notExamined)) +
         line("problems", Number(t.problems)) + line("exit status", Escaped(status)) +
         "</table>\n</section>\n";
}

std::string TimeSection(const Run& run) {
  std::string text = "<section id=\"time\">\n<h2>Time</h2>\n";
  // Negative seconds mean that the time isn't known; then neither start nor rate is shown.
  if (run.seconds < 0) {
    text +=
        "<p>The log does not say when the run started or how long it took (it was written "
        "by an older klaricom, or a run did not finish).</p>\n";
  } else {
    text += "<p>Started " + Escaped(WhenShown(run.started)) + ", took " + Duration(run.seconds) +
            ": <span id=\"rate\">" + Rate(run.totals.files, run.seconds) + "</span>.</p>\n";
    // With several logs, the time above spans them all, so shares that ran side by side can add up
    // to more than it. The sum is given separately, and the rate uses the span.
    if (run.pieces.size() > 1)
      text +=
          "<p class=\"note\">From the first share's start to the last one's end; the shares "
          "took " +
          Duration(run.pieceSeconds) + " together.</p>\n";
  }
  // A single log gets the table only if it is a share, as its number would otherwise not show
  // here. The run must hold at least one piece, since front() of an empty vector is undefined.
  if (run.pieces.size() > 1 || !run.pieces.front().shard.empty()) {
    text +=
        "<table>\n<tr><th>log</th><th>share</th><th class=\"n\">COM files</th>"
        "<th>started</th><th class=\"n\">took</th><th class=\"n\">exit status</th></tr>\n";
    for (const Piece& piece : run.pieces) {
      // A piece with no known time gets an empty cell, and one without an exit status gets "none",
      // so that no negative marker value is printed.
      text += "<tr><td>" + Escaped(piece.source) + "</td><td>" + Escaped(piece.shard) +
              "</td><td class=\"n\">" + Number(piece.totals.files) + "</td><td>" +
              Escaped(WhenShown(piece.started)) + "</td><td class=\"n\">" +
              (piece.seconds < 0 ? std::string() : Duration(piece.seconds)) +
              "</td><td class=\"n\">" +
              (piece.exitStatus < 0 ? std::string("none") : std::to_string(piece.exitStatus)) +
              "</td></tr>\n";
    }
    text += "</table>\n";
  }
  return text + "</section>\n";
}

// The id, heading and what go into the markup unescaped in places, so they must be fixed text and
// not come from a log; labels in rows are escaped further down. The chart's own id is "chart-"
// before the section's, as in "chart-by-kind", by which the page's test finds it.
std::string GroupSection(const std::string& id, const std::string& heading,
                         const std::string& column, const std::string& what,
                         const std::vector<Row>& rows) {
  return "<section id=\"" + id + "\">\n<h2>" + heading + "</h2>\n" + Legend() +
         Chart("chart-" + id, what, rows) + CountsTable(column, rows) + "</section>\n";
}

std::string UnexaminedSection(const Run& run) {
  std::string text = "<section id=\"not-examined\">\n<h2>Not examined</h2>\n";
  if (run.unexamined.empty())
    return text + "<p>Every COM file found was examined.</p>\n</section>\n";
  text += "<p id=\"verdicts\">By verdict:";
  bool first = true;
  for (const auto& [verdict, count] : run.unexaminedByVerdict) {
    // The flag puts a space before the first verdict and a comma before the later ones: "By
    // verdict: damaged 1, unsupported 1."
    text += (first ? " " : ", ") + Escaped(verdict) + " " + Number(count);
    first = false;
  }
  text += ".</p>\n";
  // Holds pointers to the entries so that sorting doesn't copy the lists of paths. They stay valid
  // because run is const here and outlives them.
  std::vector<const std::pair<const std::string, std::vector<Unexamined>>*> reasons;
  for (const auto& entry : run.unexamined) reasons.push_back(&entry);
  // The reasons with the longest lists come first; equal ones keep the order they have in the run.
  std::stable_sort(reasons.begin(), reasons.end(),
                   [](auto* a, auto* b) { return a->second.size() > b->second.size(); });
  for (const auto* entry : reasons) {
    const auto& [reason, list] = *entry;
    text += "<div class=\"reason\">\n<h3>" + Escaped(reason) + " (" + Number(list.size()) +
            ")</h3>\n<ul class=\"paths\">\n";
    for (const Unexamined& item : list)
      text +=
          "<li>" + Escaped(item.path) +
          (item.directory ? " <span class=\"note\">(a directory: nothing in it was examined)</span>"
                          : "") +
          "</li>\n";
    text += "</ul>\n</div>\n";
  }
  return text + "</section>\n";
}

std::string InfectedSection(const Run& run) {
  std::string text = "<section id=\"infected\">\n<h2>Infected files</h2>\n";
  if (run.infected.empty()) return text + "<p>No infected file was found.</p>\n</section>\n";
  text += "<table>\n<tr><th>file</th><th>what was done</th></tr>\n";
  for (const InfectedFile& file : run.infected) {
    // The detail means something else for each action: what was restored, the name in quarantine,
    // or why. An action not listed here falls to the last case, "not remedied".
    std::string done = file.action == "healed"        ? "healed (" + file.detail + " restored)"
                       : file.action == "quarantined" ? "quarantined as " + file.detail
                       : file.action == "left"        ? "left as it is: " + file.detail
                       : file.action == "undone"      ? "remedy undone after all: " + file.detail
                                                      : "not remedied: " + file.detail;
    // The whole sentence is escaped here, once, so the detail is joined in raw above.
    text += "<tr><td class=\"path\">" + Escaped(file.path) + "</td><td>" + Escaped(done) +
            "</td></tr>\n";
  }
  return text + "</table>\n</section>\n";
}

// Without such problems the section is left out altogether, unlike the infected and unexamined
// ones, which keep their heading and say that there is nothing.
std::string ProblemsSection(const Run& run) {
  if (run.otherProblems.empty()) return std::string();
  std::string text = "<section id=\"problems\">\n<h2>Other problems</h2>\n<ul class=\"paths\">\n";
  for (const std::string& line : run.otherProblems) text += "<li>" + Escaped(line) + "</li>\n";
  return text + "</ul>\n</section>\n";
}

// This order is the one the table shows; Chart sorts its copy anew by infected and not examined.
std::vector<Row> KindRows(const Run& run) {
  std::vector<Row> rows;
  for (const auto& [kind, counts] : run.byKind) rows.emplace_back(KindLabel(kind), counts);
  // The kinds that held most files first.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.second.files > b.second.files; });
  return rows;
}

}  // namespace

// Must be applied exactly once to each text: a second pass would turn "&lt;" into "&amp;lt;" and
// show the entity to the reader. Both kinds of quote are replaced too, so the result can't end an
// attribute's value.
std::string Escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      // The cast matters where char is signed: bytes of UTF-8 letters would be negative there, and
      // so below 0x20. With it they pass through unchanged. The three bytes put in place of a
      // control character are U+FFFD in UTF-8, the replacement character.
      default:
        // No control character reaches the page, whatever a log holds.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n')
          out += "\xEF\xBF\xBD";
        else
          out += c;
    }
  }
  return out;
}

std::string PageOf(const Run& run) {
  std::string sources;
  for (const Piece& piece : run.pieces) {
    // The comma goes before every source but the first.
    if (!sources.empty()) sources += ", ";
    sources += Escaped(piece.source) +
               (piece.shard.empty() ? "" : " (share " + Escaped(piece.shard) + ")");
  }
  // The top directories keep the order of the run, so their table is not sorted by files as that
  // of the kinds is.
  std::vector<Row> tops(run.byTop.begin(), run.byTop.end());
  // Every section returns finished markup, so the parts are joined without further escaping. Text
  // from the log must be escaped by the function that puts it in.
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<title>klaricom report</title>\n<style>" +
         std::string(Style) + "</style>\n</head>\n<body>\n<h1>klaricom report</h1>\n" +
         "<p class=\"note\">From " + sources + ".</p>\n" + Warnings(run) + TotalsSection(run) +
         TimeSection(run) +
         GroupSection("by-kind", "By container kind", "what holds the files", "kinds",
                      KindRows(run)) +
         GroupSection("by-top", "By top directory", "top directory", "top directories", tops) +
         InfectedSection(run) + UnexaminedSection(run) + ProblemsSection(run) +
         "</body>\n</html>\n";
}

bool WritePage(const std::string& path, const std::string& page, std::string& error) {
  if (path == "-") {
    // The flush belongs to the check: fwrite may only fill the buffer, and a full disk or closed
    // pipe would then show first when it is emptied.
    if (std::fwrite(page.data(), 1, page.size(), stdout) != page.size() ||
        std::fflush(stdout) != 0) {
      error = std::string("standard output: ") + std::strerror(errno);
      return false;
    }
    return true;
  }
  // The folder keeps its slash, so "/page.html" gives "/" and a bare name gives an empty folder,
  // the current directory. The new file must be in the page's own folder because rename can't
  // cross file systems.
  std::size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string fresh;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    fresh =
        folder + "." + name + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    // O_EXCL makes the call fail if the name exists, even as a link, so no other file is
    // overwritten. The mode is narrowed by the umask as for any new file.
    fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    // Only a taken name is worth another number; a missing folder or a lack of rights would fail
    // each time.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  std::size_t done = 0;
  while (done < page.size()) {
    // A write may take only part of the bytes, so the loop goes on from where it stopped. One
    // interrupted by a signal before it wrote anything is simply repeated.
    ssize_t wrote = ::write(fd, page.data() + done, page.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    done += static_cast<std::size_t>(wrote);
  }
  // From here on, why keeps the first error and 0 means that all went well so far. Each later step
  // runs or reports only while it is 0, except close, which is called in any case to release the
  // descriptor.
  int why = done == page.size() ? 0 : errno != 0 ? errno : EIO;
  // The data must be on the disk before the rename; otherwise a crash could leave the page's name
  // on an empty or partial file.
  if (why == 0 && ::fsync(fd) != 0) why = errno;
  if (::close(fd) != 0 && why == 0) why = errno;
  // Replaces an earlier page in one step. If anything before it failed it isn't reached, so the
  // old page stays and only the new file is removed.
  if (why == 0 && std::rename(fresh.c_str(), path.c_str()) != 0) why = errno;
  if (why != 0) {
    ::unlink(fresh.c_str());
    error = path + ": " + std::strerror(why);
    return false;
  }
  return true;
}

}  // namespace report
