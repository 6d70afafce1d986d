// Containers in the state file: what the walk saw in a container whose
// files were all found clean, and the directories that show it again.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/drive/drive.h"

namespace host {

struct SeenEntry {
  Entry entry;              // as its directory's searches returned it, no identity
  bool clean = false;       // a file examined and found clean
  std::int32_t child = -1;  // the directory it leads to, where the walk entered it
};

struct SeenDirectory {
  std::string kind;  // what held its files, as the log names it
  std::vector<SeenEntry> entries;
};

// A container: its root first, each directory after the one that holds it.
struct Seen {
  std::vector<SeenDirectory> directories;
  std::string Bytes() const;
  // False, and nothing to take, where bytes are not what Bytes made.
  bool FromBytes(const std::string& bytes);
};

// The root of a container as it was seen: its searches return what they
// returned then; nothing in it can be opened.
std::unique_ptr<Directory> RememberedRoot(std::shared_ptr<const Seen> seen);
// Whether dir is a remembered directory in which shown was a file found clean.
bool RememberedClean(const Directory& dir, const std::string& shown);
bool Remembered(const Directory& dir);

// What the walk sees in the one container it is reading from a host
// directory, by the depth of each directory on its drive's path.
class SeenRecorder {
 public:
  bool Active() const { return active_; }
  // The walk entered root, a container, at depth.
  void Start(std::size_t depth, const Directory& root);
  // The walk entered dir (a container where container) at depth, by the
  // name shown in the directory above.
  void Entered(std::size_t depth, const std::string& shown, const Directory& dir, bool container);
  // A search of the directory at depth returned the entries of listing at order.
  void Listed(std::size_t depth, const Listing& listing, const std::vector<std::size_t>& order);
  // A file of the deepest directory was examined.
  void Found(const std::string& shown, bool clean);
  // The walk leaves the directory at depth; kept is false where what it
  // held was undone. True, with whole, when the container is left and all
  // of it was found clean.
  bool Leaving(std::size_t depth, bool kept, std::shared_ptr<const Seen>& whole);
  // Something in it went wrong: it is not recorded.
  void Spoil();
  void Stop();

 private:
  struct Pending {
    std::size_t index = 0;  // in seen_.directories
    const Directory* dir = nullptr;
    Listing listing;  // as its first search listed it
    std::vector<bool> picked;
    std::set<std::string> clean;
    std::map<std::string, std::int32_t> children;
  };
  void Open(const Directory& dir);
  bool active_ = false;
  bool spoiled_ = false;
  std::size_t rootDepth_ = 0;
  Seen seen_;
  std::vector<Pending> open_;
};

}  // namespace host
