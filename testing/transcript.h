// The fixed texts of a run, as the tests expect them (LF line ends; compare
// through Crlf).
#pragma once

#include <string>

namespace testing_support {

inline const std::string Banner =
    "KLARICOM.EXE, version 1.1, from the KLARICOM project, for Linux\n"
    "                             Report problems through the issue tracker\n"
    "                             of the KLARICOM project.\n"
    "\n"
    "Finds the `1701 virus' in all subdirectories on given drives,\n"
    "and heals or quarantines COM files infected with the virus.\n"
    "Free to use, copy and pass on, unchanged and free of charge.\n"
    "\n";

inline const std::string Usage =
    "Usage:   KLARICOM [ /switch ... [d:]] ...\n"
    "\n"
    "where you list the drives you want to find viruses on.\n"
    "Switch can be H to heal infected COM files, Q to quarantine\n"
    "them, C to only look in current directory.\n"
    "\n"
    "The default is to heal the file.\n"
    "\n"
    "Examples:\n"
    "  KLARICOM /Q /C   Quarantines viruses in current directory.\n"
    "\n"
    "  KLARICOM /Q A: /H B: C: D:\n"
    "                   Quarantines viruses in drive A, heals the\n"
    "                   ones in drive B, C, and D.\n";

inline const std::string Reboot =
    "\nNow: Please kill the power, or reboot, to purge any\n"
    "portion of the virus that may still be in memory.\n\nThanx.";

}  // namespace testing_support

namespace testing_support {

// A COM file's line starts with its name right-aligned in 20 columns.
inline std::string Field(const std::string& name) {
  return std::string(name.size() < 20 ? 20 - name.size() : 0, ' ') + name + "  ";
}

inline const std::string Ok = "is ok.\n";
inline const std::string TooSmall = "is too small to be a `1701 virus'.\n";
inline const std::string Infected = "<--- A `1701 VIRUS'.";

// The end of a healed file's line, for the three bytes given.
inline std::string Healed(const std::string& three) {
  static const char* digits = "0123456789abcdef";
  std::string line = "  Healing bytes:";
  for (unsigned char byte : three) {
    line += ' ';
    line += digits[byte >> 4];
    line += digits[byte & 15];
  }
  return line + " restored\n";
}

}  // namespace testing_support
