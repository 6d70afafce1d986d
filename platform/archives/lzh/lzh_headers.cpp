// LZH headers parsed, checked and made again.
#include "platform/archives/lzh/lzh_headers.h"

#include "platform/archives/crc16.h"
#include "platform/base/little_endian.h"

namespace host::lzh {

namespace {

// No header of a real archive comes near this: a longer one is taken as
// damage, so that a chain of extended headers cannot run on.
constexpr std::uint64_t MostHeader = 0xFFFF;

const unsigned char* At(const std::string& s, std::size_t at) {
  return reinterpret_cast<const unsigned char*>(s.data()) + at;
}

// The width of the size that ends each extended header.
std::size_t Width(int level) {
  return level == 3 ? 4 : 2;
}

std::uint64_t GetWidth(const unsigned char* p, std::size_t width) {
  return width == 4 ? Get32(p) : Get16(p);
}

void AppendWidth(std::string& out, std::uint64_t value, std::size_t width) {
  if (width == 4)
    Append32(out, value);
  else
    Append16(out, value);
}

// Where a level's chain of extended headers starts, once its base header is
// known, and where the size of its first one is.
std::size_t ChainStart(const unsigned char* first, int level) {
  switch (level) {
    case 1:
      return 2u + first[0];
    case 2:
      return 26;
    default:
      return 32;
  }
}

unsigned Sum(const std::string& bytes, std::size_t from, std::size_t to) {
  unsigned sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<unsigned char>(bytes[i]);
  return sum & 0xFF;
}

// The header's CRC set in its common extended header, where it has one:
// computed over the whole header with that field as 0.
void SetHeaderCrc(std::string& bytes, std::size_t crcAt) {
  bytes[crcAt] = bytes[crcAt + 1] = 0;
  Set16(reinterpret_cast<unsigned char*>(bytes.data()) + crcAt,
        archives::Crc16(0, bytes.data(), bytes.size()));
}

bool Fail(std::string& why, const char* text) {
  why = text;
  return false;
}

std::string Separated(std::string part) {
  for (char& c : part)
    if (c == '\xFF') c = '/';
  return part;
}

}  // namespace

std::uint64_t HeaderLength(const unsigned char* first, std::size_t got, std::string& why) {
  if (got < 22) return Fail(why, "a header is cut short"), 0;
  if (first[2] != '-' || first[6] != '-') return Fail(why, "a header has no method"), 0;
  int level = first[20];
  std::uint64_t base = 0;
  switch (level) {
    case 0:
      return got < 2u + first[0] ? 2u + first[0] : 0;
    case 1:
      base = 2u + first[0];
      if (first[0] < 24) return Fail(why, "a header is too short"), 0;
      break;
    case 2: {
      std::uint64_t total = Get16(first);
      if (total < 26) return Fail(why, "a header is too short"), 0;
      return got < total ? total : 0;
    }
    case 3: {
      if (Get16(first) != 4) return Fail(why, "a level 3 header has a word size other than 4"), 0;
      if (got < 28) return 28;
      std::uint64_t total = Get32(first + 24);
      if (total < 32) return Fail(why, "a header is too short"), 0;
      if (total > MostHeader) return Fail(why, "a header is too long"), 0;
      return got < total ? total : 0;
    }
    default:
      return Fail(why, "a header has an unknown level"), 0;
  }
  // Level 1: its extended headers follow the base header, each one's size
  // given at the end of the one before.
  if (got < base) return base;
  std::uint64_t at = base, size = Get16(first + base - 2);
  while (size != 0) {
    if (size < 3) return Fail(why, "an extended header is too short"), 0;
    if (at + size > MostHeader) return Fail(why, "a header is too long"), 0;
    if (got < at + size) return at + size;
    std::uint64_t next = Get16(first + at + size - 2);
    at += size;
    size = next;
  }
  return 0;
}

bool ParseHeader(const std::string& bytes, Parsed& parsed, std::string& why) {
  parsed = Parsed();
  Header& h = parsed.header;
  if (bytes.size() < 22) return Fail(why, "a header is cut short");
  const unsigned char* b = At(bytes, 0);
  h.level = b[20];
  if (h.level > 3) return Fail(why, "a header has an unknown level");
  h.method.assign(bytes, 2, 5);
  h.packedField = Get32(b + 7);
  h.sizeField = Get32(b + 11);
  h.stamp = Get32(b + 15);
  h.attribute = b[19];
  std::size_t width = Width(h.level), chain = 0, first = 0;
  if (h.level <= 1) {
    std::size_t base = 2u + b[0], n = b[21];
    std::size_t fixed = h.level == 0 ? 24 : 26;  // with the CRC, and level 1's next size
    if (base < fixed + n || bytes.size() < base)
      return Fail(why, "a header is too short for its name");
    if (Sum(bytes, 2, base) != b[1]) return Fail(why, "a header fails its checksum");
    h.name.assign(bytes, 22, n);
    h.crc = Get16(b + 22 + n);
    h.rest.assign(bytes, 24 + n, base - fixed - n);
    if (h.level == 0) {
      if (bytes.size() != base) return Fail(why, "a header has bytes past its end");
    } else {
      chain = base;
      first = Get16(b + base - 2);
    }
  } else {
    if (bytes.size() < ChainStart(b, h.level)) return Fail(why, "a header is too short");
    std::size_t total = h.level == 2 ? Get16(b) : Get32(b + 24);
    if (bytes.size() != total) return Fail(why, "a header's length is not its bytes");
    h.crc = Get16(b + 21);
    h.rest = std::string(1, bytes[23]);
    chain = ChainStart(b, h.level);
    first = static_cast<std::size_t>(GetWidth(b + chain - width, width));
  }
  std::size_t crcAt = 0;
  if (h.level > 0) {
    std::size_t at = chain, size = first;
    while (size != 0) {
      if (size < 1 + width || at + size > bytes.size())
        return Fail(why, "an extended header runs past its header");
      Extended e;
      e.type = b[at];
      e.data.assign(bytes, at + 1, size - 1 - width);
      if (e.type == ExtensionCommon && e.data.size() >= 2 && crcAt == 0) crcAt = at + 1;
      std::size_t next = static_cast<std::size_t>(GetWidth(b + at + size - width, width));
      h.extended.push_back(std::move(e));
      at += size;
      size = next;
    }
    if (h.level == 1 && at != bytes.size()) return Fail(why, "a header has bytes past its end");
    h.padding.assign(bytes, at, bytes.size() - at);
  }
  if (crcAt != 0) {
    std::string zeroed = bytes;
    zeroed[crcAt] = zeroed[crcAt + 1] = 0;
    if (archives::Crc16(0, zeroed.data(), zeroed.size()) != Get16(b + crcAt))
      return Fail(why, "a header fails its CRC check");
  }
  parsed.length = bytes.size();
  std::uint64_t packed = h.packedField;
  parsed.size = h.sizeField;
  for (const Extended& e : h.extended) {
    if (e.type == ExtensionSizes && e.data.size() >= 16) {
      packed = Get64(At(e.data, 0));
      parsed.size = Get64(At(e.data, 8));
    }
  }
  if (h.level == 1) {
    // Level 1 counts its extended headers as packed data.
    std::uint64_t extended = bytes.size() - chain;
    if (packed < extended) return Fail(why, "a header's extended headers run past its data");
    packed -= extended;
  }
  parsed.packed = packed;
  parsed.path = PathOf(h);
  return true;
}

std::string PathOf(const Header& header) {
  std::string directory, name = header.name;
  for (const Extended& e : header.extended) {
    if (e.type == ExtensionName) name = e.data;
    if (e.type == ExtensionDirectory) directory = Separated(e.data);
  }
  if (!directory.empty() && directory.back() != '/' && directory.back() != '\\') directory += '/';
  return directory + Separated(name);
}

bool MakeHeader(const Header& h, std::string& out, std::string& why) {
  std::size_t width = Width(h.level);
  std::string chain;
  for (std::size_t i = 0; i < h.extended.size(); ++i) {
    chain += static_cast<char>(h.extended[i].type);
    chain += h.extended[i].data;
    AppendWidth(chain, i + 1 < h.extended.size() ? 1 + h.extended[i + 1].data.size() + width : 0,
                width);
  }
  std::uint64_t firstSize = h.extended.empty() ? 0 : 1 + h.extended[0].data.size() + width;
  std::string fields = h.method;
  Append32(fields, h.packedField);
  Append32(fields, h.sizeField);
  Append32(fields, h.stamp);
  fields += static_cast<char>(h.attribute);
  fields += static_cast<char>(h.level);
  out.clear();
  if (h.method.size() != 5) return Fail(why, "a header's method is not five bytes");
  if (h.level <= 1) {
    std::size_t size = 22 + h.name.size() + h.rest.size() + (h.level == 1 ? 2 : 0);
    if (h.name.size() > 0xFF || size > 0xFF)
      return Fail(why, "the name is too long for its header");
    if (h.level == 0 && !chain.empty())
      return Fail(why, "a level 0 header has no extended headers");
    out += static_cast<char>(size);
    out += '\0';
    out += fields;
    out += static_cast<char>(h.name.size());
    out += h.name;
    Append16(out, h.crc);
    out += h.rest;
    if (h.level == 1) Append16(out, firstSize);
    out[1] = static_cast<char>(Sum(out, 2, out.size()));
    out += chain;
  } else {
    std::string padding = h.padding;
    std::uint64_t total = 26 + (h.level == 3 ? 6 : 0) + chain.size() + padding.size();
    // A header's first byte is never 0: that would end the archive.
    if (h.level == 2 && (total & 0xFF) == 0) {
      padding += '\0';
      ++total;
    }
    if (total > MostHeader) return Fail(why, "the header is too long");
    if (h.level == 2)
      Append16(out, total);
    else
      Append16(out, 4);
    out += fields;
    Append16(out, h.crc);
    out += h.rest.size() == 1 ? h.rest : std::string(1, '\0');
    if (h.level == 3) Append32(out, total);
    AppendWidth(out, firstSize, width);
    out += chain;
    out += padding;
  }
  // The common extended header's CRC, over the header as it now is.
  std::size_t position = h.level <= 1 ? out.size() - chain.size() : (h.level == 2 ? 26 : 32);
  for (const Extended& e : h.extended) {
    if (e.type == ExtensionCommon && e.data.size() >= 2) {
      SetHeaderCrc(out, position + 1);
      break;
    }
    position += 1 + e.data.size() + width;
  }
  return true;
}

}  // namespace host::lzh
