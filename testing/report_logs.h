// The logs that klaricom-report's tests read: written by the built klaricom
// over a small collection of samples made here, and runs of the built
// klaricom-report.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/sample.h"
#include "testing/tree.h"
#include "testing/zip_maker.h"

namespace testing_support {

// A directory whose name HTML would take for markup.
inline const std::string MarkupName = "<b>&\"q'";

// Drive D in tree/"d" and drive E in tree/"e":
//   D:\COMMAND.COM                    clean
//   D:\GAMES\SOKOBAN.COM, TETRIS.COM   infected; CHESS.COM clean
//   D:\UTILS\MORE.COM                  infected
//   D:\ARCHIVES\PACK.ZIP               PLAY.COM infected, SQUEEZE.COM packed by a
//                                      method klaricom does not read, OK.COM clean
//   D:\ARCHIVES\CUT.ZIP                an archive cut short: not entered
//   D:\<B>&"Q'\X.COM                   infected
//   E:\OLD\GAME.COM                    infected
inline void MakeCollection(const TempTree& tree) {
  auto infected = [](std::uint32_t seed) { return InfectedCopy(ProgramBytes(4000 + seed, seed)); };
  tree.File("d/COMMAND.COM", ProgramBytes(5000, 1));
  tree.File("d/GAMES/SOKOBAN.COM", infected(2));
  tree.File("d/GAMES/TETRIS.COM", infected(3));
  tree.File("d/GAMES/CHESS.COM", ProgramBytes(3000, 4));
  tree.File("d/UTILS/MORE.COM", infected(5));
  ZipMember squeezed;
  squeezed.name = "SQUEEZE.COM";
  squeezed.data = ProgramBytes(2500, 6);
  squeezed.method = 98;
  squeezed.packed = ProgramBytes(900, 7);
  tree.File("d/ARCHIVES/PACK.ZIP",
            MakeZip({{"PLAY.COM", infected(8)}, squeezed, {"OK.COM", ProgramBytes(2200, 9)}}));
  ZipLayout layout;
  std::string whole = MakeZip({{"LOST.COM", infected(10)}}, "", &layout);
  tree.File("d/ARCHIVES/CUT.ZIP", whole.substr(0, layout.central[0]));
  tree.File("d/" + MarkupName + "/X.COM", infected(11));
  tree.File("e/OLD/GAME.COM", infected(12));
}

inline std::string Quoted(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs the built klaricom-report with words in the directory cwd.
inline RunResult RunReport(const std::vector<std::string>& words, const std::string& cwd) {
  std::string command = "cd " + Quoted(cwd) + " && " + Quoted(KLARICOM_REPORT_BINARY);
  for (const std::string& word : words) {
    command += ' ';
    command += Quoted(word);
  }
  std::string out = cwd + "/.report-out", err = cwd + "/.report-err";
  command += " >" + Quoted(out) + " 2>" + Quoted(err);
  int status = std::system(command.c_str());
  RunResult result;
  result.out = ReadBytes(out);
  result.err = ReadBytes(err);
  std::remove(out.c_str());
  std::remove(err.c_str());
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace testing_support
