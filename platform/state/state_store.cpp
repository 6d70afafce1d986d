// The state kept between runs, in SQLite.
#include "platform/state/state_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace state {

namespace {

// "KLRC": the database is klaricom's, whatever its file is named.
constexpr int ApplicationId = 0x4B4C5243;
// The layout of the tables; a database of another layout is refused. Each
// later layout added tables: a file of an earlier one gains those it lacks.
#define STRINGIFIED_SCHEMA "5"
// The same number as the string above, which the preprocessor can paste into SQL text. Raise both
// together: TablesAfter stamps a file with the string, while Open compares the file's number with
// this constant.
constexpr int SchemaVersion = 5;
// Entry n holds the statements that layout n added, so an entry already in use stays as it is:
// files of that layout were made with it. Each entry ends with a semicolon, since TablesAfter
// joins them without a separator.
const char* const TablesOfLayout[] = {
    nullptr,
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT) WITHOUT ROWID;"
    "CREATE TABLE files(device INTEGER, inode INTEGER, size INTEGER,"
    " modified_ns INTEGER, changed_ns INTEGER, verdict TEXT, action TEXT,"
    " detail TEXT, generation INTEGER, PRIMARY KEY(device, inode)) WITHOUT ROWID;",
    // The containers found clean.
    "CREATE TABLE containers(device INTEGER, inode INTEGER, size INTEGER,"
    " modified_ns INTEGER, changed_ns INTEGER, scope TEXT, seen BLOB,"
    " PRIMARY KEY(device, inode)) WITHOUT ROWID;",
    // Where each file quarantined lay, by the identity of the file renamed.
    "CREATE TABLE quarantines(device INTEGER, inode INTEGER, directory TEXT,"
    " shown TEXT, name TEXT, new_name TEXT, generation INTEGER,"
    " PRIMARY KEY(device, inode)) WITHOUT ROWID;",
    // Each heal about to be made: what the file is to be once healed.
    "CREATE TABLE heals(device INTEGER, inode INTEGER, healed_size INTEGER, restored TEXT,"
    " generation INTEGER, PRIMARY KEY(device, inode)) WITHOUT ROWID;",
    // The host files that their contents showed to hold no archive or image.
    "CREATE TABLE plain(device INTEGER, inode INTEGER, size INTEGER, modified_ns INTEGER,"
    " changed_ns INTEGER, PRIMARY KEY(device, inode)) WITHOUT ROWID;",
};
// The null entry for layout 0 makes the array one longer than the version: 6 entries for layout 5.
// Raising the version without adding its tables does not compile.
static_assert(sizeof TablesOfLayout / sizeof TablesOfLayout[0] == SchemaVersion + 1);

// The tables that layouts after from add, and the layout set to this one's.
std::string TablesAfter(int from) {
  // For a file of layout 3 the loop adds entries 4 and 5 (heals, plain) and then sets the number
  // 5; from 0, a new file, it adds entries 1 to 5 and skips the null one. The last statement has
  // no semicolon, so a caller that appends more puts one first.
  std::string sql;
  for (int layout = from + 1; layout <= SchemaVersion; ++layout) sql += TablesOfLayout[layout];
  sql += "PRAGMA user_version=" STRINGIFIED_SCHEMA;
  return sql;
}

// How this klaricom reads files: a later one that finds what it did not
// (a new check) raises it, and then nothing recorded before is taken again.
constexpr std::int64_t ReaderVersion = 1;
// A transaction ends after this many records or this long, whichever comes
// first, so that a run killed loses at most so much of its work; and after
// every remedy, whose file is no longer what the run found.
constexpr unsigned BatchRecords = 1024;
// 50 milliseconds.
constexpr std::int64_t BatchNanoseconds = 50000000;

// Rows in memory hold an index into these names, while the database holds the words themselves.
// The order can therefore change between builds, but the empty name has to stay first, because
// CodeOf returns 0 for a word it does not find.
const char* const Verdicts[] = {"",           "ok",      "too small", "infected",
                                "unreadable", "changed", "gone",      "damaged"};
const char* const Actions[] = {"", "healed", "quarantined", "left", "failed"};

// The array's length is deduced, so one function serves both name tables. A word that is not in
// the table, such as one written by another build, gives 0, the empty name, which Takes never
// accepts as a verdict.
template <std::size_t N>
std::uint8_t CodeOf(const char* const (&names)[N], const std::string& name) {
  for (std::size_t i = 0; i < N; ++i)
    if (name == names[i]) return static_cast<std::uint8_t>(i);
  return 0;
}

// Monotonic time, so that setting the system clock neither delays nor forces a commit. Only
// differences between two calls mean anything.
std::int64_t Now() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

