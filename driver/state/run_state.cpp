// The run state, shared by the driver and the virus handling.
#include "driver/state/run_state.h"

std::uint16_t Heal = 1;
std::uint32_t TotalViruses = 0;
std::uint32_t TotalHealed = 0;
std::uint32_t TotalQuarantined = 0;
std::uint32_t TotalProblems = 0;
std::uint32_t TotalNotExamined = 0;
bool ReportOnly = false;
bool Backups = false;
bool InfectedOnly = false;
bool Filtering = false;
std::uint32_t TotalExcluded = 0;
std::uint32_t TotalExcludedDirectories = 0;
FileOutcome Outcome;
