// The 1701 virus: where it lies in an infected file, the check, and the two
// remedies.
#pragma once

#include <cstdint>
#include <string>

#include "platform/dos.h"

// An infected file of length L carries the virus body in its last 1701 bytes.
inline constexpr std::uint32_t VirusLength = 1701;
// The signature lies 1674 bytes before the end.
inline constexpr std::int32_t SignatureFromEnd = 1674;
inline constexpr char Signature[] = "141$FLu";
// The 28-byte block with the encrypted original first bytes lies 1666 bytes
// before the end; those bytes are at its offsets 11 to 13.
inline constexpr std::int32_t ImageFromEnd = 1666;
inline constexpr unsigned ImageLength = 28;

// The block read from the file, decrypted in its first 15 bytes.
extern unsigned char Image[ImageLength];

// Prints the rest of the line of a COM file whose name the walk printed.
void CheckComForVirus(const FindRecord& record);
// Prints the rest of that line from what an earlier run found of the file,
// where it is what the file is as it stands (a clean file, or one that the
// run being resumed healed or left); false, printing nothing, otherwise.
bool ReportRemembered(const std::string& verdict, const std::string& action,
                      const std::string& detail);
void HealComFile(const char* name, std::uint16_t sizeWord);
void QuarantineVirus(const char* name);
// Returns 0 once Image holds the decrypted block, or -1.
int GetOrgBytes(int file, std::uint16_t sizeWord);
// The file's length, with its position kept; -1 if it cannot be read.
std::int64_t filelength(int file);
