// The reading of an archive through libarchive, shared by the formats it
// reads: how a pass over each is set up, and the archive read so.
#pragma once

#include <memory>

#include "platform/archives/archive_format.h"
#include "platform/archives/libarchive/recognise.h"

struct archive;

namespace host::archives {

// How a pass over one format's archive is set up.
struct Kind {
  const char* cannotRewrite;
  void (*support)(struct archive*);
  // Whether its members' headers lie inside one compressed stream, so that
  // listing them unpacks all that lies between.
  bool listingUnpacks = false;
  // What is checked of an archive before libarchive reads it, or null.
  bool (*check)(Bytes&) = nullptr;
  // For a self-extractor: the mark of the archive behind its program, and
  // the mark's first byte.
  marks::Mark (*behindProgram)(Bytes&, std::uint64_t) = nullptr;
  unsigned char first = 0;
  // Whether a name given twice is extracted from its last copy (as cpio
  // does; a TAR's listing unpacks, and it does too).
  bool lastCopyWins = false;
};

// Whether the compressed stream holds a TAR: its first header read through
// the filter of kind, from the first MiB of the file at most.
bool HoldsTar(Bytes& bytes, const Kind& kind);

std::unique_ptr<Archive> MakeLibarchiveArchive(const Kind& kind);

}  // namespace host::archives
