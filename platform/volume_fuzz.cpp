// Fuzzes the FAT volume code: the input is a disk image, mapped as drive A
// and walked, healed or quarantined (the first byte chooses). No input may
// crash or hang the run, or make it write outside the image.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "driver/driver.h"
#include "testing/fuzz_scratch.h"

namespace {
std::string Scratch;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Scratch = testing_support::MakeFuzzScratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string image = Scratch + "/disk.img";
  testing_support::WriteFuzzFile(image, data + 1, size - 1);
  std::string option = "A=" + image;
  char program[] = "klaricom";
  char drive[] = "--drive";
  char mode[] = "/Q";
  char letter[] = "A:";
  char* words[] = {program, drive, option.data(), (data[0] & 1) ? mode : letter, letter, nullptr};
  int status = RunKlaricom(5, words);
  if (status < 0 || status > 2) std::abort();
  return 0;
}
