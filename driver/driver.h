// The command driver: the command line, the banner, the usage text, the
// summary, and the run state that the rest of the run raises.
#pragma once

#include <cstdint>

// Run state, alive for the whole run.
extern std::uint16_t Heal;  // 1 heals infected files, 0 quarantines them
extern std::uint32_t TotalViruses;
extern std::uint32_t TotalHealed;
extern std::uint32_t TotalQuarantined;
// Things that went wrong: a file that could not be checked, a remedy that
// failed, a directory that could not be walked. Any of them makes the exit
// status 2.
extern std::uint32_t TotalProblems;

unsigned char FoldCase(unsigned char character);
std::uint32_t ProcessSwitch(const char* word);
void Title();
void Help();
void Epilog(std::uint32_t fileTotal);

// The whole run, host options included; returns the exit status.
int RunKlaricom(int wordCount, char** words);