// Times become one count of nanoseconds: 1 second and 500000000 nanoseconds give 1500000000. The
// change time is included because a write moves it even where the modification time is set back
// afterwards, and because an inode number may be used again for another file.
Identity IdentityOf(const struct stat& look) {
  Identity identity;
  identity.device = look.st_dev;
  identity.inode = look.st_ino;
  identity.size = look.st_size;
  identity.modified =
      static_cast<std::int64_t>(look.st_mtim.tv_sec) * 1000000000 + look.st_mtim.tv_nsec;
  identity.changed =
      static_cast<std::int64_t>(look.st_ctim.tv_sec) * 1000000000 + look.st_ctim.tv_nsec;
  return identity;
}

// Owns the connection and the statements prepared on it. All pointers start null and Open fills
// them step by step; since SQLite accepts null in finalize and close, a store given up halfway
// through Open is destroyed by the same code as a complete one.
struct Store::Database {
  sqlite3* handle = nullptr;
  sqlite3_stmt* put = nullptr;
  sqlite3_stmt* putContainer = nullptr;
  sqlite3_stmt* getContainer = nullptr;
  sqlite3_stmt* putQuarantine = nullptr;
  sqlite3_stmt* putHealing = nullptr;
  sqlite3_stmt* putPlain = nullptr;
  // Statements go before the connection: sqlite3_close refuses with SQLITE_BUSY, and leaves the
  // connection open, while a statement on it is not finalized.
  ~Database() {
    sqlite3_finalize(putPlain);
    sqlite3_finalize(putHealing);
    sqlite3_finalize(putQuarantine);
    sqlite3_finalize(put);
    sqlite3_finalize(putContainer);
    sqlite3_finalize(getContainer);
    sqlite3_close(handle);
  }
  // The message belongs to the latest failed call on this connection, so it has to be read before
  // another call replaces it. The handle is null only where SQLite had no memory for the
  // connection itself.
  std::string Error() const { return handle ? sqlite3_errmsg(handle) : "out of memory"; }
  // Takes several statements separated by semicolons and stops at the first that fails; those
  // before it stay done unless a transaction around them is rolled back. Rows that a statement
  // returns are dropped.
  bool Run(const char* sql) {
    return sqlite3_exec(handle, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  // The one value a query gives, or fallback where it gives none.
  bool Value(const char* sql, std::string& value, const std::string& fallback) {
    // False means an SQL error and leaves value alone. A query without a row is no error and gives
    // the fallback, and a NULL in the row gives an empty string.
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(handle, sql, -1, &query, nullptr) != SQLITE_OK) return false;
    int step = sqlite3_step(query);
    if (step == SQLITE_ROW) {
      // SQLite owns this text and frees it with the statement, so it is copied into value before
      // the finalize below.
      const unsigned char* text = sqlite3_column_text(query, 0);
      value = text ? reinterpret_cast<const char*>(text) : "";
    } else {
      value = fallback;
    }
    sqlite3_finalize(query);
    return step == SQLITE_ROW || step == SQLITE_DONE;
  }
  // Replaces the key's earlier value, as key is the table's primary key. Within an open
  // transaction the change counts only once that is committed.
  bool SetMeta(const char* key, const std::string& value) {
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(handle, "INSERT OR REPLACE INTO meta(key, value) VALUES (?, ?)", -1,
                           &query, nullptr) != SQLITE_OK)
      return false;
    sqlite3_bind_text(query, 1, key, -1, SQLITE_STATIC);
    sqlite3_bind_text(query, 2, value.c_str(), -1, SQLITE_TRANSIENT);
    bool done = sqlite3_step(query) == SQLITE_DONE;
    sqlite3_finalize(query);
    return done;
  }
};

// Drops what was recorded since the last commit, unless Commit(true) already ended the last
// transaction. The state file then reads as it did at that commit.
Store::~Store() {
  if (db_ && inTransaction_) db_->Run("ROLLBACK");
  // The connection closes before the descriptor. SQLite's own locks are POSIX locks, which a
  // process loses on a file as soon as it closes any descriptor of it, and the flock has to keep
  // other runs out until the database is closed.
  db_.reset();
  if (lock_ >= 0) ::close(lock_);
}

