// LZMA, XZ and Zstandard members, through liblzma and libzstd.
#include "platform/archives/zip/newer_methods.h"

#include <lzma.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/base/errors.h"

namespace host::zip {

namespace {

constexpr std::size_t Chunk = 1 << 16;

bool TooLarge() {
  SetError(ErrorCannotRead,
           "needs more memory to unpack than klaricom gives one member (" +
               std::to_string(LargestWindow >> 20) + " MiB)",
           VerdictOverLimit);
  return false;
}

// Runs an liblzma decoder over the packed bytes until it ends or size bytes
// are out; an LZMA member that has no end mark ends with its size.
bool RunLzma(lzma_stream& stream, const NextPiece& next, std::uint64_t size, const Put& put,
             std::string& why, const char* broken) {
  std::vector<std::uint8_t> out(Chunk);
  std::uint64_t given = 0;
  bool inputLeft = true;
  for (;;) {
    if (stream.avail_in == 0 && inputLeft) {
      const char* piece = nullptr;
      std::size_t count = 0;
      if (next(piece, count)) {
        stream.next_in = reinterpret_cast<const std::uint8_t*>(piece);
        stream.avail_in = count;
      } else {
        inputLeft = false;
      }
    }
    stream.next_out = out.data();
    stream.avail_out = out.size();
    lzma_ret result = lzma_code(&stream, inputLeft ? LZMA_RUN : LZMA_FINISH);
    std::size_t made = out.size() - stream.avail_out;
    if (made > size - given) made = static_cast<std::size_t>(size - given) + 1;
    if (made > 0 && !put(reinterpret_cast<const char*>(out.data()), made)) return false;
    given += made;
    if (result == LZMA_STREAM_END || given >= size) return true;
    if (result == LZMA_MEMLIMIT_ERROR || result == LZMA_MEM_ERROR) return TooLarge();
    if (result == LZMA_BUF_ERROR || (result == LZMA_OK && !inputLeft && made == 0)) {
      why = "its data ends early";
      return false;
    }
    if (result != LZMA_OK) {
      why = broken;
      return false;
    }
  }
}

}  // namespace

bool UnpackLzma(const NextPiece& next, std::uint64_t size, const Put& put, std::string& why) {
  // Before the stream: the LZMA SDK's version (2 bytes), the length of the
  // properties (2 bytes, 5), and the properties themselves.
  std::string header;
  const char* piece = nullptr;
  std::size_t count = 0;
  while (header.size() < 9 && next(piece, count)) header.append(piece, count);
  if (header.size() < 9 || header[2] != 5 || header[3] != 0) {
    why = "its data has no LZMA header";
    return false;
  }
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_properties_decode(&filters[0], nullptr,
                             reinterpret_cast<const std::uint8_t*>(header.data()) + 4,
                             5) != LZMA_OK) {
    why = "its data has LZMA properties that are not valid";
    return false;
  }
  auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
  // No distance reaches past the member's start: a dictionary as large as
  // the member does, whatever the stream declares.
  std::uint64_t dictionary =
      std::min<std::uint64_t>(options->dict_size, std::max<std::uint64_t>(size, 4096));
  if (dictionary > LargestWindow) {
    std::free(options);
    return TooLarge();
  }
  options->dict_size = static_cast<std::uint32_t>(dictionary);
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_ret started = lzma_raw_decoder(&stream, filters);
  std::free(options);
  if (started != LZMA_OK) {
    SetError(ErrorSystem, "the decompressor could not start");
    return false;
  }
  // What came with the header is the stream's start.
  std::string rest = header.substr(9);
  bool first = true;
  NextPiece fed = [&](const char*& bytes, std::size_t& length) {
    if (first) {
      first = false;
      if (!rest.empty()) {
        bytes = rest.data();
        length = rest.size();
        return true;
      }
    }
    return next(bytes, length);
  };
  bool ok = RunLzma(stream, fed, size, put, why, "its data is not valid LZMA data");
  lzma_end(&stream);
  return ok;
}

// What liblzma's stream decoder may take: that of an LZMA2 dictionary of
// LargestWindow, and room for its own state and a few filters before it.
// The next dictionary an XZ header can declare is half as large again, so
// this admits the dictionary of `xz -9` and refuses any larger.
std::uint64_t XzMemoryLimit() {
  lzma_options_lzma options{};
  options.dict_size = static_cast<std::uint32_t>(LargestWindow);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::uint64_t dictionary = lzma_raw_decoder_memusage(filters);
  return (dictionary == UINT64_MAX ? LargestWindow : dictionary) + (std::uint64_t{1} << 20);
}

bool UnpackXz(const NextPiece& next, std::uint64_t size, const Put& put, std::string& why) {
  static const std::uint64_t limit = XzMemoryLimit();
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&stream, limit, 0) != LZMA_OK) {
    SetError(ErrorSystem, "the decompressor could not start");
    return false;
  }
  bool ok = RunLzma(stream, next, size, put, why, "its data is not valid XZ data");
  lzma_end(&stream);
  return ok;
}

bool UnpackZstd(const NextPiece& next, std::uint64_t size, const Put& put, std::string& why) {
  ZSTD_DStream* stream = ZSTD_createDStream();
  if (stream == nullptr) {
    SetError(ErrorSystem, "the decompressor could not start");
    return false;
  }
  int windowLog = 0;
  while ((std::uint64_t{1} << (windowLog + 1)) <= LargestWindow) ++windowLog;
  ZSTD_DCtx_setParameter(stream, ZSTD_d_windowLogMax, windowLog);
  std::vector<char> out(Chunk);
  std::uint64_t given = 0;
  bool ok = true;
  const char* piece = nullptr;
  std::size_t count = 0;
  // The member may be packed as several frames (a writer that packs it in
  // parts, a skippable frame before the data): frames are read until its
  // size is out or its packed bytes end.
  while (ok && given <= size && next(piece, count)) {
    ZSTD_inBuffer in{piece, count, 0};
    // Output held back for want of room comes out before more input goes in.
    for (bool full = true; ok && (in.pos < in.size || full);) {
      ZSTD_outBuffer buffer{out.data(), out.size(), 0};
      std::size_t result = ZSTD_decompressStream(stream, &buffer, &in);
      if (ZSTD_isError(result)) {
        if (ZSTD_getErrorCode(result) == ZSTD_error_frameParameter_windowTooLarge) {
          ok = TooLarge();
        } else {
          why = "its data is not valid Zstandard data";
          ok = false;
        }
        break;
      }
      full = buffer.pos == buffer.size;
      std::size_t made = std::min<std::uint64_t>(buffer.pos, size - given + 1);
      if (made > 0 && !put(out.data(), made)) ok = false;
      given += made;
      if (given > size) break;
    }
  }
  ZSTD_freeDStream(stream);
  if (ok && given < size) {
    why = "its data ends early";
    ok = false;
  }
  return ok;
}

}  // namespace host::zip
