// The formats read through libarchive: each one's row, its marks, and how
// a pass over its archives is set up.
#include "platform/archives/libarchive/libarchive_format.h"

#include <archive.h>

#include <string>

#include "platform/archives/libarchive/cpio_headers.h"
#include "platform/archives/libarchive/libarchive_archive.h"
#include "platform/archives/libarchive/rar_volumes.h"
#include "platform/archives/libarchive/recognise.h"
#include "platform/archives/libarchive/seven_zip_coders.h"

namespace host::archives {

namespace {

// The Support functions switch on only the readers one format needs, so that libarchive does not
// try its other formats on the same bytes.
void SevenZipSupport(struct archive* a) {
  archive_read_support_format_7zip(a);
}
// libarchive has one reader for RAR up to 4 and another for RAR 5. RarMark accepts both
// generations, so both must be on here, or an archive that was recognised would fail when it is
// read.
void RarSupport(struct archive* a) {
  archive_read_support_format_rar(a);
  archive_read_support_format_rar5(a);
}
void CabSupport(struct archive* a) {
  archive_read_support_format_cab(a);
}
void CpioSupport(struct archive* a) {
  archive_read_support_format_cpio(a);
}
// A compressed TAR needs a pair: the filter unpacks the stream and the TAR reader finds the
// headers in what comes out. HoldsTar and the archive both work from the same Kind, so what is
// recognised is also what can be read.
void GzipTarSupport(struct archive* a) {
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
}
void Bzip2TarSupport(struct archive* a) {
  archive_read_support_filter_bzip2(a);
  archive_read_support_format_tar(a);
}
void XzTarSupport(struct archive* a) {
  archive_read_support_filter_xz(a);
  archive_read_support_format_tar(a);
}
void CompressTarSupport(struct archive* a) {
  archive_read_support_filter_compress(a);
  archive_read_support_format_tar(a);
}
void ZstdTarSupport(struct archive* a) {
  archive_read_support_filter_zstd(a);
  archive_read_support_format_tar(a);
}
void LzipTarSupport(struct archive* a) {
  archive_read_support_filter_lzip(a);
  archive_read_support_format_tar(a);
}

// The values are positional and must follow the order of Kind's fields. Listing does not unpack,
// since a 7z keeps its headers apart from the packed data.
constexpr Kind SevenZip{"klaricom cannot write 7z archives", SevenZipSupport, false,
                        SevenZipCodersWithinBound};
// A RAR set's volumes are read as one stream, as libarchive reads those of
// several files one after the other, once its headers show them in order.
constexpr Kind Rar{"klaricom cannot write RAR archives", RarSupport, false, RarVolumesInOrder};
constexpr Kind Cab{"klaricom cannot write CAB archives", CabSupport};
constexpr Kind SevenZipSfx{"klaricom cannot write 7z archives", SevenZipSupport, false,
                           SevenZipCodersWithinBound,           marks::SevenZip, '7'};
// The null holds the place of the check, so that the mark and its first byte land in behindProgram
// and first.
constexpr Kind RarSfx{
    "klaricom cannot write RAR archives", RarSupport, false, nullptr, marks::Rar, 'R'};
constexpr Kind CabSfx{
    "klaricom cannot write CAB archives", CabSupport, false, nullptr, marks::Cab, 'M'};
// The null and the 0 stand for a self-extractor's fields, which cpio has no use for; they are
// spelt out so that the last true reaches lastCopyWins.
constexpr Kind Cpio{"klaricom cannot write cpio archives",
                    CpioSupport,
                    false,
                    CpioHeadersWithinBound,
                    nullptr,
                    0,
                    true};
// Listing unpacks here: to reach the header behind a member of 3 MiB, those 3 MiB must come out of
// the stream first. That flag also makes the last copy of a name win, so lastCopyWins is left at
// false.
constexpr Kind GzipTar{"klaricom cannot write a gzip-compressed TAR archive anew as it was",
                       GzipTarSupport, true};
constexpr Kind Bzip2Tar{"klaricom cannot write a bzip2-compressed TAR archive anew as it was",
                        Bzip2TarSupport, true};
constexpr Kind XzTar{"klaricom cannot write an xz-compressed TAR archive anew as it was",
                     XzTarSupport, true};
constexpr Kind CompressTar{"klaricom cannot write a compressed (.Z) TAR archive anew as it was",
                           CompressTarSupport, true};
constexpr Kind ZstdTar{"klaricom cannot write a Zstandard-compressed TAR archive anew as it was",
                       ZstdTarSupport, true};
constexpr Kind LzipTar{"klaricom cannot write an lzip-compressed TAR archive anew as it was",
                       LzipTarSupport, true};

// Format's Make is called without arguments, so the Kind goes in as a template argument and each
// row gets a function of its own. This needs a Kind with static storage, as the constants above
// have, and the reference handed on stays good for the whole run.
template <const Kind& kind>
std::unique_ptr<Archive> Make() {
  return MakeLibarchiveArchive(kind);
}

bool SevenZipMark(Bytes& bytes, const std::string&) {
  return marks::SevenZip(bytes) == marks::Mark::Whole;
}
// A volume is read as an archive only as the first of its set joined.
bool RarMark(Bytes& bytes, const std::string&) {
  // A volume opened alone has no VolumeStarts and is refused; the same bytes joined with the rest
  // of their set have some and pass. A whole archive is accepted without asking for them.
  marks::Mark mark = marks::Rar(bytes);
  return mark == marks::Mark::Whole ||
         (mark == marks::Mark::Volume && !bytes.VolumeStarts().empty());
}
bool CabMark(Bytes& bytes, const std::string&) {
  return marks::Cab(bytes) == marks::Mark::Whole;
}
// BehindProgram's 0 means that nothing was found, which cannot be mistaken for a place, as the
// program itself stands at 0. The kind must have both behindProgram and first set, so only the Sfx
// kinds belong here.
template <const Kind& kind>
bool SfxMark(Bytes& bytes, const std::string&) {
  return marks::BehindProgram(bytes, kind.first, kind.behindProgram) != 0;
}
bool CpioMark(Bytes& bytes, const std::string&) {
  return marks::Cpio(bytes);
}
// The order matters: the mark is a cheap test, and only a file that passes it costs a libarchive
// pass in HoldsTar. A single file packed by gzip has the mark but no TAR header, and is refused.
// So is a TAR whose first header cannot be reached in the first MiB, such as one behind a gzip
// comment of 2 MiB.
bool GzipTarMark(Bytes& bytes, const std::string&) {
  return marks::Gzip(bytes) && HoldsTar(bytes, GzipTar);
}
bool Bzip2TarMark(Bytes& bytes, const std::string&) {
  return marks::Bzip2(bytes) && HoldsTar(bytes, Bzip2Tar);
}
bool XzTarMark(Bytes& bytes, const std::string&) {
  return marks::Xz(bytes) && HoldsTar(bytes, XzTar);
}
bool CompressTarMark(Bytes& bytes, const std::string&) {
  return marks::Compress(bytes) && HoldsTar(bytes, CompressTar);
}
bool ZstdTarMark(Bytes& bytes, const std::string&) {
  return marks::Zstd(bytes) && HoldsTar(bytes, ZstdTar);
}
bool LzipTarMark(Bytes& bytes, const std::string&) {
  return marks::Lzip(bytes) && HoldsTar(bytes, LzipTar);
}

// The first looks: each format's signature at the start of the file.
bool SevenZipStarts(const Ends& ends) {
  return MarkAt(ends.head, 0, std::string_view("7z\xBC\xAF\x27\x1C", 6));
}
bool RarStarts(const Ends& ends) {
  // These six bytes are common to both generations; the byte after them, left out here, tells RAR
  // 4 from RAR 5.
  return MarkAt(ends.head, 0, std::string_view("Rar!\x1A\x07", 6));
}
bool CabStarts(const Ends& ends) {
  return MarkAt(ends.head, 0, "MSCF");
}
bool CpioStarts(const Ends& ends) {
  // The ASCII headers all begin with the digits 0707. The old binary header holds octal 070707,
  // which is 0x71C7, as a 16-bit number, so its two bytes come in either order, depending on the
  // machine that wrote it.
  return MarkAt(ends.head, 0, "0707") || MarkAt(ends.head, 0, "\xC7\x71") ||
         MarkAt(ends.head, 0, "\x71\xC7");
}
bool GzipStarts(const Ends& ends) {
  return MarkAt(ends.head, 0, "\x1F\x8B");
}
bool Bzip2Starts(const Ends& ends) {
  // The digit that follows gives the block size and varies, so it is not compared.
  return MarkAt(ends.head, 0, "BZh");
}
bool XzStarts(const Ends& ends) {
  // The literal is split because a hex escape takes in every hex digit after it: joined, the 7
  // would become part of the escape. The zero byte that ends the xz signature is not compared.
  return MarkAt(ends.head, 0,
                "\xFD"
                "7zXZ");
}
bool CompressStarts(const Ends& ends) {
  return MarkAt(ends.head, 0, "\x1F\x9D");
}
bool ZstdStarts(const Ends& ends) {
  return MarkAt(ends.head, 0, "\x28\xB5\x2F\xFD");
}
bool LzipStarts(const Ends& ends) {
  return MarkAt(ends.head, 0, "LZIP");
}

}  // namespace

// Each row is built on the first call and is one object from then on, so a format can be told by
// its address, and another file's static initialiser may call this safely.
const Format& SevenZipFormat() {
  static const Format format{.name = "7z",
                             .extensions = "7Z",
                             .Recognise = SevenZipMark,
                             .Make = Make<SevenZip>,
                             .Marked = SevenZipStarts};
  return format;
}
// This is the one row with volumes, and RarMark and RarVolumesInOrder deal with the sets it
// describes.
const Format& RarFormat() {
  static const Format format{
      .name = "RAR",
      .extensions = "RAR",
      .Recognise = RarMark,
      .Make = Make<Rar>,
      .Marked = RarStarts,
      // G.rar, G.r00, G.r01… (RAR 2), G.part1.rar… (RAR 3 on)
      .volumes = {.letter = 'R', .plainFirst = true, .firstLettered = 0, .parts = true}};
  return format;
}
const Format& CabFormat() {
  static const Format format{.name = "CAB",
                             .extensions = "CAB",
                             .Recognise = CabMark,
                             .Make = Make<Cab>,
                             .Marked = CabStarts};
  return format;
}
// The file's head shows a program and not the 7z signature, so the first look can only ask for a
// program. The three self-extractor rows share that look, and Recognise tells them apart.
const Format& SevenZipSfxFormat() {
  static const Format format{.name = "7z",
                             .extensions = "EXE",
                             .Recognise = SfxMark<SevenZipSfx>,
                             .Make = Make<SevenZipSfx>,
                             .Marked = StartsAsProgram};
  return format;
}
const Format& RarSfxFormat() {
  static const Format format{.name = "RAR",
                             .extensions = "EXE",
                             .Recognise = SfxMark<RarSfx>,
                             .Make = Make<RarSfx>,
                             .Marked = StartsAsProgram};
  return format;
}
const Format& CabSfxFormat() {
  static const Format format{.name = "CAB",
                             .extensions = "EXE",
                             .Recognise = SfxMark<CabSfx>,
                             .Make = Make<CabSfx>,
                             .Marked = StartsAsProgram};
  return format;
}
const Format& CpioFormat() {
  static const Format format{.name = "cpio",
                             .extensions = "CPIO",
                             .Recognise = CpioMark,
                             .Make = Make<Cpio>,
                             .Marked = CpioStarts};
  return format;
}
// GZ is listed because GAME.TAR.GZ ends in it, though a lone packed file does too; the content
// decides.
const Format& GzipTarFormat() {
  static const Format format{.name = "TAR",
                             .extensions = "TGZ TAZ GZ TAR",
                             .Recognise = GzipTarMark,
                             .Make = Make<GzipTar>,
                             .Marked = GzipStarts};
  return format;
}
const Format& Bzip2TarFormat() {
  static const Format format{.name = "TAR",
                             .extensions = "TBZ TBZ2 TB2 BZ2 TAR",
                             .Recognise = Bzip2TarMark,
                             .Make = Make<Bzip2Tar>,
                             .Marked = Bzip2Starts};
  return format;
}
const Format& XzTarFormat() {
  static const Format format{.name = "TAR",
                             .extensions = "TXZ XZ TAR",
                             .Recognise = XzTarMark,
                             .Make = Make<XzTar>,
                             .Marked = XzStarts};
  return format;
}
// TAZ is also in the gzip row. The second byte of the signature, 9D here and 8B there, lets a file
// pass only one of the two.
const Format& CompressTarFormat() {
  static const Format format{.name = "TAR",
                             .extensions = "TAZ Z TAR",
                             .Recognise = CompressTarMark,
                             .Make = Make<CompressTar>,
                             .Marked = CompressStarts};
  return format;
}
const Format& ZstdTarFormat() {
  static const Format format{.name = "TAR",
                             .extensions = "TZST ZST TAR",
                             .Recognise = ZstdTarMark,
                             .Make = Make<ZstdTar>,
                             .Marked = ZstdStarts};
  return format;
}
// Some tools give TLZ to a TAR in bare LZMA as well; that has no LZIP signature and does not pass
// as this format.
const Format& LzipTarFormat() {
  static const Format format{.name = "TAR",
                             .extensions = "TLZ LZ TAR",
                             .Recognise = LzipTarMark,
                             .Make = Make<LzipTar>,
                             .Marked = LzipStarts};
  return format;
}

}  // namespace host::archives
