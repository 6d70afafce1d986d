/*
 * Unpacks one LHA member as a stream. DecodeLha pulls chunks from liblhasa, which calls Feed for
 * packed bytes, and passes each chunk to put. Source links the two, since Feed can show liblhasa a
 * failed read only as an end of input.
 */
#include "platform/archives/lha_decoders.h"

#include <lha_decoder.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/base/errors.h"

namespace host::archives {

namespace {

constexpr std::size_t Chunk = 64 << 10;

// The packed bytes given to liblhasa's decoder as it asks for them.
struct Source {
  Bytes* bytes;
  std::uint64_t at, left;
  bool failed = false;
};

std::size_t Feed(void* into, std::size_t count, void* data) {
  auto* source = static_cast<Source*>(data);
  // Compared in 64 bits before narrowing; with 100 bytes left, a request for 4096 gets 100 and the
  // next gets 0.
  std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(count, source->left));
  if (part == 0 || source->failed) return 0;
  if (!source->bytes->ReadAt(source->at, into, part)) {
    source->failed = true;
    return 0;
  }
  source->at += part;
  source->left -= part;
  return part;
}

LHADecoderType* DecoderOf(const char* method) {
  char name[6];
  // The method need not end in a null: exactly five bytes are read.
  std::memcpy(name, method, 5);
  name[5] = 0;
  return lha_decoder_for_name(name);
}

}  // namespace

bool LhaDecodes(const char* method) {
  return DecoderOf(method) != nullptr;
}

bool DecodeLha(const char* method, Bytes& bytes, std::uint64_t data, std::uint64_t packed,
               std::uint64_t size, const Put& put, bool& failed) {
  failed = false;
  LHADecoderType* type = DecoderOf(method);
  if (type == nullptr) return false;
  Source source{&bytes, data, packed};
  // Declared after source, so the decoder is freed before the Source it points to.
  std::unique_ptr<LHADecoder, void (*)(LHADecoder*)> decoder(
      lha_decoder_new(type, Feed, &source, static_cast<std::size_t>(size)), lha_decoder_free);
  if (!decoder) {
    SetError(ErrorSystem, "the decoder could not start");
    return failed = true, false;
  }
  std::vector<std::uint8_t> buffer(Chunk);
  for (;;) {
    std::size_t got = lha_decoder_read(decoder.get(), buffer.data(), buffer.size());
    // Tested before got, or a failed read would pass for the member's end.
    if (source.failed) return failed = true, false;
    if (got == 0) return true;
    if (!put(reinterpret_cast<const char*>(buffer.data()), got)) return false;
  }
}

}  // namespace host::archives
