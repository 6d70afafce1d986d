// klaricom-report: one HTML page of a klaricom run, from its logs.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "report/figures.h"
#include "report/page.h"

namespace {

constexpr const char* Usage =
    "Usage: klaricom-report -o PAGE.html LOG...\n"
    "Writes one self-contained HTML page of a klaricom run from its logs (--log): the log of\n"
    "a whole run, or those of every share of one (--shard I/N), merged.\n"
    "  -o, --output FILE  the page to write (\"-\": standard output)\n"
    "  --help             prints this text\n"
    "  --version          prints the version\n";

// Returns 2, the status of every failure here, so that a caller can print its line and leave in
// one statement.
int Fail(const std::string& line) {
  std::fprintf(stderr, "klaricom-report: %s\n", line.c_str());
  return 2;
}

// Whether the two paths name one file.
bool SameFile(const std::string& a, const std::string& b) {
  // The word struct is needed here, since stat alone would name the function.
  struct stat first {
  }, second{};
  // Device and inode together tell a file, so links and other spellings of a path are seen
  // through. A path that can't be looked up, such as a page not yet written, counts as different.
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace

int main(int count, char** words) {
  std::string output;
  std::vector<std::string> logs;
  // Turned off by "--", after which every word is a log, even one that begins with a dash.
  bool options = true;
  for (int i = 1; i < count; ++i) {
    std::string word = words[i];
    if (options && (word == "--help" || word == "-h")) {
      std::fputs(Usage, stdout);
      return std::fflush(stdout) == 0 ? 0 : 2;
    }
    if (options && word == "--version") {
      std::printf("klaricom-report %s\n", KLARICOM_VERSION);
      return std::fflush(stdout) == 0 ? 0 : 2;
    }
    if (options && (word == "-o" || word == "--output")) {
      if (i + 1 == count) return Fail(word + " needs the page's file name");
      if (!output.empty()) return Fail("the page is named twice (" + word + ")");
      // Takes the next word whatever it looks like: "-o --help" names a page called "--help".
      output = words[++i];
      if (output.empty()) return Fail(word + " needs the page's file name");
    } else if (options && word == "--") {
      options = false;
    } else if (options && word.size() > 1 && word[0] == '-') {
      return Fail("unknown option " + word + " (see --help)");
    } else {
      logs.push_back(word);
    }
  }
  if (output.empty()) return Fail("no page to write: give -o PAGE.html (see --help)");
  if (logs.empty()) return Fail("no log given (see --help)");
  // Checked before anything is read, because WritePage renames the new page over whatever stands
  // at that path.
  for (const std::string& log : logs)
    if (output != "-" && SameFile(output, log))
      return Fail(output + " is one of the logs: the page would take its place");
  report::Run run;
  std::string error;
  // The page is built whole before WritePage starts, so logs that can't be read leave an earlier
  // page as it was.
  if (!report::ReadRun(logs, run, error)) return Fail(error);
  if (!report::WritePage(output, report::PageOf(run), error)) return Fail(error);
  return 0;
}
