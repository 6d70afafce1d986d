// The walk through a drive's directory tree.
#pragma once

#include <cstdint>

#include "platform/dos.h"

// The search that finds a directory's COM files.
inline constexpr char ComPattern[] = "*.COM";
inline constexpr std::uint8_t ComMask = AttrReadOnly | AttrHidden | AttrSystem | AttrArchive;

// Each returns the number of COM files examined.
std::uint32_t FindDrive();        // the default drive, from its root
std::uint32_t FindDirectories();  // the current directory and all below it
std::uint32_t FindComFiles();     // the COM files of the current directory
