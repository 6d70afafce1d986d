// The formats of PrintText, captured from standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/dos.h"

namespace {

// Sends standard output to a file while it lives, and reads it back.
class CapturedOutput {
 public:
  CapturedOutput() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    std::snprintf(path_, sizeof path_, "/tmp/klaricom-output-XXXXXX");
    int fd = ::mkstemp(path_);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~CapturedOutput() {
    ::dup2(saved_, 1);
    ::close(saved_);
    ::unlink(path_);
  }
  std::string Text() {
    FlushOutput();
    std::string text;
    int fd = ::open(path_, O_RDONLY);
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return text;
  }

 private:
  int saved_ = -1;
  char path_[64] = {};
};

TEST(PrintText, FormatsAsDosPrintedThem) {
  CapturedOutput output;
  PrintText("%20s  |\n", "GAME.COM");
  PrintText("%20s  |\n", "A-NAME-LONGER-THAN-TWENTY.COM");
  PrintText("%u files found.\n", 0u);
  PrintText("%u files found.\n", 4294967295u);
  PrintText(" %02x %02x %02x\n", 0x0u, 0xABu, 0x7u);
  PrintText("100%% %s", "text\x1b");
  EXPECT_EQ(output.Text(),
            "            GAME.COM  |\r\n"
            "A-NAME-LONGER-THAN-TWENTY.COM  |\r\n"
            "0 files found.\r\n"
            "4294967295 files found.\r\n"
            " 00 ab 07\r\n"
            "100% text?");
}

}  // namespace
