// Fuzzes the check and the remedies with the contents of one COM file: the
// first byte chooses healing or quarantine, the rest is the file. Whatever
// the bytes, a healed file is L - 1701 bytes long (or 3), begins with the
// three bytes that the body keeps (decrypted here by the test's own reading of
// the infected file layout) and keeps every byte after them, a quarantined one
// keeps all its bytes under its new name, and any other file is left as it
// was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/driver.h"
#include "testing/fuzz_scratch.h"
#include "testing/sample.h"

namespace {

std::string Scratch;

std::string Read(const std::string& path) {
  std::string bytes;
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<none>";
  char buffer[65536];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
    bytes.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return bytes;
}

bool LooksInfected(const std::string& file) {
  return file.size() > 1701 && std::memcmp(file.data() + file.size() - 1674, "141$FLu", 7) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Scratch = testing_support::MakeFuzzScratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  bool quarantine = (data[0] & 1) != 0;
  std::string file(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string com = Scratch + "/x.com";
  std::string vir = Scratch + "/x.vir";
  ::unlink(vir.c_str());
  testing_support::WriteFuzzFile(com, file.data(), file.size());

  char program[] = "klaricom";
  // The drive named once: a file whose healed form is infected again (an
  // infected file infected once more) would be healed twice by a second walk.
  char quarantining[] = "/Q";
  char healing[] = "/H";
  char drive[] = "C:";
  char* words[] = {program, quarantine ? quarantining : healing, drive, nullptr};
  int status = RunKlaricom(3, words);

  std::string after = Read(com);
  if (!LooksInfected(file)) {
    if (after != file || status != 0) std::abort();
  } else if (quarantine) {
    if (Read(vir) != file || after != "<none>" || status != 1) std::abort();
  } else {
    std::size_t length = file.size() - 1701 < 3 ? 3 : file.size() - 1701;
    if (after.size() != length || status != 1) std::abort();
    if (after.compare(0, 3, testing_support::StoredFirstThree(file)) != 0) std::abort();
    std::size_t kept = file.size() - 1701;
    if (kept > 3 && std::memcmp(after.data() + 3, file.data() + 3, kept - 3) != 0) std::abort();
  }
  return 0;
}
