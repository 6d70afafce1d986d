// Temporary trees on the host, and runs of the built klaricom over them.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// A fresh directory, removed with all it holds (whatever its modes) at the end.
class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& Path() const { return path_; }
  // A path below the tree: "A/B.COM".
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

  void Directory(const std::string& relative, unsigned mode = 0755) const;
  void File(const std::string& relative, const std::string& bytes, unsigned mode = 0644) const;

 private:
  std::string path_;
};

std::string ReadBytes(const std::string& path);
bool Exists(const std::string& path);

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;
};

// Runs klaricom with the words in the directory cwd; as an unprivileged user
// where asked, so that permissions hold even when the tests run as root.
RunResult RunBinary(const std::vector<std::string>& words, const std::string& cwd,
                    bool unprivileged = false);

// Runs klaricom with input as its standard input.
RunResult RunBinaryWithInput(const std::vector<std::string>& words, const std::string& cwd,
                             const std::string& input);

// Runs klaricom with its standard output a pipe that nobody reads any more.
RunResult RunBinaryIntoClosedPipe(const std::vector<std::string>& words, const std::string& cwd);

// Runs klaricom started without the standard descriptors named (0, 1, 2).
RunResult RunBinaryWithClosed(const std::vector<std::string>& words, const std::string& cwd,
                              const std::vector<int>& closed);

// Runs klaricom with its standard output a pipe that nobody reads, and sends
// it signal once the pipe is full; a run that does not end then is killed.
RunResult RunBinaryIntoStuckPipe(const std::vector<std::string>& words, const std::string& cwd,
                                 int signal);

// Whether the tests run as root and can drop to an unprivileged user.
bool CanDropPrivileges();

// CR LF line ends, as klaricom writes them: "a\nb\n" becomes "a\r\nb\r\n".
std::string Crlf(const std::string& text);

}  // namespace testing_support
