// An archive read through libarchive, each pass over it bounded.
#include "platform/archives/libarchive/libarchive_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

#include "platform/archives/libarchive/cpio_headers.h"
#include "platform/archives/libarchive/rar_volumes.h"
#include "platform/archives/libarchive/recognise.h"
#include "platform/archives/libarchive/seven_zip_coders.h"
#include "platform/archives/member_tree.h"
#include "platform/base/dos_time.h"
#include "platform/base/errors.h"

namespace host::archives {

namespace {

using Clock = std::chrono::steady_clock;

// The bytes of an archive that begins at base in those of its file.
class Shifted : public Bytes {
 public:
  Shifted(Bytes& bytes, std::uint64_t base) : bytes_(bytes), base_(base) {}
  std::uint64_t Size() const override { return bytes_.Size() - base_; }
  bool ReadAt(std::uint64_t position, void* into, std::size_t count) override {
    return position <= Size() && bytes_.ReadAt(base_ + position, into, count);
  }
  const Bytes* Of() const { return &bytes_; }

 private:
  Bytes& bytes_;
  std::uint64_t base_;
};

// The bounds of one pass. libarchive may read an archive's headers more
// than once (a 7z's end first, then its start), so it may read the archive's
// own size several times over, not more; it may take a few seconds, and
// more for each MiB it reads or unpacks, which a working reader does at many
// times that rate.
constexpr std::uint64_t ReadsOfItsSize = 8;
constexpr std::uint64_t ReadsBeyond = std::uint64_t{64} << 20;
constexpr auto Patience = std::chrono::seconds(10);
constexpr std::uint64_t SlowestBytesPerSecond = std::uint64_t{8} << 20;

constexpr std::size_t Chunk = 1 << 16;
// The members listed in one part of the listing.
constexpr std::size_t ListedPart = 4096;

const char* const TooLong = "it takes too long to read (it may be made to hold the reader)";
const char* const ReadsTooMuch = "it is read over and over (it may be made to hold the reader)";
const char* const PastLimit =
    "the archive unpacks to more than the limit for one archive (--unpack-limit)";

// One pass of libarchive over an archive's bytes, from its start.
class Pass {
 public:
  Pass(Bytes& bytes, const Kind& kind) : bytes_(bytes), a_(archive_read_new()) {
    buffer_.resize(Chunk);
    unpackedBuffer_.resize(Chunk);
    if (a_ == nullptr) return;
    kind.support(a_);
    archive_read_set_read_callback(a_, &Pass::ReadBack);
    archive_read_set_seek_callback(a_, &Pass::SeekBack);
    archive_read_set_skip_callback(a_, &Pass::SkipBack);
    archive_read_set_callback_data(a_, this);
  }
  ~Pass() {
    if (a_ != nullptr) archive_read_free(a_);
  }
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

  // Bounds reads to at most most bytes, where that is tighter.
  void ReadAtMost(std::uint64_t most) { mostRead_ = std::min(mostRead_, most); }

  bool Open() {
    if (a_ == nullptr) {
      SetError(ErrorSystem, "the archive reader could not be made");
      return false;
    }
    return archive_read_open1(a_) == ARCHIVE_OK || Failed();
  }

  // The next member's header: 1, 0 at the end, -1 with the error set.
  int Next(archive_entry*& entry) {
    int status = archive_read_next_header(a_, &entry);
    if (status == ARCHIVE_EOF) return 0;
    if (status == ARCHIVE_OK || status == ARCHIVE_WARN) return OverBound() ? -1 : 1;
    Failed();
    return -1;
  }

  // The current member's data, a piece at a time: false, with the error set,
  // where it fails or put stops it. What lies in the stream past counted,
  // the furthest that any pass of this visit unpacked, counts against budget
  // and moves it on; what an earlier pass unpacked counted then.
  bool Data(std::uint64_t& budget, std::uint64_t& counted, std::uint64_t& count, const Put& put) {
    count = 0;
    for (;;) {
      la_ssize_t got = archive_read_data(a_, unpackedBuffer_.data(), unpackedBuffer_.size());
      if (got == 0) return true;
      if (got < 0) return Failed();
      std::size_t piece = static_cast<std::size_t>(got);
      std::uint64_t end = streamAt_ + piece;
      std::uint64_t fresh = end > counted ? end - std::max(counted, streamAt_) : 0;
      if (fresh > budget) {
        SetError(ErrorDamaged, PastLimit, VerdictOverLimit);
        return false;
      }
      budget -= fresh;
      counted = std::max(counted, end);
      streamAt_ = end;
      unpacked_ += piece;
      count += piece;
      if (OverBound()) return false;
      if (put && !put(unpackedBuffer_.data(), piece)) return false;
    }
  }

