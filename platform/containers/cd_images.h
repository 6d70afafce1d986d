// What holds a CD, entered as its data tracks: a CHD image of a CD, a cue
// sheet with the files it names beside it, or an ISO or raw-sector image.
#pragma once

#include <memory>

#include "platform/drive/drive.h"

namespace host {

// Where file holds a CD, its root (null, with the error set, where it
// cannot be entered) and true; else false, file untouched. dir: the
// directory that holds file, whose files a cue sheet names; a sheet given
// with none names no files that can be read. alone, where given: whether
// the CD is read from file alone (a cue sheet's is not).
bool EnterCd(std::unique_ptr<File>& file, const std::shared_ptr<Directory>& dir,
             std::unique_ptr<Directory>& root, bool* alone = nullptr);

// The names of the files a cue sheet names beside itself, read through it
// alone; none where file is no sheet.
std::vector<std::string> CueSheetFiles(File& file);

}  // namespace host
