// A CD kept in a CHD image, handed to the CD kind as the file of its data
// track's 2,048-byte sectors, as an ISO file would be.
#pragma once

#include <memory>

#include "platform/drive/drive.h"

namespace host {

// The file itself where it is no CHD image of a CD; else the user data of
// the CD's first data track, read only, or null, with the error set, where
// the image fails its checks.
std::unique_ptr<File> CdOfChd(std::unique_ptr<File> file);

}  // namespace host