  // How much of the members' data, in the archive's order, the pass unpacked.
  std::uint64_t StreamAt() const { return streamAt_; }

  // Passes over the current member's data unread: for one that cannot be
  // unpacked (an encrypted one), which the format then skips as it can.
  bool Skip() { return archive_read_data_skip(a_) == ARCHIVE_OK || Failed(); }

 private:
  static la_ssize_t ReadBack(struct archive*, void* data, const void** buffer) {
    auto* self = static_cast<Pass*>(data);
    *buffer = self->buffer_.data();
    return self->ReadSome();
  }
  static la_int64_t SeekBack(struct archive*, void* data, la_int64_t offset, int whence) {
    auto* self = static_cast<Pass*>(data);
    std::int64_t size = static_cast<std::int64_t>(self->bytes_.Size());
    std::int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? self->at_ : size;
    if (offset > size || offset < -size) return ARCHIVE_FATAL;
    std::int64_t to = base + offset;
    if (to < 0 || to > size) return ARCHIVE_FATAL;
    self->at_ = to;
    return to;
  }
  static la_int64_t SkipBack(struct archive*, void* data, la_int64_t request) {
    auto* self = static_cast<Pass*>(data);
    std::int64_t left = static_cast<std::int64_t>(self->bytes_.Size()) - self->at_;
    std::int64_t skipped = std::clamp<std::int64_t>(request, 0, left);
    self->at_ += skipped;
    return skipped;
  }

  la_ssize_t ReadSome() {
    if (OverBound()) return ARCHIVE_FATAL;
    std::uint64_t size = bytes_.Size();
    std::uint64_t at = static_cast<std::uint64_t>(at_);
    std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(Chunk, size - at));
    if (count == 0) return 0;
    if (!bytes_.ReadAt(at, buffer_.data(), count)) {
      reading_ = true;
      return ARCHIVE_FATAL;
    }
    at_ += static_cast<std::int64_t>(count);
    // The tests' seam may add to what the pass counts as read, as no real
    // archive makes libarchive read its bound's worth.
    read_ += count + static_cast<std::uint64_t>(std::max(0, Fault("archive read")));
    return static_cast<la_ssize_t>(count);
  }

  // Whether the pass went past one of its bounds; the why is kept for the
  // line, where libarchive only sees that the read failed.
  bool OverBound() {
    if (stopped_ != nullptr) return true;
    std::uint64_t size = bytes_.Size();
    if (read_ > std::min(mostRead_, size * ReadsOfItsSize + ReadsBeyond)) stopped_ = ReadsTooMuch;
    auto allowed = Patience + std::chrono::seconds((size + unpacked_) / SlowestBytesPerSecond);
    // The tests' seam may put the clock forward by the seconds it answers.
    auto now = Clock::now() + std::chrono::seconds(Fault("archive clock"));
    if (now - start_ > allowed) stopped_ = TooLong;
    if (stopped_ == nullptr) return false;
    Damaged(stopped_);
    return true;
  }

  // Sets the error for a failed call: a bound's, a read's of the file
  // itself (already set), or what libarchive says of the archive.
  bool Failed() {
    if (stopped_ != nullptr) {
      Damaged(stopped_);
      return false;
    }
    if (reading_) return false;
    const char* said = archive_error_string(a_);
    std::string why = said != nullptr && *said != 0 ? said : "it cannot be read";
    if (why.find("ncrypt") != std::string::npos || why.find("assphrase") != std::string::npos) {
      SetError(ErrorCannotRead, "it is encrypted", VerdictEncrypted);
      return false;
    }
    // A method libarchive does not unpack is no damage: it is named, as the
    // ZIP reader names one.
    for (const char* unread : {"Unknown codec ID: ", "Unsupported CAB compression : "}) {
      if (why.rfind(unread, 0) == 0 && why.size() > std::strlen(unread)) {
        SetError(ErrorCannotRead, "uses compression method " + why.substr(std::strlen(unread)) +
                                      ", which klaricom cannot read");
        return false;
      }
    }
    if (why.size() > 1 && why[0] >= 'A' && why[0] <= 'Z' && !(why[1] >= 'A' && why[1] <= 'Z'))
      why[0] = static_cast<char>(why[0] - 'A' + 'a');
    while (!why.empty() && (why.back() == '.' || why.back() == '\n')) why.pop_back();
    return Damaged(why);
  }

