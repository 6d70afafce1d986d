// Makes the benchmark's tree, the same for the same seed: directories up to
// a depth, files spread over them, a fifth named *.COM in mixed letter case,
// and one COM file in a hundred infected (synthetic samples, no virus code).
//
//   make_tree --seed S --files N --dirs D --depth K [--compressible] TREE
//       writes TREE, TREE.infected (the infected files, one a line) and
//       TREE.samples/ (their infected bytes, for --restore); with
//       --compressible, the programs deflate about two to one, as real ones
//       do (random bytes are stored by every archiver and cost no inflate)
//   make_tree --infected N TREE
//       writes N infected compressible programs VICTIMnn.COM in TREE alone
//   make_tree --restore TREE
//       puts the infected samples back after a run that healed them
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/sample.h"

namespace fs = std::filesystem;

namespace {

std::uint64_t State = 1;

std::uint32_t Next() {
  State = State * 6364136223846793005ull + 1442695040888963407ull;
  return static_cast<std::uint32_t>(State >> 33);
}

std::uint32_t Below(std::uint32_t bound) {
  return bound == 0 ? 0 : Next() % bound;
}

void Write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string MixedCase(std::string name) {
  for (char& c : name) {
    if (c >= 'a' && c <= 'z' && Below(2) == 0) c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

// Programs as archivers see them: runs of one byte, words repeated from a
// small vocabulary, and stretches of random bytes, mixed so that deflate
// packs them to about half.
std::string CompressibleBytes(std::size_t length) {
  std::vector<std::string> words(48);
  for (std::string& word : words) {
    word.resize(3 + Below(10));
    for (char& c : word) c = static_cast<char>(Next());
  }
  std::string bytes;
  bytes.reserve(length + 64);
  while (bytes.size() < length) {
    std::uint32_t kind = Below(16);
    if (kind < 3) {
      for (std::uint32_t n = 4 + Below(24); n > 0; --n) bytes += static_cast<char>(Next());
    } else if (kind < 5) {
      bytes.append(4 + Below(24), static_cast<char>(Next()));
    } else {
      bytes += words[Below(static_cast<std::uint32_t>(words.size()))];
    }
  }
  bytes.resize(length);
  if (length > 0) bytes[0] = static_cast<char>(0xEB);  // a short jump, as many programs start
  return bytes;
}

bool Compressible = false;

std::string Program(std::size_t length) {
  return Compressible ? CompressibleBytes(length) : testing_support::ProgramBytes(length, Next());
}

int Victims(unsigned count, const fs::path& tree) {
  fs::remove_all(tree);
  fs::create_directories(tree);
  std::ofstream infected(tree.string() + ".infected");
  for (unsigned i = 0; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "VICTIM%02u.COM", i % 100);
    Write(tree / name, testing_support::InfectedCopy(CompressibleBytes(4000 + Below(20000))));
    infected << name << "\n";
  }
  std::printf("%s: %u infected programs\n", tree.c_str(), count);
  return 0;
}

int Restore(const fs::path& tree) {
  std::ifstream list(tree.string() + ".infected");
  int restored = 0;
  for (std::string line; std::getline(list, line); ++restored) {
    fs::path sample = tree.string() + ".samples/" + std::to_string(restored);
    fs::copy_file(sample, tree / line, fs::copy_options::overwrite_existing);
  }
  std::printf("%d infected samples put back\n", restored);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--restore") == 0) return Restore(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "--infected") == 0)
    return Victims(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)), argv[3]);
  std::uint64_t seed = 1;
  std::vector<char*> args(argv, argv + argc);
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (std::strcmp(args[i], "--compressible") == 0) {
      Compressible = true;
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  argc = static_cast<int>(args.size());
  argv = args.data();
  unsigned files = 200000, dirs = 2000, depth = 12;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seed") == 0) seed = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--files") == 0)
      files = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    if (std::strcmp(argv[i], "--dirs") == 0)
      dirs = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    if (std::strcmp(argv[i], "--depth") == 0)
      depth = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
  }
  if (argc % 2 != 0) {
    std::fprintf(
        stderr,
        "usage: make_tree [--seed S] [--files N] [--dirs D] [--depth K] [--compressible] TREE\n"
        "       make_tree --infected N TREE\n");
    return 2;
  }
  State = seed * 2 + 1;
  fs::path tree = argv[argc - 1];
  fs::remove_all(tree);
  fs::remove_all(tree.string() + ".samples");
  fs::create_directories(tree);
  fs::create_directories(tree.string() + ".samples");

  // Each new directory goes below one made before it, no deeper than depth.
  std::vector<fs::path> paths = {tree};
  std::vector<unsigned> levels = {0};
  while (paths.size() < dirs + 1) {
    std::size_t parent = Below(static_cast<std::uint32_t>(paths.size()));
    if (levels[parent] >= depth) continue;
    fs::path path = paths[parent] / MixedCase("dir" + std::to_string(paths.size()));
    fs::create_directory(path);
    paths.push_back(path);
    levels.push_back(levels[parent] + 1);
  }
  std::ofstream infected(tree.string() + ".infected");
  unsigned infectedCount = 0, comCount = 0;
  for (unsigned i = 0; i < files; ++i) {
    const fs::path& dir = paths[Below(static_cast<std::uint32_t>(paths.size()))];
    bool com = Below(5) == 0;
    std::string name = MixedCase("file" + std::to_string(i) + (com ? ".com" : ".dat"));
    if (!com) {
      Write(dir / name, std::string(Below(4097), 'd'));
      continue;
    }
    ++comCount;
    std::size_t size = 100 + Below(60000 - 100 + 1);
    bool infect = comCount % 100 == 50;
    std::string bytes;
    if (infect && size > 2000) {
      bytes = testing_support::InfectedCopy(Program(size - 1701));
      infected << fs::relative(dir / name, tree).string() << "\n";
      Write(tree.string() + ".samples/" + std::to_string(infectedCount++), bytes);
    } else {
      bytes = Program(size);
    }
    Write(dir / name, bytes);
  }
  std::printf("%s: %zu directories, %u files, %u COM files, %u infected\n", tree.c_str(),
              paths.size(), files, comCount, infectedCount);
  return 0;
}
