#include "testing/in_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "driver/driver.h"

namespace testing_support {

namespace {

// Points a standard descriptor at a file while it lives.
class Redirect {
 public:
  Redirect(int fd, const std::string& path) : fd_(fd), saved_(::dup(fd)) {
    int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, fd);
    ::close(file);
  }
  ~Redirect() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;

 private:
  int fd_;
  int saved_;
};

}  // namespace

RunResult RunInProcess(const std::vector<std::string>& words, const std::string& cwd) {
  TempTree capture;
  // One thread, unless the test asks for more: the seam's hooks then count
  // the calls in the walk's own order.
  std::vector<std::string> argv = {"klaricom"};
  bool jobs = false;
  for (const std::string& word : words) jobs = jobs || word.compare(0, 6, "--jobs") == 0;
  if (!jobs) argv.insert(argv.end(), {"--jobs", "1"});
  argv.insert(argv.end(), words.begin(), words.end());
  std::vector<char*> pointers;
  for (std::string& word : argv) pointers.push_back(word.data());
  pointers.push_back(nullptr);

  char* previous = ::getcwd(nullptr, 0);
  RunResult run;
  std::fflush(stdout);
  std::fflush(stderr);
  {
    Redirect out(1, capture / "out");
    Redirect err(2, capture / "err");
    if (::chdir(cwd.c_str()) == 0)
      run.status = RunKlaricom(static_cast<int>(argv.size()), pointers.data());
    if (previous != nullptr && ::chdir(previous) != 0) run.status = -1;
  }
  std::free(previous);
  run.out = ReadBytes(capture / "out");
  run.err = ReadBytes(capture / "err");
  return run;
}

}  // namespace testing_support
