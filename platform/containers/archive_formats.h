// The table of archive formats: every format the archive kind opens, one
// line each in archive_formats.cpp. Part of the platform's insides; the only
// place that names every format.
#pragma once

#include <string_view>
#include <vector>

#include "platform/archives/archive_format.h"

namespace host {

// In the order they are tried: the first that recognises a file opens it.
const std::vector<const archives::Format*>& ArchiveFormats();

// Whether a format looks at files whose extension is extension (upper
// case, without the dot); it only compares.
bool LooksAt(const archives::Format& format, std::string_view extension);

}  // namespace host
