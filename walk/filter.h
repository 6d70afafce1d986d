// What --exclude, --exclude-dir and --include leave out of the walk, by the
// DOS path as the output shows it.
#pragma once

#include <string>
#include <vector>

// A glob: "*" any run of characters, "\" included; "?" one character;
// "[...]" one of a set ("[!...]" or "[^...]" one outside it; "a-z" a
// range); case ignored as DOS ignores it; "/" stands for "\". Every other
// character, "\" included, stands for itself.
bool MatchesGlob(const std::string& glob, const std::string& text);

// The globs of the run; with none given, nothing is left out.
void SetFilters(const std::vector<std::string>& excluded,
                const std::vector<std::string>& excludedDirectories,
                const std::vector<std::string>& included);
// Whether the walk examines the COM file, or enters the directory, at path
// (name is its last part). A glob with no "\" or "/" is matched against the
// name alone, any other against the whole path.
bool FileIncluded(const std::string& path, const std::string& name);
bool DirectoryIncluded(const std::string& path, const std::string& name);
