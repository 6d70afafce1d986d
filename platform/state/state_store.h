// The state kept between runs (--state): for each host file examined, its
// identity and what its examination found, in one SQLite database.
//
// The database is one file in WAL mode: every batch of records is one
// transaction, so that a run killed at any point leaves the records of the
// batches it committed and nothing half-written. One run at a time holds it
// (a lock on the file, released when the process ends however it ends).
//
// Runs come in generations: a run whose generation the last run did not
// finish, with the same words and options, resumes it, and takes again what
// that generation found of each file it finished (a heal included); any
// other run starts a generation of its own and takes again only the clean
// verdicts of files unchanged since. Records of another reader version (a
// klaricom that reads files differently) are never taken again.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace state {

// What a file was, by the host's look at it, and what was found of it.
struct Identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified = 0;  // nanoseconds since the epoch
  std::int64_t changed = 0;
};
Identity IdentityOf(const struct stat& look);

struct Finding {
  std::string verdict;  // "ok", "infected", ...
  std::string action;   // "healed", "left", ... or empty
  std::string detail;   // the restored bytes, the reason, or empty
};

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens (or makes) the database at path for a run whose words and options
  // signature names. Null, with why, if it is taken by another run, is no
  // database of klaricom's, or is damaged.
  // scope names what changes which files of a container are examined.
  static std::unique_ptr<Store> Open(const std::string& path, const std::string& signature,
                                     const std::string& scope, std::string& why);

  // What may be taken again for the file whose look is identity, else false.
  // Asked by the thread that records.
  bool Take(const Identity& identity, Finding& finding) const;
  // Whether what an earlier run recorded may be taken again for it: any
  // thread may ask, as what was read at the start never changes.
  bool TakenFromBefore(const Identity& identity) const;
  // Records what was found of the file whose look, after any remedy, is
  // identity. False, with why, if the database could not be written.
  bool Record(const Identity& identity, const Finding& finding, std::string& why);
  // Commits what is recorded; with finished, the generation is done and the
  // next run starts one of its own. False, with why, on a failure.
  bool Commit(bool finished, std::string& why);
  // Whether a container whose look is identity was recorded clean, in a run
  // of this scope, as it is now. Any thread may ask.
  bool KnowsContainer(const Identity& identity) const;
  // What the walk saw in that container, as RecordContainer was given it;
  // false where it is not known or cannot be read. Asked by the thread that
  // records.
  bool TakeContainer(const Identity& identity, std::string& seen);
  // Records a container found clean, whose look before it was read is
  // identity. False, with why, if the database could not be written.
  bool RecordContainer(const Identity& identity, const std::string& seen, std::string& why);
  // A file quarantined: its directory's entry before, and its new name.
  struct Quarantined {
    std::uint64_t device, inode;  // of the file renamed
    std::string shown, name, newName;
  };
  // The files that the generation this run resumes quarantined in
  // directory (a DOS path), or null.
  const std::vector<Quarantined>* QuarantinedIn(const std::string& directory) const;
  // Records where a file quarantined lay, renamed the one whose look is now
  // renamed; committed with the record of what was found of it, which follows.
  bool RecordQuarantine(const Identity& renamed, const std::string& directory,
                        const Quarantined& place, std::string& why);
  // A heal about to be made: the file's size once healed, and the bytes it
  // puts back ("e9 12 34").
  struct Healing {
    std::int64_t healedSize;
    std::string restored;
  };
  // Records, committed before it returns, the heal about to be made of the
  // file whose look is identity, so that a run that resumes this one after a
  // kill in its midst can tell the heal made.
  bool RecordHealing(const Identity& identity, const Healing& healing, std::string& why);
  // The heal that the generation this run resumes was about to make of the
  // file of identity's device and inode, or null.
  const Healing* HealingOf(const Identity& identity) const;
  // Whether a host file whose look is identity was found, as it is now, to
  // hold no archive or image. Any thread may ask.
  bool KnownPlain(const Identity& identity) const;
  // Records that the host file whose look is identity holds none.
  bool RecordPlain(const Identity& identity, std::string& why);
  // This run resumes a generation that an earlier run did not finish.
  bool Resuming() const { return resuming_; }

 private:
  struct Row {
    std::int64_t size, modified, changed, generation;
    std::uint8_t verdict, action;
    std::string detail;
  };
  struct Key {
    std::uint64_t device, inode;
    bool operator==(const Key& other) const {
      return device == other.device && inode == other.inode;
    }
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const {
      return std::hash<std::uint64_t>()(key.device * 0x9E3779B97F4A7C15ull ^ key.inode);
    }
  };

  Store() = default;
  bool Load(std::string& why);
  // Calls each with every row of the query sql, its one parameter bound to
  // boundText or, where that is null, to boundNumber unless it is negative.
  // False, with why, if the table what names could not be read.
  template <typename Each>
  bool ForEachRow(const char* sql, const char* what, const std::string* boundText,
                  std::int64_t boundNumber, std::string& why, Each each);
  // The one number a query gives, or 0.
  std::size_t Count(const char* sql);
  bool Begin(std::string& why);

  // A plain file, by a key of its device and inode and a stamp of the rest.
  struct Plain {
    std::uint64_t key, stamp;
    bool operator<(const Plain& other) const {
      return key != other.key ? key < other.key : stamp < other.stamp;
    }
  };
  static Plain PlainOf(const Identity& identity);
  struct ContainerRow {
    std::int64_t size, modified, changed;
  };
  bool Commits(bool remedied, std::string& why);

  struct Database;
  std::unique_ptr<Database> db_;
  int lock_ = -1;
  std::int64_t generation_ = 0;
  bool resuming_ = false;
  bool inTransaction_ = false;
  unsigned pending_ = 0;  // records since the last commit
  std::int64_t lastCommit_ = 0;
  // What was read at the start, then what this run recorded.
  std::unordered_map<Key, Row, KeyHash> rows_;
  std::unordered_map<Key, Row, KeyHash> recorded_;
  // The containers recorded clean in this scope, as read at the start.
  std::unordered_map<Key, ContainerRow, KeyHash> containers_;
  std::string scope_;
  std::unordered_map<std::string, std::vector<Quarantined>> quarantined_;
  std::unordered_map<Key, Healing, KeyHash> healings_;
  std::vector<Plain> plain_;  // sorted, as read at the start
  std::vector<Plain> clean_;  // the files found clean, as plain_
  bool KnownClean(const Identity& identity) const;
  bool Takes(const Row& row, const Identity& identity) const;
};

}  // namespace state
