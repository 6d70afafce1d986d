// The tree of an archive's members.
#include "platform/archives/member_tree.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "platform/base/errors.h"

namespace host::archives {

MemberPath PathOf(const std::string& name) {
  MemberPath path;
  path.whole = (!name.empty() && (name[0] == '/' || name[0] == '\\')) ||
               (name.size() >= 2 && name[1] == ':');
  path.directory = !name.empty() && (name.back() == '/' || name.back() == '\\');
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '/' && name[i] != '\\') continue;
    std::string_view part(name.data() + start, i - start);
    if (part == "..") path.whole = true;
    if (!part.empty() && part != ".") {
      path.parts.push_back(part);
      path.lastAt = start;
    }
    start = i + 1;
  }
  if (path.whole) {
    path.parts.assign(1, std::string_view(name));
    path.lastAt = 0;
  }
  return path;
}

std::string ShownPart(const std::string& stored) {
  MemberPath path = PathOf(stored);
  if (path.parts.empty()) return std::string();
  std::string name(path.parts.back());
  if (path.whole) std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

std::string PlaceOf(const std::string& name) {
  MemberPath path = PathOf(name);
  std::string place;
  for (std::string_view part : path.parts) {
    if (!place.empty()) place += '/';
    place += part;
  }
  return place;
}

void KeepLastCopies(std::vector<Member>& members) {
  std::unordered_map<std::string, std::size_t> last;  // member by place
  last.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].directory) continue;
    auto [found, added] = last.emplace(PlaceOf(members[i].name), i);
    if (added) continue;
    members[found->second].listed = false;
    found->second = i;
  }
}

bool BuildTree(const std::vector<Member>& members, std::vector<Node>& nodes) {
  if (members.size() > UINT32_MAX) {
    return Damaged("it has too many members");
  }
  nodes.assign(1, Node());
  std::vector<std::map<std::string_view, std::uint32_t>> dirs(1);  // node by name
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    if (!m.listed) continue;
    MemberPath path = PathOf(m.name);
    // A directory by its name's last slash, or as its format says.
    if (m.directory) path.directory = true;
    // A directory shown whole would lead out of the archive: it is no part of it.
    if (path.parts.empty() || (path.whole && path.directory)) continue;
    std::size_t node = 0;
    std::size_t levels = path.whole       ? 0
                         : path.directory ? path.parts.size()
                                          : path.parts.size() - 1;
    for (std::size_t k = 0; k < levels; ++k) {
      auto found = dirs[node].find(path.parts[k]);
      std::uint32_t child = 0;
      if (found != dirs[node].end()) {
        child = found->second;
      } else {
        child = static_cast<std::uint32_t>(nodes.size());
        nodes.emplace_back();
        nodes.back().name = std::string(path.parts[k]);
        dirs.emplace_back();
        nodes[node].items.push_back({child, true});
        dirs[node].emplace(std::string_view(path.parts[k]), child);
      }
      if (path.directory && k + 1 == levels) {
        nodes[child].time = m.time;
        nodes[child].date = m.date;
      }
      node = child;
    }
    if (!path.directory) nodes[node].items.push_back({static_cast<std::uint32_t>(i), false});
  }
  // No name twice in a directory, unless both are directories (now one).
  for (const Node& node : nodes) {
    std::vector<std::string> names;
    names.reserve(node.items.size());
    for (const Node::Item& item : node.items)
      names.push_back(item.directory ? nodes[item.index].name
                                     : ShownPart(members[item.index].name));
    std::sort(names.begin(), names.end());
    if (std::adjacent_find(names.begin(), names.end()) != names.end()) {
      return Damaged("two members have the same name");
    }
  }
  return true;
}

}  // namespace host::archives
