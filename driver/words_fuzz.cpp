// Fuzzes the command line: words, one per line of the input, handed to the
// whole program. Every drive maps to a small scratch tree, so no run reaches
// anything else.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "testing/fuzz_scratch.h"

namespace {

std::string Scratch;

void Put(const std::string& name, std::size_t length, bool signature) {
  std::string bytes(length, 'x');
  if (signature) bytes.replace(length - 1674, 7, "141$FLu");
  testing_support::WriteFuzzFile(Scratch + "/" + name, bytes.data(), bytes.size());
}

void FreshTree() {
  ::unlink((Scratch + "/sub/b.vir").c_str());
  ::unlink((Scratch + "/a.vir").c_str());
  ::mkdir((Scratch + "/sub").c_str(), 0755);
  Put("a.com", 1800, true);
  Put("small.com", 10, false);
  Put("sub/b.com", 2000, true);
}

// A --drive value keeps its letter, but always names the scratch tree.
std::string Tamed(const std::string& value) {
  return value.empty() ? value : std::string(1, value[0]) + "=" + Scratch;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Scratch = testing_support::MakeFuzzScratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words = {"klaricom"};
  std::string text(reinterpret_cast<const char*>(data), size);
  for (std::size_t start = 0; start <= text.size() && words.size() < 24;) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  for (std::size_t i = 1; i < words.size() && words[i].compare(0, 2, "--") == 0; ++i) {
    if (words[i] == "--") break;
    if (words[i] == "--drive" && i + 1 < words.size()) {
      words[i + 1] = Tamed(words[i + 1]);
      ++i;
    } else if (words[i].compare(0, 8, "--drive=") == 0) {
      words[i] = "--drive=" + Tamed(words[i].substr(8));
    }
  }
  FreshTree();
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int status = RunKlaricom(static_cast<int>(words.size()), argv.data());
  if (status < 0 || status > 2) std::abort();
  return 0;
}