  Bytes& bytes_;
  struct archive* a_;
  std::vector<char> buffer_;  // what libarchive reads, held until its next read
  std::vector<char> unpackedBuffer_;
  std::int64_t at_ = 0;
  std::uint64_t read_ = 0;
  std::uint64_t mostRead_ = UINT64_MAX;
  std::uint64_t unpacked_ = 0;
  std::uint64_t streamAt_ = 0;  // the members' data unpacked, in the archive's order
  Clock::time_point start_ = Clock::now();
  const char* stopped_ = nullptr;
  bool reading_ = false;
};

// The members a pass unpacked on its way to a later one, kept for the walk,
// which asks for them in its own order. All the archives read at a time keep
// at most KeptBound bytes between them.
constexpr std::uint64_t KeptBound = std::uint64_t{64} << 20;
std::atomic<std::uint64_t> KeptEverywhere{0};

class KeptMembers {
 public:
  KeptMembers() = default;
  ~KeptMembers() { Clear(); }
  KeptMembers(const KeptMembers&) = delete;
  KeptMembers& operator=(const KeptMembers&) = delete;

  const std::string* Find(std::size_t index) const {
    auto found = kept_.find(index);
    return found == kept_.end() ? nullptr : &found->second;
  }
  // Room for a member of size bytes, if the bound has it; else null.
  std::string* Begin(std::size_t index, std::uint64_t size) {
    if (!Take(size)) return nullptr;
    std::string& into = kept_[index];
    into.clear();
    into.reserve(static_cast<std::size_t>(size));
    taken_[index] = size;
    return &into;
  }
  // Adds a piece to what Begin gave; false past the size it was begun for.
  bool Grow(std::string& into, const char* piece, std::size_t length, std::uint64_t size) {
    if (length > size - into.size()) return false;
    into.append(piece, length);
    return true;
  }
  void Drop(std::size_t index) {
    kept_.erase(index);
    auto taken = taken_.find(index);
    if (taken == taken_.end()) return;
    KeptEverywhere -= taken->second;
    taken_.erase(taken);
  }
  void Clear() {
    for (const auto& [index, size] : taken_) KeptEverywhere -= size;
    taken_.clear();
    kept_.clear();
  }

 private:
  static bool Take(std::uint64_t size) {
    std::uint64_t now = KeptEverywhere.load();
    do {
      if (size > KeptBound - std::min(now, KeptBound)) return false;
    } while (!KeptEverywhere.compare_exchange_weak(now, now + size));
    return true;
  }
  std::map<std::size_t, std::string> kept_;
  std::map<std::size_t, std::uint64_t> taken_;  // of the bound, by member
};

std::string NameOf(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  if (name == nullptr) name = archive_entry_pathname_utf8(entry);
  return name != nullptr ? name : std::string();
}

class LibarchiveArchive : public Archive {
 public:
  explicit LibarchiveArchive(const Kind& kind) : kind_(kind) {}

  bool Read(Bytes& bytes) override {
    std::uint64_t unbounded = UINT64_MAX;
    return ReadWithin(bytes, unbounded);
  }