// Goes from the cheapest refusal to the first write: lock the file, check its header, open it as a
// database, check whose it is and of what layout, and only then change it. On failure it returns
// null with why set, and the store's destructor undoes what was opened so far.
std::unique_ptr<Store> Store::Open(const std::string& path, const std::string& signature,
                                   const std::string& scope, std::string& why) {
  std::unique_ptr<Store> store(new Store());
  store->scope_ = scope;
  // This descriptor carries the flock and serves the header check; SQLite opens the file a second
  // time by its path. O_NOFOLLOW refuses a path whose last part is a symbolic link, and O_CLOEXEC
  // keeps a program started by the run from inheriting the descriptor and holding the lock on.
  store->lock_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  struct stat st {};
  if (store->lock_ < 0 || ::fstat(store->lock_, &st) != 0) {
    why = errno == EISDIR ? "it is not a regular file" : std::strerror(errno);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "it is not a regular file";
    return nullptr;
  }
  // SQLite's own locks are per connection and let another process read; a
  // run takes the whole file for itself, until it ends, however it ends.
  if (::flock(store->lock_, LOCK_EX | LOCK_NB) != 0) {
    why = errno == EWOULDBLOCK ? "another run is using it" : std::strerror(errno);
    return nullptr;
  }
  // An empty file, just made by O_CREAT or empty before, is taken as new and gets its tables
  // below.
  bool fresh = st.st_size == 0;
  if (!fresh) {
    char header[16] = {};
    // The literal has 15 characters and its closing NUL, the 16 bytes that every SQLite 3 file
    // begins with. A file shorter than that fails the read, and any other file is refused before
    // SQLite touches it.
    if (::pread(store->lock_, header, sizeof header, 0) != sizeof header ||
        std::memcmp(header, "SQLite format 3", 16) != 0) {
      why = "it is not a state file of klaricom (no SQLite database)";
      return nullptr;
    }
  }
  store->db_ = std::make_unique<Database>();
  Database& db = *store->db_;
  // Without SQLITE_OPEN_CREATE, since the file already exists at this point. SQLITE_OPEN_NOMUTEX
  // means that SQLite does not serialize calls on this connection: the methods that use it must
  // not run in two threads at once.
  if (sqlite3_open_v2(path.c_str(), &db.handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    why = "it cannot be opened as a database: " + db.Error();
    return nullptr;
  }
  // Someone reading the database meanwhile (sqlite3 FILE, to see how far a
  // run has come) holds it for a moment: the run waits for them.
  sqlite3_busy_timeout(db.handle, 10000);
  // Adds the connection's latest error, so it is called right after the step that failed. Its null
  // result converts to the empty pointer that Open returns.
  auto damaged = [&](const char* what) {
    why = std::string("it is damaged (") + what + ": " + db.Error() + ")";
    return nullptr;
  };
  std::string application, schema;
  if (!db.Value("PRAGMA application_id", application, "0") ||
      !db.Value("PRAGMA user_version", schema, "0"))
    return damaged("its header");
  if (fresh) {
    std::string mode;
    if (!db.Value("PRAGMA journal_mode=WAL", mode, "") || mode != "wal" ||
        !db.Run(("PRAGMA application_id=" + std::to_string(ApplicationId)).c_str()) ||
        !db.Run(TablesAfter(0).c_str())) {
      why = "it cannot be made: " + db.Error();
      return nullptr;
    }
  } else if (application != std::to_string(ApplicationId)) {
    // Decided before the layout is looked at, because another program's user_version follows its
    // own numbering and its tables must not be added to.
    why = "it is an SQLite database of another program, not a state file of klaricom";
    return nullptr;
  } else if (int layout = std::atoi(schema.c_str());
             layout >= 1 && layout < SchemaVersion && schema == std::to_string(layout)) {
    std::string mode;
    // The new tables and the new layout number are committed together, so a run killed here leaves
    // a file of the old layout, which the next run upgrades again. A file of layout 2 gains
    // quarantines, heals and plain this way.
    std::string change = "BEGIN IMMEDIATE;";
    change += TablesAfter(layout);
    change += ";COMMIT";
    if (!db.Value("PRAGMA journal_mode=WAL", mode, "") || mode != "wal" || !db.Run(change.c_str()))
      return damaged("its tables");
  } else if (schema != std::to_string(SchemaVersion)) {
    // Reached by a layout above this one's, and by 0 or a negative number in a file that is not
    // empty.
    why = "it was made by a klaricom whose state files this one does not read";
    return nullptr;
  } else {
    std::string mode;
    if (!db.Value("PRAGMA journal_mode=WAL", mode, "") || mode != "wal")
      return damaged("its journal");
  }
  // Committed transactions survive the process, killed or not; only the
  // host's own crash may lose the last of them, never the database.
  db.Run("PRAGMA synchronous=NORMAL");
  // The fallbacks describe a file that no run has used: generation 0 and finished, so nothing is
  // resumed and the first run becomes generation 1.
  std::string generation, finished, reader, previous;
  if (!db.Value("SELECT value FROM meta WHERE key='generation'", generation, "0") ||
      !db.Value("SELECT value FROM meta WHERE key='finished'", finished, "1") ||
      !db.Value("SELECT value FROM meta WHERE key='reader'", reader, "") ||
      !db.Value("SELECT value FROM meta WHERE key='signature'", previous, ""))
    return damaged("its run");
  std::int64_t last = std::atoll(generation.c_str());
  bool sameReader = reader == std::to_string(ReaderVersion);
  // Resuming needs an earlier run that never committed its finished mark, the same words and
  // options, and the same reader. With generation 4 unfinished and all of that equal, this run
  // goes on as 4; if one of them differs it becomes 5, and Takes no longer accepts the remedies
  // recorded under 4.
  store->resuming_ = last > 0 && finished == "0" && previous == signature && sameReader;
  store->generation_ = store->resuming_ ? last : last + 1;
  // The deletions and the new run's marks below share one transaction, committed at the end of
  // Open. If anything fails before that, the earlier run's records are still there and can still
  // be resumed.
  if (!store->Begin(why)) return nullptr;
  if (!sameReader && !db.Run("DELETE FROM files; DELETE FROM containers; DELETE FROM plain"))
    return damaged("its files");
  // Where files were quarantined matters only to the run that resumes.
  if (!store->resuming_ && !db.Run("DELETE FROM quarantines; DELETE FROM heals"))
    return damaged("its quarantines");
  // The mark is cleared as the run begins, and only Commit(true) sets it again, so a run that is
  // killed needs no code of its own to be seen as unfinished.
  if (!db.SetMeta("generation", std::to_string(store->generation_)) ||
      !db.SetMeta("finished", "0") || !db.SetMeta("reader", std::to_string(ReaderVersion)) ||
      !db.SetMeta("signature", signature))
    return damaged("its run");
  // After the deletions, so that no dropped row reaches memory, and after generation_, resuming_
  // and scope_ are set, which choose the rows to load.
  if (!store->Load(why)) return nullptr;
  // These inserts name no columns: the values go by position, in the order of TablesOfLayout, and
  // the numbers bound in the Record methods follow it too. A changed column order has to be
  // carried through all three.
  if (sqlite3_prepare_v2(db.handle,
                         "INSERT OR REPLACE INTO files VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", -1,
                         &db.put, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db.handle,
                         "INSERT OR REPLACE INTO containers VALUES (?, ?, ?, ?, ?, ?, ?)", -1,
                         &db.putContainer, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db.handle,
                         "SELECT size, modified_ns, changed_ns, scope, seen FROM containers"
                         " WHERE device = ? AND inode = ?",
                         -1, &db.getContainer, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db.handle,
                         "INSERT OR REPLACE INTO quarantines VALUES (?, ?, ?, ?, ?, ?, ?)", -1,
                         &db.putQuarantine, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db.handle, "INSERT OR REPLACE INTO heals VALUES (?, ?, ?, ?, ?)", -1,
                         &db.putHealing, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db.handle, "INSERT OR REPLACE INTO plain VALUES (?, ?, ?, ?, ?)", -1,
                         &db.putPlain, nullptr) != SQLITE_OK)
    return damaged("its files");
  // Makes the start of the run lasting and opens the transaction that the first records go into.
  if (!store->Commit(false, why)) return nullptr;
  return store;
}

bool Store::Begin(std::string& why) {
  // IMMEDIATE takes the write lock now, after waiting up to the busy timeout, so a locked database
  // shows here and not at some later insert.
  if (!db_->Run("BEGIN IMMEDIATE")) {
    why = "it cannot be written: " + db_->Error();
    return false;
  }
  inTransaction_ = true;
  // The batch is counted and timed from the start of its transaction.
  pending_ = 0;
  lastCommit_ = Now();
  return true;
}

namespace {

// The columns of one row of a query.
struct Columns {
  // Not owned. The row can be read only inside the callback, as the next step replaces it.
  sqlite3_stmt* query;
  std::int64_t Number(int column) const { return sqlite3_column_int64(query, column); }
  // SQLite integers are signed, so a device or inode of 2^63 or more is stored as a negative
  // number; the cast gives back the same 64 bits.
  std::uint64_t Unsigned(int column) const {
    return static_cast<std::uint64_t>(sqlite3_column_int64(query, column));
  }
  std::string Text(int column) const {
    const unsigned char* value = sqlite3_column_text(query, column);
    return std::string(value ? reinterpret_cast<const char*>(value) : "");
  }
};

}  // namespace

// Binds at most one parameter: the text if there is one, otherwise the number unless it is
// negative. Generations start at 1, which leaves -1 free to mean none. Rows already handed to each
// stay where it put them if a later step fails, so after a false result the loaded data is
// incomplete and Open discards the store.
template <typename Each>
bool Store::ForEachRow(const char* sql, const char* what, const std::string* boundText,
                       std::int64_t boundNumber, std::string& why, Each each) {
  sqlite3_stmt* query = nullptr;
  if (sqlite3_prepare_v2(db_->handle, sql, -1, &query, nullptr) != SQLITE_OK) {
    why = std::string("it is damaged (its ") + what + ": " + db_->Error() + ")";
    return false;
  }
  if (boundText != nullptr) {
    // SQLITE_STATIC makes no copy, so the string has to live until the finalize below.
    sqlite3_bind_text(query, 1, boundText->c_str(), -1, SQLITE_STATIC);
  } else if (boundNumber >= 0) {
    sqlite3_bind_int64(query, 1, boundNumber);
  }
  int step;
  while ((step = sqlite3_step(query)) == SQLITE_ROW) each(Columns{query});
  sqlite3_finalize(query);
  if (step != SQLITE_DONE) {
    why = std::string("it is damaged (its ") + what + ": " + db_->Error() + ")";
    return false;
  }
  return true;
}

// Only for reserving room: an error gives 0 here and a wrong count costs no more than
// reallocation, so it is not reported.
std::size_t Store::Count(const char* sql) {
  std::string count;
  if (!db_->Value(sql, count, "0")) return 0;
  return static_cast<std::size_t>(std::max(0LL, std::atoll(count.c_str())));
}

bool Store::Load(std::string& why) {
  // The records of clean files, and of plain ones, are kept as a pair of
  // numbers each: there may be millions, held in just the room they take.
  std::size_t clean = Count("SELECT count(*) FROM files WHERE verdict = 'ok'");
  clean_.reserve(clean);
  std::size_t files = Count("SELECT count(*) FROM files");
  // With 10 files of which 7 are clean, room for 3. The comparison keeps the unsigned subtraction
  // from wrapping to a huge number if the second count failed and gave 0.
  rows_.reserve(files > clean ? files - clean : 0);
  bool loaded = ForEachRow(
      "SELECT device, inode, size, modified_ns, changed_ns, verdict, action, detail, generation"
      " FROM files",
      "files", nullptr, -1, why, [this](const Columns& row) {
        Key key{row.Unsigned(0), row.Unsigned(1)};
        Row found{row.Number(2),
                  row.Number(3),
                  row.Number(4),
                  row.Number(8),
                  CodeOf(Verdicts, row.Text(5)),
                  CodeOf(Actions, row.Text(6)),
                  row.Text(7)};
        // The table has one row for each device and inode, so a file lands either in clean_ or in
        // rows_, never in both. TakenFromBefore and Take rely on that when they try one after the
        // other.
        if (found.verdict == CodeOf(Verdicts, "ok")) {
          clean_.push_back(
              PlainOf(Identity{key.device, key.inode, found.size, found.modified, found.changed}));
        } else {
          rows_[key] = std::move(found);
        }
      });
  plain_.reserve(Count("SELECT count(*) FROM plain"));
  loaded =
      loaded &&
      ForEachRow("SELECT device, inode, size, modified_ns, changed_ns FROM plain", "plain files",
                 nullptr, -1, why, [this](const Columns& row) {
                   plain_.push_back(PlainOf(Identity{row.Unsigned(0), row.Unsigned(1),
                                                     row.Number(2), row.Number(3), row.Number(4)}));
                 });
  // The searches by lower_bound need sorted vectors, and the table's order is not quite that of
  // the keys. Device 1 with inode 2^40+5 comes before device 2 with inode 3, yet its key is 2^41+5
  // against 2^41+3.
  for (std::vector<Plain>* pairs : {&clean_, &plain_})
    if (!std::is_sorted(pairs->begin(), pairs->end())) std::sort(pairs->begin(), pairs->end());
  // What the generation resumed quarantined, by the directories, and the
  // heals it was about to make.
  if (resuming_) {
    // The chain of && stops at the first query that fails, so why keeps that query's message.
    loaded = loaded &&
             ForEachRow(
                 "SELECT device, inode, directory, shown, name, new_name FROM quarantines"
                 " WHERE generation = ?",
                 "quarantines", nullptr, generation_, why,
                 [this](const Columns& row) {
                   quarantined_[row.Text(2)].push_back(Quarantined{
                       row.Unsigned(0), row.Unsigned(1), row.Text(3), row.Text(4), row.Text(5)});
                 }) &&
             ForEachRow(
                 "SELECT device, inode, healed_size, restored FROM heals"
                 " WHERE generation = ?",
                 "heals", nullptr, generation_, why, [this](const Columns& row) {
                   healings_[Key{row.Unsigned(0), row.Unsigned(1)}] =
                       Healing{row.Number(2), row.Text(3)};
                 });
  }
  // The containers' identities alone: what was seen in one is read when the
  // walk comes to it.
  return loaded && ForEachRow(
                       "SELECT device, inode, size, modified_ns, changed_ns FROM containers"
                       " WHERE scope = ?",
                       "containers", &scope_, -1, why, [this](const Columns& row) {
                         // A container recorded under another scope is not loaded, and so counts
                         // as unknown to this run.
                         containers_[Key{row.Unsigned(0), row.Unsigned(1)}] =
                             ContainerRow{row.Number(2), row.Number(3), row.Number(4)};
                       });
}

// Null where the resumed run quarantined nothing in that directory, and for any directory if this
// run resumes none. RecordQuarantine writes to the database alone, so what this process
// quarantines itself does not appear here.
const std::vector<Store::Quarantined>* Store::QuarantinedIn(const std::string& directory) const {
  auto found = quarantined_.find(directory);
  return found == quarantined_.end() ? nullptr : &found->second;
}

// Keyed by the file's device and inode, which a rename keeps. The row stays in the open
// transaction without counting towards the batch; the next commit writes it, such as the one
// Record makes for a quarantined finding.
bool Store::RecordQuarantine(const Identity& renamed, const std::string& directory,
                             const Quarantined& place, std::string& why) {
  sqlite3_stmt* put = db_->putQuarantine;
  sqlite3_reset(put);
  sqlite3_bind_int64(put, 1, static_cast<sqlite3_int64>(renamed.device));
  sqlite3_bind_int64(put, 2, static_cast<sqlite3_int64>(renamed.inode));
  sqlite3_bind_text(put, 3, directory.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(put, 4, place.shown.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(put, 5, place.name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(put, 6, place.newName.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(put, 7, generation_);
  if (sqlite3_step(put) != SQLITE_DONE) {
    why = "it could not be written: " + db_->Error();
    return false;
  }
  return true;
}

bool Store::RecordHealing(const Identity& identity, const Healing& healing, std::string& why) {
  sqlite3_stmt* put = db_->putHealing;
  sqlite3_reset(put);
  sqlite3_bind_int64(put, 1, static_cast<sqlite3_int64>(identity.device));
  sqlite3_bind_int64(put, 2, static_cast<sqlite3_int64>(identity.inode));
  sqlite3_bind_int64(put, 3, healing.healedSize);
  sqlite3_bind_text(put, 4, healing.restored.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(put, 5, generation_);
  if (sqlite3_step(put) != SQLITE_DONE) {
    why = "it could not be written: " + db_->Error();
    return false;
  }
  // Committed at once, outside the batch: the file is changed next, and a run killed during that
  // change must find this row when it resumes.
  return Commit(false, why);
}

// Looked up by device and inode alone, because a heal changes the size and times that the other
// lookups compare. Null unless this run resumes one that recorded a heal for the file.
const Store::Healing* Store::HealingOf(const Identity& identity) const {
  auto found = healings_.find(Key{identity.device, identity.inode});
  return found == healings_.end() ? nullptr : &found->second;
}

Store::Plain Store::PlainOf(const Identity& identity) {
  // Two numbers stand for the five of an identity: files whose identities
  // differ and yet give the same pair are as good as none.
  auto mix = [](std::uint64_t value) {
    // Each step can be undone (a shift combined by xor, a multiplication by an odd number), so two
    // different values never mix to the same one.
    value ^= value >> 33;
    value *= 0xFF51AFD7ED558CCDull;
    value ^= value >> 33;
    value *= 0xC4CEB9FE1A85EC53ull;
    return value ^ (value >> 33);
  };
  // The key keeps the order of the table's own (device, inode), so that
  // what is read in that order needs no sorting.
  std::uint64_t key = (identity.device << 40) + identity.inode;
  // Mixing between the fields makes their places count: a plain xor of the three would give the
  // same stamp if, say, the two times were exchanged.
  std::uint64_t stamp = mix(static_cast<std::uint64_t>(identity.size) ^
                            mix(static_cast<std::uint64_t>(identity.modified) ^
                                mix(static_cast<std::uint64_t>(identity.changed))));
  return Plain{key, stamp};
}

// Searches what Load read; a file recorded as plain during this run is not found here.
bool Store::KnownPlain(const Identity& identity) const {
  Plain plain = PlainOf(identity);
  auto found = std::lower_bound(plain_.begin(), plain_.end(), plain);
  return found != plain_.end() && found->key == plain.key && found->stamp == plain.stamp;
}

bool Store::RecordPlain(const Identity& identity, std::string& why) {
  // Already in the table with the same identity: nothing is written and the batch does not grow.
  if (KnownPlain(identity)) return true;
  sqlite3_stmt* put = db_->putPlain;
  sqlite3_reset(put);
  sqlite3_bind_int64(put, 1, static_cast<sqlite3_int64>(identity.device));
  sqlite3_bind_int64(put, 2, static_cast<sqlite3_int64>(identity.inode));
  sqlite3_bind_int64(put, 3, identity.size);
  sqlite3_bind_int64(put, 4, identity.modified);
  sqlite3_bind_int64(put, 5, identity.changed);
  if (sqlite3_step(put) != SQLITE_DONE) {
    why = "it could not be written: " + db_->Error();
    return false;
  }
  return Commits(false, why);
}

// A container whose size or times changed since it was recorded counts as unknown, and its
// contents have to be walked again.
bool Store::KnowsContainer(const Identity& identity) const {
  auto found = containers_.find(Key{identity.device, identity.inode});
  return found != containers_.end() && found->second.size == identity.size &&
         found->second.modified == identity.modified && found->second.changed == identity.changed;
}

bool Store::TakeContainer(const Identity& identity, std::string& seen) {
  // The identities in memory spare a query for containers that are not known.
  if (!KnowsContainer(identity)) return false;
  sqlite3_stmt* get = db_->getContainer;
  sqlite3_reset(get);
  sqlite3_bind_int64(get, 1, static_cast<sqlite3_int64>(identity.device));
  sqlite3_bind_int64(get, 2, static_cast<sqlite3_int64>(identity.inode));
  if (sqlite3_step(get) != SQLITE_ROW) return false;
  // Checked again against the row itself, which this run may have written.
  const unsigned char* scope = sqlite3_column_text(get, 3);
  bool same = sqlite3_column_int64(get, 0) == identity.size &&
              sqlite3_column_int64(get, 1) == identity.modified &&
              sqlite3_column_int64(get, 2) == identity.changed && scope != nullptr &&
              scope_ == reinterpret_cast<const char*>(scope);
  if (same) {
    const void* bytes = sqlite3_column_blob(get, 4);
    // Copied by length, as the bytes may include NULs; for an empty blob SQLite returns a null
    // pointer, hence the empty string. If the row does not match, seen is left as it was.
    seen.assign(bytes ? static_cast<const char*>(bytes) : "",
                static_cast<std::size_t>(sqlite3_column_bytes(get, 4)));
  }
  // Ends the read and invalidates the pointers taken from the row, so it comes after the copy.
  sqlite3_reset(get);
  return same;
}

// The table's key does not include the scope, so this replaces what a run of another scope
// recorded for the same container.
bool Store::RecordContainer(const Identity& identity, const std::string& seen, std::string& why) {
  sqlite3_stmt* put = db_->putContainer;
  sqlite3_reset(put);
  sqlite3_bind_int64(put, 1, static_cast<sqlite3_int64>(identity.device));
  sqlite3_bind_int64(put, 2, static_cast<sqlite3_int64>(identity.inode));
  sqlite3_bind_int64(put, 3, identity.size);
  sqlite3_bind_int64(put, 4, identity.modified);
  sqlite3_bind_int64(put, 5, identity.changed);
  // Not copied: scope_ is set once in Open and outlives the statement, which the destructor of
  // Store finalizes before the members go.
  sqlite3_bind_text(put, 6, scope_.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_blob(put, 7, seen.data(), static_cast<int>(seen.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(put) != SQLITE_DONE) {
    why = "it could not be written: " + db_->Error();
    return false;
  }
  return Commits(false, why);
}

// Commits where the batch is full or old enough, or after a remedy.
bool Store::Commits(bool remedied, std::string& why) {
  // The age is looked at only when a record arrives; no timer runs. With a record every 10 ms the
  // fifth or so commits, while a fast run reaches 1024 first.
  if (++pending_ >= BatchRecords || remedied || Now() - lastCommit_ >= BatchNanoseconds)
    return Commit(false, why);
  return true;
}

bool Store::Takes(const Row& row, const Identity& identity) const {
  // All three have to match before the verdict matters, since a changed file says nothing of its
  // earlier contents.
  if (row.size != identity.size || row.modified != identity.modified ||
      row.changed != identity.changed)
    return false;
  // A clean file unchanged is clean in any run; what a remedy did is taken
  // again only by the run that resumes the one that did it.
  static const std::uint8_t ok = CodeOf(Verdicts, "ok"), infected = CodeOf(Verdicts, "infected"),
                            healed = CodeOf(Actions, "healed"), left = CodeOf(Actions, "left"),
                            quarantined = CodeOf(Actions, "quarantined");
  // In a resumed generation 7, an unchanged file recorded as infected and healed under 7 is taken,
  // but not one recorded under 6. Rows with "failed", or "left" for a reason other than "report
  // only", are not taken, so those files are examined again.
  return row.verdict == ok ||
         (resuming_ && row.generation == generation_ && row.verdict == infected &&
          (row.action == healed || row.action == quarantined ||
           (row.action == left && row.detail == "report only")));
}

bool Store::KnownClean(const Identity& identity) const {
  Plain clean = PlainOf(identity);
  auto found = std::lower_bound(clean_.begin(), clean_.end(), clean);
  return found != clean_.end() && found->key == clean.key && found->stamp == clean.stamp;
}

// Asks only about records from before this run: unlike Take it does not look in recorded_, the one
// map that Record changes.
bool Store::TakenFromBefore(const Identity& identity) const {
  auto found = rows_.find(Key{identity.device, identity.inode});
  return found != rows_.end() ? Takes(found->second, identity) : KnownClean(identity);
}

bool Store::Take(const Identity& identity, Finding& finding) const {
  // The newest record decides: recorded_ from this run, then rows_, then the clean pairs. If the
  // row found there is not accepted, older ones are not tried, and finding stays unchanged.
  Key key{identity.device, identity.inode};
  auto found = recorded_.find(key);
  if (found == recorded_.end()) {
    found = rows_.find(key);
    if (found == rows_.end()) {
      if (!KnownClean(identity)) return false;
      finding = Finding{"ok", "", ""};
      return true;
    }
  }
  const Row& row = found->second;
  if (!Takes(row, identity)) return false;
  finding.verdict = Verdicts[row.verdict];
  finding.action = Actions[row.action];
  finding.detail = row.detail;
  return true;
}

bool Store::Record(const Identity& identity, const Finding& finding, std::string& why) {
  Key key{identity.device, identity.inode};
  Row row{identity.size,
          identity.modified,
          identity.changed,
          generation_,
          CodeOf(Verdicts, finding.verdict),
          CodeOf(Actions, finding.action),
          finding.detail};
  const Row* before = nullptr;
  if (auto found = recorded_.find(key); found != recorded_.end()) {
    before = &found->second;
  } else if (auto loaded = rows_.find(key); loaded != rows_.end()) {
    before = &loaded->second;
  }
  // A clean file found clean again is not written again.
  bool clean = row.verdict == CodeOf(Verdicts, "ok");
  if (before != nullptr && clean && before->verdict == row.verdict && before->size == row.size &&
      before->modified == row.modified && before->changed == row.changed)
    return true;
  // Only where there is no other record: if this run found the file infected, the clean row in the
  // table has been replaced, and a later clean finding has to be written although clean_ still
  // holds the old pair.
  if (before == nullptr && clean && KnownClean(identity)) return true;
  sqlite3_stmt* put = db_->put;
  sqlite3_reset(put);
  sqlite3_bind_int64(put, 1, static_cast<sqlite3_int64>(identity.device));
  sqlite3_bind_int64(put, 2, static_cast<sqlite3_int64>(identity.inode));
  sqlite3_bind_int64(put, 3, identity.size);
  sqlite3_bind_int64(put, 4, identity.modified);
  sqlite3_bind_int64(put, 5, identity.changed);
  sqlite3_bind_text(put, 6, finding.verdict.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(put, 7, finding.action.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(put, 8, finding.detail.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(put, 9, generation_);
  if (sqlite3_step(put) != SQLITE_DONE) {
    why = "it could not be written: " + db_->Error();
    return false;
  }
  // What this run found of a file it may come to again (another link to
  // it); a clean one it would only examine again.
  if (!clean) recorded_[key] = std::move(row);
  // A remedy cannot be repeated on the changed file, so its record does not wait for the batch to
  // fill.
  return Commits(finding.action == "healed" || finding.action == "quarantined", why);
}

bool Store::Commit(bool finished, std::string& why) {
  // The mark goes into the same transaction as the last records, so a file marked finished holds
  // them all.
  if (finished && !db_->SetMeta("finished", "1")) {
    why = "it could not be written: " + db_->Error();
    return false;
  }
  // If this fails, inTransaction_ stays true and the destructor rolls back.
  if (!db_->Run("COMMIT")) {
    why = "it could not be written: " + db_->Error();
    return false;
  }
  inTransaction_ = false;
  // A finished store has no open transaction, so nothing is to be recorded after Commit(true);
  // otherwise the next batch begins here, which can fail on its own and set why.
  return finished || Begin(why);
}

}  // namespace state
