// Fuzzes the command line: words, one per line of the input, handed to the
// whole program. Every input gets a scratch tree of its own, made anew, which
// is the working directory and so drive C. Every value that names a path
// (--drive, --backup, --log, --log-append, --state, --files-from) is
// rewritten into that tree before the run, its shape kept (an image's @N, a
// log in a drive, a backup directory beside or inside one), so no run can
// reach anything else; after the run, nothing beside the tree may have
// appeared.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "testing/fuzz_scratch.h"
#include "testing/sample.h"
#include "testing/zip_maker.h"

namespace {

std::string Scratch;  // made once; it holds the tree and nothing else
std::string Tree;     // the input's tree

void Put(const std::string& name, std::size_t length, bool signature) {
  std::string bytes(length, 'x');
  if (signature) bytes.replace(length - 1674, 7, "141$FLu");
  testing_support::WriteFuzzFile(Tree + "/" + name, bytes.data(), bytes.size());
}

// An archive of an infected program and a clean one, made once: the
// workers that read ahead of the walk (one per core, as the words choose)
// read it ahead, and the walk takes what they read.
std::string Games;

void FreshTree() {
  testing_support::FreshFuzzTree(Tree);
  if (::mkdir((Tree + "/sub").c_str(), 0755) != 0) std::abort();
  Put("a.com", 1800, true);
  Put("small.com", 10, false);
  Put("sub/b.com", 2000, true);
  testing_support::WriteFuzzFile(Tree + "/sub/games.zip", Games.data(), Games.size());
}

// A path, rewritten into the tree: its components kept but for empty ones,
// "." and "..", which could lead out of it.
std::string Inside(const std::string& path) {
  std::string result = Tree;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != "." && part != "..") result += "/" + part;
    start = end + 1;
  }
  return result;
}

// A --drive value keeps its letter and its form ("X=", "X:=", or none at
// all), and its path goes into the tree. A value the program cannot read as
// X=PATH loses every '/' and '.', so that even a misreading stays inside.
std::string TamedDrive(const std::string& value) {
  std::size_t equals = value.find('=');
  if (equals == 1 || equals == 2) {
    std::string path = value.substr(equals + 1);
    return value.substr(0, equals + 1) + (path.empty() ? path : Inside(path));
  }
  std::string kept;
  for (char c : value) {
    if (c != '/' && c != '.') kept += c;
  }
  return kept;
}

std::string TamedPath(const std::string& value) {
  return value.empty() || value == "-" ? value : Inside(value);
}

// A list of files or a state file is never "-" (standard input, which a
// run of the fuzzer may not have), always a file in the tree.
std::string TamedList(const std::string& value) {
  return value.empty() ? value : Inside(value);
}

// Rewrites the values of the leading host options in place, reading the
// words exactly as the program reads them: an option's value is "--name=V"
// or the next word, whatever that word is.
void Tame(std::vector<std::string>& words) {
  struct Option {
    const char* name;
    std::string (*tame)(const std::string&);
  };
  static const Option options[] = {
      {"--backup", TamedPath},    {"--log", TamedPath},         {"--log-append", TamedPath},
      {"--jobs", nullptr},        {"--archive-depth", nullptr}, {"--unpack-limit", nullptr},
      {"--shard", nullptr},       {"--exclude", nullptr},       {"--exclude-dir", nullptr},
      {"--include", nullptr},     {"--drive", TamedDrive},      {"--state", TamedList},
      {"--files-from", TamedList}};
  for (std::size_t i = 1; i < words.size() && words[i].compare(0, 2, "--") == 0; ++i) {
    if (words[i] == "--") break;
    for (const Option& option : options) {
      std::string name = option.name;
      if (words[i] == name) {
        if (i + 1 < words.size() && option.tame != nullptr)
          words[i + 1] = option.tame(words[i + 1]);
        ++i;
        break;
      }
      if (words[i].compare(0, name.size() + 1, name + "=") == 0) {
        if (option.tame != nullptr)
          words[i] = name + "=" + option.tame(words[i].substr(name.size() + 1));
        break;
      }
    }
  }
}

// The scratch directory holds the tree alone: nothing was written beside it.
void CheckNothingBeside() {
  DIR* dir = ::opendir(Scratch.c_str());
  if (dir == nullptr) std::abort();
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != ".." && name != "tree") {
      std::fprintf(stderr, "words_fuzz: '%s' appeared beside the tree\n", name.c_str());
      std::abort();
    }
  }
  ::closedir(dir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Scratch = testing_support::MakeFuzzScratch();
  Tree = Scratch + "/tree";
  std::vector<testing_support::ZipMember> members(2);
  members[0].name = "GAMES/PLAY.COM";
  members[0].data = testing_support::InfectedCopy(testing_support::ProgramBytes(900, 5));
  members[0].method = 8;
  members[1].name = "RUN.COM";
  members[1].data = testing_support::ProgramBytes(2100, 6);
  Games = testing_support::MakeZip(members);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words = {"klaricom"};
  std::string text(reinterpret_cast<const char*>(data), size);
  for (std::size_t start = 0; start <= text.size() && words.size() < 24;) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // The program sees a word up to its first NUL, and so must the taming.
    std::string word = text.substr(start, end - start);
    words.push_back(word.substr(0, word.find('\0')));
    start = end + 1;
  }
  Tame(words);
  FreshTree();
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int status = RunKlaricom(static_cast<int>(words.size()), argv.data());
  if (status < 0 || status > 2) std::abort();
  CheckNothingBeside();
  return 0;
}
