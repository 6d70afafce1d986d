// Makes the demo drives: harmless synthetic samples that carry only the
// signature and the stored bytes of an infected file, no virus code.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/sample.h"
#include "testing/zip_maker.h"

namespace {

void Put(const std::filesystem::path& path, const std::string& bytes, unsigned mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ::chmod(path.c_str(), mode);
}

}  // namespace

// The seed corpus of the file fuzzer: a mode byte (even heals, odd
// quarantines), then the file.
int MakeSeeds(const std::filesystem::path& root) {
  using testing_support::DecoyBytes;
  using testing_support::InfectedCopy;
  using testing_support::ProgramBytes;
  int n = 0;
  for (std::size_t length : {1, 2, 3, 4, 300}) {
    for (char mode : {'\0', '\1'}) {
      Put(root / ("infected-" + std::to_string(n++)), mode + InfectedCopy(ProgramBytes(length, 1)));
    }
  }
  Put(root / "decoy", '\0' + DecoyBytes(2000));
  Put(root / "small", '\0' + ProgramBytes(1701, 2));
  Put(root / "empty", std::string(1, '\0'));
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--fuzz-seeds") return MakeSeeds(argv[2]);
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_demo DIRECTORY | make_demo --fuzz-seeds DIRECTORY\n");
    return 2;
  }
  using testing_support::InfectedCopy;
  using testing_support::ProgramBytes;
  std::filesystem::path root = argv[1];
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  // Drive C: a small hard disk, healed.
  Put(root / "c/command.com", ProgramBytes(25307, 1));
  Put(root / "c/tiny.com", ProgramBytes(120, 2));
  Put(root / "c/games/sokoban.com", InfectedCopy(ProgramBytes(8421, 3)));
  Put(root / "c/games/tetris.com", ProgramBytes(12000, 4));
  Put(root / "c/games/archive/Locked.COM", InfectedCopy(ProgramBytes(3000, 5)), 0444);
  Put(root / "c/utils/more.com", InfectedCopy(ProgramBytes(2618, 6)));
  Put(root / "c/utils/readme.txt", "Not a program.\n");
  // Archives: one of PKZIP 1.x's methods, and a self-extracting one (a
  // stand-in program with the archive behind it).
  using testing_support::MakeZip;
  using testing_support::ZipMember;
  ZipMember rocket{"GAMES/ROCKET.COM", InfectedCopy(ProgramBytes(6144, 9)), 1};
  ZipMember chess{"GAMES/CHESS.COM", ProgramBytes(9000, 10), 6, 6};
  ZipMember note{"README.TXT", "Shareware of 1990.\n", 8};
  Put(root / "c/share/pkgames.zip", MakeZip({rocket, chess, note}));
  ZipMember setup{"SETUP.COM", InfectedCopy(ProgramBytes(4200, 11)), 8};
  Put(root / "c/share/install.exe", "MZ" + ProgramBytes(1000, 12) + MakeZip({setup}));
  // Drive A: a floppy, quarantined.
  Put(root / "a/format.com", InfectedCopy(ProgramBytes(11616, 7)));
  Put(root / "a/sys.com", ProgramBytes(4766, 8));
  std::printf("demo drives made in %s: %s/c and %s/a\n", argv[1], argv[1], argv[1]);
  return 0;
}
