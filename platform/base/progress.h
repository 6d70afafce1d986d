// The progress line on standard error, as the walk moves on.
#pragma once

#include <string>

namespace host {

// Where the walk is, as the line shows it; false if that is not known.
using CurrentPlace = bool (*)(std::string& path);
// The services say where the walk is, through place.
void ShowPlaceBy(CurrentPlace place);

// The walk entered a directory; container: one that is an archive or image.
void NoteEntered(bool container);
// Takes the progress line off standard error, before another line goes there.
void EraseProgress();

}  // namespace host
