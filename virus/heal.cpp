// Healing: the original first bytes go back, then the virus body is cut off.
//
// The bytes are written and flushed to the disk before the file is shortened.
// Until then the body still holds them, so a crash at any point leaves a file
// that the next run heals completely; a cut that a crash undoes leaves the
// body on again, which the next run cuts off.
#include <cstring>
#include <string>

#include "driver/state/run_state.h"
#include "virus/virus.h"

unsigned char Image[ImageLength];

int GetOrgBytes(int file, std::uint16_t sizeWord) {
  if (SeekFile(file, -ImageFromEnd, SeekEnd) < 0) return -1;
  // Stale bytes from another file must never be written back.
  if (ReadFile(file, Image, ImageLength) != static_cast<int>(ImageLength)) return -1;
  // Each step undoes the XOR of the little-endian word at Image[i] with the
  // byte's load offset (position + 0x100) and with its distance from the end.
  std::uint16_t offset = static_cast<std::uint16_t>(sizeWord + 0x100 - ImageFromEnd);
  std::uint16_t distance = ImageFromEnd;
  for (int i = 0; i < 14; ++i) {
    Image[i] ^= static_cast<unsigned char>(offset & 0xFF);
    Image[i + 1] ^= static_cast<unsigned char>(offset >> 8);
    Image[i] ^= static_cast<unsigned char>(distance & 0xFF);
    Image[i + 1] ^= static_cast<unsigned char>(distance >> 8);
    ++offset;
    --distance;
  }
  return 0;
}

std::int64_t filelength(int file) {
  std::int64_t position = SeekFile(file, 0, SeekCurrent);
  if (position < 0) return -1;
  std::int64_t length = SeekFile(file, 0, SeekEnd);
  if (length < 0 || SeekFile(file, static_cast<std::int32_t>(position), SeekStart) < 0) return -1;
  return length;
}

namespace {

void ReportNotHealed(const char* what, bool systemReason = true) {
  ++TotalProblems;
  std::string why = what;
  if (systemReason) why = why + " (" + DosErrorText() + ")";
  PrintText("  Not healed: %s.\n", why.c_str());
  Outcome.action = Action::Failed;
  Outcome.detail = why;
}

// The file open for the heal is still the infected file the check saw: its
// length gives the same size word, and the signature is still in its place.
// Returns what is wrong, or nullptr; systemReason as below.
const char* StillInfected(int file, std::uint16_t sizeWord, std::int64_t& length,
                          bool& systemReason) {
  systemReason = true;
  length = filelength(file);
  if (length < 0) return "the file's length could not be read";
  systemReason = false;
  if (length <= static_cast<std::int64_t>(VirusLength) || length > 0xFFFFFFFF ||
      (length & 0xFFFF) != sizeWord)
    return "the file has changed since it was checked";
  char sample[sizeof Signature] = {};
  systemReason = true;
  if (SeekFile(file, -SignatureFromEnd, SeekEnd) < 0 ||
      ReadFile(file, sample, sizeof Signature - 1) != sizeof Signature - 1)
    return "the file could not be read again";
  systemReason = false;
  return std::strcmp(sample, Signature) == 0 ? nullptr
                                             : "the file has changed since it was checked";
}

// The first bytes that a heal puts back, as the log and the state name
// them: "e9 12 34".
std::string RestoredBytes() {
  static const char* digits = "0123456789abcdef";
  std::string bytes;
  for (int i = 11; i < 14; ++i) {
    if (i > 11) bytes += ' ';
    bytes += digits[Image[i] >> 4];
    bytes += digits[Image[i] & 15];
  }
  return bytes;
}

// The length of the healed file: a program shorter than its first three
// bytes keeps those three.
std::uint32_t HealedLength(std::int64_t length) {
  std::int64_t original = length - VirusLength;
  return static_cast<std::uint32_t>(original < 3 ? 3 : original);
}

// Returns the step that failed, or nullptr once the file is healed;
// systemReason says whether the platform's last error tells why.
const char* RestoreAndCut(int file, std::int64_t length, bool& systemReason) {
  systemReason = true;
  if (SeekFile(file, 0, SeekStart) != 0 || WriteFile(file, Image + 11, 3) != 3) {
    return "the first bytes could not be written back";
  }
  if (FlushFile(file) != 0) return "the first bytes could not be flushed to the disk";
  // Whatever another program appended meanwhile is not cut off with the body.
  std::int64_t now = filelength(file);
  if (now < 0) return "the first bytes are back, but the file's length could not be read";
  if (now != length) {
    systemReason = false;
    return "the first bytes are back, but the file grew or shrank meanwhile, so the virus body "
           "was not cut off";
  }
  if (ChangeSize(file, HealedLength(length)) != 0) {
    return "the first bytes are back, but the virus body could not be cut off";
  }
  return nullptr;
}

}  // namespace

void HealComFile(const char* name, std::uint16_t sizeWord) {
  int file = OpenFile(name, OpenReadWrite);
  if (file < 0) {
    ReportNotHealed(DosErrorText(), false);
    return;
  }
  std::int64_t length = 0;
  bool systemReason = true;
  if (const char* wrong = StillInfected(file, sizeWord, length, systemReason); wrong != nullptr) {
    ReportNotHealed(wrong, systemReason);
    CloseFile(file);
    return;
  }
  if (GetOrgBytes(file, sizeWord) != 0) {
    CloseFile(file);
    ReportNotHealed("the stored bytes could not be read", false);
    return;
  }
  // Where the cut would fail (a volume without room for the shorter copy,
  // sectors its image does not own in place), nothing is written at all.
  if (CanChangeSize(file, HealedLength(length)) != 0) {
    ReportNotHealed("the virus body cannot be cut off");
    CloseFile(file);
    return;
  }
  // The infected file as it is, kept before anything of it changes.
  if (Backups && BackupFile(file, Outcome.backup) != 0) {
    Outcome.backup.clear();
    ReportNotHealed("the backup could not be written");
    CloseFile(file);
    return;
  }
  // What the heal is to leave, kept first in the state file: a run killed
  // before the heal's own record tells it afterwards by the file itself.
  NoteHealing(name, HealedLength(length), RestoredBytes());
  HoldSignals();
  const char* failed = RestoreAndCut(file, length, systemReason);
  if (failed != nullptr) {
    ReportNotHealed(failed, systemReason);
    CloseFile(file);
    ReleaseSignals();
    return;
  }
  if (CloseFile(file) != 0) {
    ReportNotHealed("closing the file failed");
    ReleaseSignals();
    return;
  }
  ReleaseSignals();
  PrintText("  Healing bytes: %02x %02x %02x restored\n", Image[11], Image[12], Image[13]);
  // A base image's children read this file through it.
  if (const char* format = MadeOverFormat(); format != nullptr)
    PrintText(
        "%22sImages made over this %s image show the heal too, where they read the file "
        "from it.\n",
        "", format);
  ++TotalHealed;
  Outcome.action = Action::Healed;
  Outcome.detail = RestoredBytes();
}
