// Fuzzes the reading of a log and its page: any bytes are either refused
// with one line, or figures whose groups each count every file once and
// whose page holds no markup but its own, every text of the log escaped.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "report/figures.h"
#include "report/page.h"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '!';
}

// Every tag of the page is one the page makes, with only the attributes it
// gives: a text of the log that escaped its escaping would open another
// tag, or another attribute where a quote let it out of its value.
void CheckMarkup(const std::string& page) {
  static const std::set<std::string> tags = {"!DOCTYPE", "html", "head", "meta", "title", "style",
                                             "body",     "h1",   "h2",   "h3",   "p",     "section",
                                             "table",    "tr",   "th",   "td",   "svg",   "g",
                                             "text",     "rect", "span", "ul",   "li",    "div"};
  static const std::set<std::string> attributes = {
      "html",  "lang",   "charset", "name",       "content", "id", "class",
      "width", "height", "role",    "aria-label", "x",       "y",  "data-count"};
  for (std::size_t at = page.find('<'); at != std::string::npos; at = page.find('<', at + 1)) {
    std::size_t i = at + 1;
    if (i < page.size() && page[i] == '/') ++i;
    std::size_t start = i;
    while (i < page.size() && IsNameChar(page[i])) ++i;
    Check(tags.count(page.substr(start, i - start)) == 1);
    while (i < page.size() && page[i] != '>') {
      Check(page[i] == ' ');
      std::size_t name = ++i;
      while (i < page.size() && IsNameChar(page[i])) ++i;
      Check(attributes.count(page.substr(name, i - name)) == 1);
      if (i < page.size() && page[i] == '=') {
        Check(i + 1 < page.size() && page[i + 1] == '"');
        i = page.find('"', i + 2);
        Check(i != std::string::npos);
        ++i;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  report::Run run;
  std::string error;
  if (!report::AddLog(run, "fuzz.json", text, error) || !report::FinishRun(run, error)) {
    Check(!error.empty() && error.find('\n') == std::string::npos);
    return 0;
  }
  report::Counts kinds, tops;
  for (const auto& [kind, counts] : run.byKind) {
    kinds.files += counts.files;
    kinds.infected += counts.infected;
    kinds.notExamined += counts.notExamined;
  }
  for (const auto& [top, counts] : run.byTop) {
    tops.files += counts.files;
    tops.infected += counts.infected;
    tops.notExamined += counts.notExamined;
  }
  Check(kinds == tops);
  Check(kinds.infected == run.infected.size());
  std::size_t unexamined = 0;
  for (const auto& [reason, list] : run.unexamined) unexamined += list.size();
  Check(kinds.notExamined == unexamined);
  std::uint64_t byVerdict = 0;
  for (const auto& [verdict, count] : run.unexaminedByVerdict) byVerdict += count;
  Check(byVerdict == unexamined);

  std::string page = report::PageOf(run);
  CheckMarkup(page);
  for (const auto& [reason, list] : run.unexamined) {
    Check(page.find(report::Escaped(reason)) != std::string::npos);
    for (const report::Unexamined& item : list)
      Check(page.find(report::Escaped(item.path)) != std::string::npos);
  }
  for (const report::InfectedFile& file : run.infected)
    Check(page.find(report::Escaped(file.path)) != std::string::npos);
  return 0;
}