  bool ReadWithin(Bytes& file, std::uint64_t& budget) override {
    members_.clear();
    pass_.reset();
    view_.reset();
    kept_.Clear();
    counted_ = 0;
    ends_.clear();
    if (kind_.behindProgram != nullptr) {
      base_ = marks::BehindProgram(file, kind_.first, kind_.behindProgram);
      if (base_ == 0) {
        return Damaged("no archive lies behind the program");
      }
    }
    Bytes& bytes = Viewed(file);
    if (kind_.check != nullptr && !kind_.check(bytes)) return false;
    holders_.clear();
    // The members as listed, in parts of their own, so that no part is
    // copied as the list grows while libarchive holds its own record of
    // each; and the hard links, each member's index and the name it links to.
    std::vector<std::vector<Member>> listed;
    std::size_t count = 0;
    std::vector<std::pair<std::size_t, std::string>> links;
    {
      Pass pass(bytes, kind_);
      if (!pass.Open()) return false;
      for (;;) {
        // What the stream holds before the next header is unpacked to reach
        // it, and counts.
        if (kind_.listingUnpacks && count > 0 && listed.back().back().cannotUnpack.empty() &&
            !listed.back().back().directory) {
          if (!PassOver(pass, count - 1, listed.back().back(), budget)) return false;
        }
        archive_entry* entry = nullptr;
        int next = pass.Next(entry);
        if (next < 0) return false;
        if (next == 0) break;
        Member m;
        m.name = NameOf(entry);
        if (m.name.empty()) {
          return Damaged("a member has no name");
        }
        unsigned type = archive_entry_filetype(entry);
        m.directory = type == AE_IFDIR;
        const char* hardlink = archive_entry_hardlink(entry);
        if (hardlink != nullptr && *hardlink != '\0') links.emplace_back(count, hardlink);
        if (type == AE_IFLNK || (!m.directory && type != AE_IFREG && hardlink == nullptr)) {
          // What the format's tool makes of these is no file of a drive, as on the host.
          m.cannotUnpack = "it is not a file";
          m.listed = false;
        } else if (hardlink != nullptr && archive_entry_size(entry) <= 0) {
          m.cannotUnpack = "it is a link, not a file of its own";
        } else if (archive_entry_is_encrypted(entry)) {
          m.cannotUnpack = "is encrypted";
          m.cannotUnpackVerdict = VerdictEncrypted;
        } else if (!m.directory && !archive_entry_size_is_set(entry)) {
          m.cannotUnpack = "the archive does not give its size";
        }
        if ((type == AE_IFREG || hardlink != nullptr) && archive_entry_size_is_set(entry) &&
            archive_entry_size(entry) > 0)
          m.size = static_cast<std::uint64_t>(archive_entry_size(entry));
        if ((archive_entry_mode(entry) & 0222) == 0) m.attribute = 0x01;  // read-only
        if (archive_entry_mtime_is_set(entry))
          DosStampOf(archive_entry_mtime(entry), m.date, m.time);
        if (listed.empty() || listed.back().size() == ListedPart) {
          listed.emplace_back();
          listed.back().reserve(ListedPart);
        }
        listed.back().push_back(std::move(m));
        ++count;
      }
    }
    // libarchive's records went with the pass: the members move into one
    // list of their number, each part freed as it is moved.
    members_.reserve(count);
    for (std::vector<Member>& part : listed) {
      for (Member& m : part) members_.push_back(std::move(m));
      std::vector<Member>().swap(part);
    }
    LinkData(links);
    return true;
  }

  const std::vector<Member>& Members() const override { return members_; }

  std::uint64_t UnpackCost(std::size_t index) const override {
    if (index < holders_.size()) index = holders_[index];
    if (kept_.Find(index) != nullptr) return 0;
    return index < ends_.size() && ends_[index] != 0 && ends_[index] <= counted_
               ? 0
               : members_[index].size;
  }

  // A pass is kept from one member to the next, so that members taken in
  // their order are each unpacked once; the members it passes over on the
  // way are kept, within a bound, for the walk to take later in its own
  // order, and one before the pass that was not kept starts a new pass. What
  // is unpacked counts once in the visit, however many passes unpack it.
  bool Unpack(Bytes& file, std::size_t index, std::uint64_t& budget, const Put& put) override {
    // A hard link's data are those of the member that holds them.
    if (index < holders_.size()) index = holders_[index];
    const Member& m = members_.at(index);
    Bytes& bytes = Viewed(file);
    if (!m.cannotUnpack.empty()) {
      SetError(ErrorCannotRead, m.cannotUnpack, m.cannotUnpackVerdict);
      return false;
    }
    if (const std::string* kept = kept_.Find(index)) {
      bool given = kept->empty() || put(kept->data(), kept->size());
      kept_.Drop(index);
      return given;
    }
    if (!pass_ || passBytes_ != &bytes || index < next_) {
      pass_ = std::make_unique<Pass>(bytes, kind_);
      passBytes_ = &bytes;
      next_ = 0;
      if (!pass_->Open()) return Drop();
    }
    for (;;) {
      archive_entry* entry = nullptr;
      if (pass_->Next(entry) <= 0) return Drop("the archive reads otherwise than it did");
      if (NameOf(entry) != members_[next_].name)
        return Drop("the archive reads otherwise than it did");
      std::uint64_t count = 0;
      if (next_ == index) {
        if (!pass_->Data(budget, counted_, count, put)) return Drop();
        Ended(index, *pass_);
        ++next_;
        if (count != m.size) return Drop("a member is not the size its header gives");
        return true;
      }
      bool passed =
          members_[next_].cannotUnpack.empty() ? PassOver(*pass_, next_, budget) : pass_->Skip();
      ++next_;
      if (!passed) return Drop();
    }
  }

  std::string CannotRewrite() const override { return kind_.cannotRewrite; }
  bool Rewrite(Bytes&, const Change&, File&) override { return Refuse(); }
  bool CheckRewrite(Bytes&, Bytes&, const Change&) override { return Refuse(); }

 private:
  // The archive's own bytes in those of its file: behind a self-extractor's
  // program, a view of them kept while a pass reads through it.
  Bytes& Viewed(Bytes& file) {
    if (kind_.behindProgram == nullptr) return file;
    if (!view_ || view_->Of() != &file) {
      pass_.reset();
      view_ = std::make_unique<Shifted>(file, base_);
    }
    return *view_;
  }

