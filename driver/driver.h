// The command driver: the command line, the banner, the usage text and the
// summary; the run state and the log have headers of their own.
#pragma once

#include <cstdint>
#include <string>

#include "driver/state/log.h"
#include "driver/state/run_state.h"
#include "platform/dos.h"

unsigned char FoldCase(unsigned char character);
std::uint32_t ProcessSwitch(const char* word);
void Title();
void Help();
void Epilog(std::uint32_t fileTotal);

// The whole run, host options included; returns the exit status.
int RunKlaricom(int wordCount, char** words);
