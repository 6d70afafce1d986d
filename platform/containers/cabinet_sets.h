// Cabinets that continue one another across files, as their headers name
// the cabinets before and after them: a set libarchive cannot read, told
// as one so that it has one line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/drive/drive.h"

namespace host {

// A cabinet that names another of its set, as its header says.
struct Cabinet {
  std::string name;      // as listed
  std::string previous;  // the cabinet before it, or empty
  std::string next;      // the cabinet after it, or empty
  unsigned set = 0;      // the set's number
  unsigned number = 0;   // its place in the set, from 0
};

// Reads file's cabinet header into cabinet (its name left as it was):
// false if it is no cabinet that names another.
bool ReadCabinetLinks(File& file, Cabinet& cabinet);

// A set of cabinets among those of a listing, shown under its first
// cabinet present: the others have no line of their own.
struct CabinetSet {
  std::size_t first = 0;            // of the cabinets given
  std::vector<std::size_t> others;  // the set's other cabinets among them
  std::vector<std::string> names;   // every cabinet of the set that is there, in order
  std::string missing;              // what is missing or out of place, as a line says it; or empty
};

// The sets that cabinets make, each followed from its first cabinet
// present by the names of the next.
std::vector<CabinetSet> CabinetSets(const std::vector<Cabinet>& cabinets);

}  // namespace host