  bool Refuse() {
    SetError(ErrorNotAllowed, kind_.cannotRewrite);
    return false;
  }
  // Unpacks the member the pass is at, on the way to a later one: kept, if
  // it is a file of the size its header gives and the bound has room for it.
  bool PassOver(Pass& pass, std::size_t index, std::uint64_t& budget) {
    return PassOver(pass, index, members_[index], budget);
  }
  bool PassOver(Pass& pass, std::size_t index, const Member& m, std::uint64_t& budget) {
    std::string* into = m.directory || m.size == 0 ? nullptr : kept_.Begin(index, m.size);
    std::uint64_t count = 0;
    bool passed = pass.Data(budget, counted_, count, [&](const char* piece, std::size_t length) {
      if (into != nullptr && !kept_.Grow(*into, piece, length, m.size)) {
        kept_.Drop(index);
        into = nullptr;
      }
      return true;
    });
    if (into != nullptr && (!passed || count != m.size)) kept_.Drop(index);
    if (passed) Ended(index, pass);
    return passed;
  }
  // Where the member's data ended in the stream, as a pass unpacked it.
  void Ended(std::size_t index, const Pass& pass) {
    if (ends_.size() <= index) ends_.resize(std::max(members_.size(), index + 1), 0);
    ends_[index] = pass.StreamAt();
  }
  // Ends the pass after a failure; with why, the failure is the archive's.
  bool Drop(const char* why = nullptr) {
    if (why != nullptr) Damaged(why);
    pass_.reset();
    return false;
  }

  // Each hard link shows the data of its group of links, which the last
  // member named before it holds (TAR), or the link that carries them (a
  // newc cpio keeps them with the last of the group, the others empty);
  // one that names no member before it is nothing the tool can make.
  void LinkData(const std::vector<std::pair<std::size_t, std::string>>& links) {
    // A TAR or cpio extracts the last copy of a name.
    bool tarOrCpio = kind_.listingUnpacks || kind_.lastCopyWins;
    if (links.empty()) {
      if (tarOrCpio) KeepLastCopies(members_);
      return;
    }
    std::unordered_map<std::string, std::size_t> byPlace;  // the last member so far at each place
    holders_.resize(members_.size());
    auto link = links.begin();
    for (std::size_t i = 0; i < members_.size(); ++i) {
      holders_[i] = i;
      if (link != links.end() && link->first == i) {
        auto named = byPlace.find(PlaceOf((link++)->second));
        if (named == byPlace.end() || members_[named->second].directory) {
          members_[i].listed = false;
        } else if (members_[i].size > 0) {
          if (members_[named->second].size == 0) holders_[named->second] = i;
        } else {
          holders_[i] = named->second;
        }
      }
      byPlace[PlaceOf(members_[i].name)] = i;
    }
    for (std::size_t i = 0; i < members_.size(); ++i) {
      std::size_t holder = i;
      for (std::size_t steps = 0; holders_[holder] != holder && steps < members_.size(); ++steps)
        holder = holders_[holder];
      holders_[i] = holder;
      if (holder == i || !members_[i].listed) continue;
      members_[i].size = members_[holder].size;
      members_[i].cannotUnpack = members_[holder].cannotUnpack;
      members_[i].cannotUnpackVerdict = members_[holder].cannotUnpackVerdict;
    }
    if (tarOrCpio) KeepLastCopies(members_);
  }

  const Kind& kind_;
  std::vector<Member> members_;
  std::vector<std::size_t> holders_;  // the member that holds each one's data
  std::uint64_t base_ = 0;            // where the archive begins in its file
  std::unique_ptr<Shifted> view_;
  std::unique_ptr<Pass> pass_;
  const Bytes* passBytes_ = nullptr;
  std::size_t next_ = 0;  // the member the pass reads next
  KeptMembers kept_;
  std::uint64_t counted_ = 0;        // how far into the stream the visit's budget counted
  std::vector<std::uint64_t> ends_;  // where each member's data ends in it, once unpacked
};

}  // namespace

bool HoldsTar(Bytes& bytes, const Kind& kind) {
  Pass pass(bytes, kind);
  pass.ReadAtMost(std::uint64_t{1} << 20);
  archive_entry* entry = nullptr;
  return pass.Open() && pass.Next(entry) == 1;
}

std::unique_ptr<Archive> MakeLibarchiveArchive(const Kind& kind) {
  return std::make_unique<LibarchiveArchive>(kind);
}

}  // namespace host::archives
