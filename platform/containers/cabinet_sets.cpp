// Cabinet sets by their headers.
#include "platform/containers/cabinet_sets.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "platform/base/names.h"

namespace host {

bool ReadCabinetLinks(File& file, Cabinet& cabinet) {
  unsigned char head[4096];
  int got = file.Read(0, head, sizeof head);
  if (got < 36 || std::memcmp(head, "MSCF", 4) != 0) return false;
  auto get16 = [&head](std::size_t at) {
    return static_cast<unsigned>(head[at] | (head[at + 1] << 8));
  };
  unsigned flags = get16(30);
  if ((flags & 0x0003) == 0) return false;  // neither a cabinet before it nor after it
  cabinet.set = get16(32);
  cabinet.number = get16(34);
  std::size_t at = 36;
  if ((flags & 0x0004) != 0) {  // room reserved in its header: its size, then the room
    if (at + 4 > static_cast<std::size_t>(got)) return false;
    at += 4 + get16(36);
  }
  // The names of the cabinets before and after it, each with its disk's.
  auto name = [&](std::string& into) {
    const void* nul =
        at < static_cast<std::size_t>(got) ? std::memchr(head + at, 0, got - at) : nullptr;
    if (nul == nullptr) return false;
    std::size_t end = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - head);
    into.assign(reinterpret_cast<const char*>(head + at), end - at);
    at = end + 1;
    return true;
  };
  std::string disk;
  cabinet.previous.clear();
  cabinet.next.clear();
  if ((flags & 0x0001) != 0 && (!name(cabinet.previous) || !name(disk))) return false;
  if ((flags & 0x0002) != 0 && (!name(cabinet.next) || !name(disk))) return false;
  for (const std::string* named : {&cabinet.previous, &cabinet.next})
    if (named->find_first_of("/\\") != std::string::npos) return false;  // not beside it
  return ((flags & 0x0001) == 0 || !cabinet.previous.empty()) &&
         ((flags & 0x0002) == 0 || !cabinet.next.empty());
}

std::vector<CabinetSet> CabinetSets(const std::vector<Cabinet>& cabinets) {
  std::map<std::string, std::size_t> byName;  // folded
  for (std::size_t k = 0; k < cabinets.size(); ++k) byName[FoldName(cabinets[k].name)] = k;
  auto find = [&byName, &cabinets](const std::string& name) {
    auto found = byName.find(FoldName(name));
    return found == byName.end() ? cabinets.size() : found->second;
  };
  std::vector<CabinetSet> sets;
  for (std::size_t k = 0; k < cabinets.size(); ++k) {
    // A set starts at a cabinet whose one before it is not there.
    const Cabinet& head = cabinets[k];
    if (!head.previous.empty() && find(head.previous) < cabinets.size()) continue;
    CabinetSet set;
    set.first = k;
    set.names.push_back(head.name);
    if (!head.previous.empty()) set.missing = "the set's cabinet " + head.previous + " is missing";
    std::size_t at = k;
    std::vector<bool> seen(cabinets.size(), false);
    seen[k] = true;
    while (!cabinets[at].next.empty()) {
      const Cabinet& was = cabinets[at];
      std::size_t next = find(was.next);
      if (next == cabinets.size()) {
        if (set.missing.empty()) set.missing = "the set's cabinet " + was.next + " is missing";
        break;
      }
      const Cabinet& is = cabinets[next];
      bool leads = is.previous.empty() || find(is.previous) == cabinets.size();
      if (seen[next] || leads) {
        // One before it named as the next, or one that leads a set of its own.
        if (set.missing.empty())
          set.missing = "the set's cabinet " + is.name + " is not the one after " + was.name +
                        " by its header, so a cabinet is missing or out of order";
        break;
      }
      seen[next] = true;
      set.others.push_back(next);
      set.names.push_back(is.name);
      if (set.missing.empty() && (is.set != was.set || is.number != was.number + 1 ||
                                  FoldName(is.previous) != FoldName(was.name)))
        set.missing = "the set's cabinet " + is.name + " is not the one after " + was.name +
                      " by its header, so a cabinet is missing or out of order";
      at = next;
    }
    sets.push_back(std::move(set));
  }
  // A set cut in two by a missing cabinet: the part after the gap, of the
  // same set by its number, goes with the part before it, so that the set
  // has one line.
  std::stable_sort(sets.begin(), sets.end(), [&cabinets](const CabinetSet& a, const CabinetSet& b) {
    return cabinets[a.first].number < cabinets[b.first].number;
  });
  std::vector<CabinetSet> joined;
  for (CabinetSet& set : sets) {
    const Cabinet& head = cabinets[set.first];
    auto before = std::find_if(joined.begin(), joined.end(), [&](const CabinetSet& earlier) {
      const Cabinet& first = cabinets[earlier.first];
      return !head.previous.empty() && first.set == head.set && first.number < head.number;
    });
    if (before == joined.end()) {
      joined.push_back(std::move(set));
      continue;
    }
    before->others.push_back(set.first);
    before->others.insert(before->others.end(), set.others.begin(), set.others.end());
    before->names.insert(before->names.end(), set.names.begin(), set.names.end());
    if (before->missing.empty()) before->missing = set.missing;
  }
  // A cabinet out of place, which no set's cabinets lead to, goes with the
  // set of its number, whose line says what is out of place.
  std::vector<bool> reached(cabinets.size(), false);
  for (const CabinetSet& set : joined) {
    reached[set.first] = true;
    for (std::size_t other : set.others) reached[other] = true;
  }
  for (std::size_t k = 0; k < cabinets.size(); ++k) {
    if (reached[k]) continue;
    for (CabinetSet& set : joined)
      if (cabinets[set.first].set == cabinets[k].set && !set.missing.empty()) {
        set.others.push_back(k);
        break;
      }
  }
  return joined;
}

}  // namespace host
