// The ZIP format behind the archive kind's interface.
#include "platform/archives/zip/zip_archive.h"

#include <cstring>
#include <memory>

#include "platform/archives/zip/zip_format.h"
#include "platform/base/errors.h"
#include "platform/base/names.h"
#include "platform/drive/drive.h"

namespace host::zip {

namespace {

// Whether the member was made on a system whose attributes are DOS's (DOS,
// OS/2, Windows NTFS, VFAT), so that its external attributes are DOS ones.
bool DosMade(const MemberRecord& m) {
  unsigned system = m.madeBy >> 8;
  return system == 0 || system == 6 || system == 10 || system == 14;
}

class ZipArchive : public archives::Archive {
 public:
  bool Read(Bytes& bytes) override {
    if (!ReadArchive(bytes, layout_)) return false;
    volumeStarts_ = bytes.VolumeStarts();
    Show();
    return true;
  }

  const std::vector<archives::Member>& Members() const override { return members_; }
  std::unique_ptr<archives::Archive> CopyReading() const override {
    return std::make_unique<ZipArchive>(*this);
  }

  bool Unpack(Bytes& bytes, std::size_t index, std::uint64_t& budget, const Put& put) override {
    return zip::Unpack(bytes, layout_.members[index], budget, put);
  }

  // Of volumes joined, a member is written anew only in the volume that
  // holds the central directory, which its rewrite changes too.
  std::string CannotRewriteMember(std::size_t index) const override {
    if (volumeStarts_.empty()) return std::string();
    auto volumeOf = [this](std::uint64_t at) {
      return std::upper_bound(volumeStarts_.begin(), volumeStarts_.end(), at) -
             volumeStarts_.begin();
    };
    const MemberRecord& m = layout_.members.at(index);
    bool one = volumeOf(layout_.base + m.local) == volumeOf(layout_.after - 1);
    return one ? std::string() : "the member lies across volumes of a set";
  }

  // A new member's contents are stored as before: deflated where it was
  // deflated, else stored.
  bool Rewrite(Bytes& old, const archives::Change& change, File& out) override {
    return zip::Rewrite(old, layout_, Ours(change), out, written_);
  }

  bool CheckRewrite(Bytes& old, Bytes& now, const archives::Change& change) override {
    if (!zip::CheckRewrite(old, layout_, now, written_, Ours(change))) return false;
    layout_ = std::move(written_);
    written_ = ArchiveRecords();
    Show();
    return true;
  }

 private:
  MemberChange Ours(const archives::Change& change) const {
    MemberChange ours;
    ours.index = change.index;
    ours.name = change.name;
    ours.contents = change.contents;
    ours.deflate = change.contents && layout_.members[change.index].method == 8;
    return ours;
  }

  // The members as the kind shows them: DOS attributes where a DOS system
  // made them, and a directory also by its attribute where it holds no
  // data, as PKZIP on DOS stored directories.
  void Show() {
    members_.clear();
    members_.reserve(layout_.members.size());
    for (const MemberRecord& m : layout_.members) {
      archives::Member shown;
      shown.name = m.name;
      bool dos = DosMade(m);
      shown.directory = dos && (m.external & AttrDirectory) != 0 && m.size == 0;
      shown.attribute = dos ? static_cast<std::uint8_t>(m.external & 0xFF) : 0;
      shown.time = m.time;
      shown.date = m.date;
      shown.size = m.size;
      shown.stored = m.method == 0;
      shown.data = m.data;
      shown.cannotUnpack = CannotUnpack(m);
      if ((m.flags & (FlagEncrypted | FlagStrongEncryption)) != 0)
        shown.cannotUnpackVerdict = VerdictEncrypted;
      members_.push_back(std::move(shown));
    }
  }

  ArchiveRecords layout_;
  std::vector<std::uint64_t> volumeStarts_;  // where the bytes read are a set's volumes
  ArchiveRecords written_;                   // the archive being written anew, until it is checked
  std::vector<archives::Member> members_;
};

// A name ending in ".EXE" holds an archive behind its program only if a
// whole one ends the file; any other name is meant as an archive by its end
// record, or by a local header at its start (an archive cut short, whose
// damage reading it then reports).
bool Recognise(Bytes& bytes, const std::string& name) {
  if (bytes.Size() < 22) return false;
  std::string folded = FoldName(name);
  if (folded.size() > 4 && folded.compare(folded.size() - 4, 4, ".EXE") == 0)
    return LooksLikeArchive(bytes, EndWindow);
  return MeantAsArchive(bytes, EndWindow);
}

std::unique_ptr<archives::Archive> Make() {
  return std::make_unique<ZipArchive>();
}

}  // namespace

}  // namespace host::zip

namespace host::archives {

namespace {

// A local header at the start, a program before one, or an end record near
// the end, behind whatever leads it.
bool Marked(const Ends& ends) {
  if (MarkAt(ends.head, 0, "PK") || StartsAsProgram(ends)) return true;
  const std::uint8_t* p = ends.tail.data();
  const std::uint8_t* end = p + ends.tail.size();
  for (; end - p >= 4; ++p) {
    p = static_cast<const std::uint8_t*>(
        std::memchr(p, 'P', static_cast<std::size_t>(end - p - 3)));
    if (p == nullptr) break;
    if (p[1] == 'K' && p[2] == 5 && p[3] == 6) return true;
  }
  return false;
}

}  // namespace

const Format& ZipFormat() {
  static const Format format{.name = "ZIP",
                             .extensions = "ZIP EXE",
                             .Recognise = zip::Recognise,
                             .Make = zip::Make,
                             .unpacksAnyMember = true,
                             .Marked = Marked,
                             .volumes = {.letter = 'Z', .plainFirst = false}};
  return format;
}

}  // namespace host::archives
