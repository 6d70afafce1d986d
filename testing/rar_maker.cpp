// RAR archives for the tests.
#include "testing/rar_maker.h"

#include <algorithm>
#include <cstdint>

#include "testing/zip_maker.h"

namespace testing_support {

namespace {

std::string Le16(unsigned value) {
  return std::string{static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
}
std::string Le32(std::uint32_t value) {
  return Le16(value & 0xFFFF) + Le16(value >> 16);
}

// RAR 5's variable-length number: seven bits a byte, the top bit "more".
std::string Vint(std::uint64_t value) {
  std::string out;
  do {
    unsigned char byte = value & 0x7F;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out += static_cast<char>(byte);
  } while (value != 0);
  return out;
}

}  // namespace

std::string Rar4(const std::string& name, const std::string& data) {
  auto block = [](const std::string& fields) { return Le16(Crc32(fields) & 0xFFFF) + fields; };
  std::string main(1, '\x73');
  main += Le16(0);
  main += Le16(13);
  main += std::string(6, '\0');
  std::string file(1, '\x74');
  file += Le16(0x8000);
  file += Le16(32 + static_cast<unsigned>(name.size()));
  file += Le32(static_cast<std::uint32_t>(data.size()));  // packed
  file += Le32(static_cast<std::uint32_t>(data.size()));  // unpacked
  file += std::string(1, '\0');                           // made on DOS
  file += Le32(Crc32(data));
  file += Le32(0x5A210000);  // its DOS time
  file += "\x14\x30";        // version 2.0, stored
  file += Le16(static_cast<unsigned>(name.size()));
  file += Le32(0x20);
  file += name;
  std::string end(1, '\x7B');
  end += Le16(0x4000);
  end += Le16(7);
  std::string out("Rar!\x1A\x07\x00", 7);
  out += block(main);
  out += block(file);
  out += data;
  out += block(end);
  return out;
}

std::string Rar5(const std::string& name, const std::string& data) {
  auto header = [](const std::string& fields) {
    std::string sized = Vint(fields.size()) + fields;
    return Le32(Crc32(sized)) + sized;
  };
  std::string main = header(Vint(1) + Vint(0) + Vint(0));
  // Type 2, a data area; file flags 0x0004: its CRC-32 is given; method 0,
  // made on Windows (0).
  std::string file =
      header(Vint(2) + Vint(0x0002) + Vint(data.size()) + Vint(0x0004) + Vint(data.size()) +
             Vint(0x20) + Le32(Crc32(data)) + Vint(0) + Vint(0) + Vint(name.size()) + name);
  std::string end = header(Vint(5) + Vint(0) + Vint(0));
  return std::string("Rar!\x1A\x07\x01\x00", 8) + main + file + data + end;
}

namespace {

// One volume's piece of a member: its data from..to.
struct Part {
  std::size_t member;
  std::size_t from;
  std::size_t to;
};

std::string Rar4Header(const std::string& fields) {
  return Le16(Crc32(fields) & 0xFFFF) + fields;
}

std::string Rar5Header(const std::string& fields) {
  std::string sized = Vint(fields.size()) + fields;
  return Le32(Crc32(sized)) + sized;
}

}  // namespace

std::vector<std::string> RarVolumes(bool five, const std::vector<RarMember>& members,
                                    std::size_t perVolume, bool partNaming) {
  // The parts of each volume, as a writer fills them.
  std::vector<std::vector<Part>> volumes(1);
  std::size_t room = perVolume;
  for (std::size_t m = 0; m < members.size(); ++m) {
    std::size_t at = 0, size = members[m].data.size();
    do {
      if (room == 0) {
        volumes.emplace_back();
        room = perVolume;
      }
      std::size_t take = std::min(room, size - at);
      volumes.back().push_back({m, at, at + take});
      at += take;
      room -= take;
    } while (at < size);
  }
  std::vector<std::string> out;
  for (std::size_t v = 0; v < volumes.size(); ++v) {
    bool last = v + 1 == volumes.size();
    std::string volume;
    if (five) {
      volume = std::string("Rar!\x1A\x07\x01\x00", 8);
      // Archive flags: 0x0001 a volume, 0x0002 its number given.
      volume += Rar5Header(Vint(1) + Vint(0) + (v == 0 ? Vint(0x0001) : Vint(0x0003) + Vint(v)));
    } else {
      volume = std::string("Rar!\x1A\x07\x00", 7);
      unsigned flags = 0x0001 | (partNaming ? 0x0010 : 0) | (v == 0 ? 0x0100 : 0);
      std::string main(1, '\x73');
      main += Le16(flags);
      main += Le16(13);
      main += std::string(6, '\0');
      volume += Rar4Header(main);
    }
    for (const Part& part : volumes[v]) {
      const RarMember& member = members[part.member];
      std::string piece = member.data.substr(part.from, part.to - part.from);
      bool before = part.from > 0, after = part.to < member.data.size();
      std::uint32_t crc = after ? Crc32(piece) : Crc32(member.data);
      if (five) {
        // Header flags: 0x0002 a data area, 0x0008 continued from the
        // volume before, 0x0010 continued in the next; file flags 0x0004:
        // its CRC-32 given; method 0 (stored), made on Windows.
        unsigned flags = 0x0002 | (before ? 0x0008 : 0) | (after ? 0x0010 : 0);
        volume += Rar5Header(Vint(2) + Vint(flags) + Vint(piece.size()) + Vint(0x0004) +
                             Vint(member.data.size()) + Vint(0x20) + Le32(crc) + Vint(0) + Vint(0) +
                             Vint(member.name.size()) + member.name);
      } else {
        // 0x8000: the data's size follows; 0x01 continued from the volume
        // before, 0x02 in the next.
        unsigned flags = 0x8000 | (before ? 0x01 : 0) | (after ? 0x02 : 0);
        std::string file(1, '\x74');
        file += Le16(flags);
        file += Le16(32 + static_cast<unsigned>(member.name.size()));
        file += Le32(static_cast<std::uint32_t>(piece.size()));
        file += Le32(static_cast<std::uint32_t>(member.data.size()));
        file += std::string(1, '\0');  // made on DOS
        file += Le32(crc);
        file += Le32(0x5A210000);  // its DOS time
        file += "\x14\x30";        // version 2.0, stored
        file += Le16(static_cast<unsigned>(member.name.size()));
        file += Le32(0x20);
        file += member.name;
        volume += Rar4Header(file);
      }
      volume += piece;
    }
    if (five) {
      volume += Rar5Header(Vint(5) + Vint(0) + Vint(last ? 0 : 0x0001));
    } else {
      std::string end(1, '\x7B');
      end += Le16(0x4000 | (last ? 0 : 0x0001));
      end += Le16(7);
      volume += Rar4Header(end);
    }
    out.push_back(std::move(volume));
  }
  return out;
}

}  // namespace testing_support
