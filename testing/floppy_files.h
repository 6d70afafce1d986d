// Floppy image files written from their formats' layouts, for the tests:
// ImageDisk and TeleDisk files of a raw 1.44 MB floppy, in the shapes the
// imaging programs leave (interleaved, in reverse, with sectors unread or
// left out). dsktrans reads them back where it reads them at all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// The shape of a 1.44 MB floppy.
inline constexpr unsigned kCylinders = 80, kHeads = 2, kSectors = 18, kSectorSize = 512;

// How the writer below lays out the file.
struct ImdShape {
  bool interleave = false;     // sectors stored in the order 1, 10, 2, 11, ...
  bool maps = false;           // each track with a cylinder and a head map
  bool sizeTable = false;      // each track with its sectors' sizes given one by one
  bool compress = true;        // a sector of one byte repeated stored as that byte
  bool reverseTracks = false;  // the tracks stored from the last one to the first
  int missing = -1;            // the floppy's sector that was never read, if any
  int absent = -1;      // the floppy's sector left out of its track, as when its ID was not found
  int largeTrack = -1;  // the track stored as nine sectors of 1024 bytes, if any
  int oddTrack = -1;    // the track with one more sector, numbered 0x80, as copy protection adds
  unsigned cylinders = kCylinders;  // of the floppy, stored from its first
};

// An ImageDisk file of a raw 1.44 MB floppy, written from the file's layout.
inline std::string WriteImd(const std::string& raw, const ImdShape& shape) {
  std::string out = "IMD 1.18: 20/12/2026 12:00:00\r\nA floppy for the tests\r\n\x1A";
  for (unsigned step = 0; step < shape.cylinders * kHeads; ++step) {
    unsigned track = shape.reverseTracks ? shape.cylinders * kHeads - 1 - step : step;
    unsigned cylinder = track / kHeads, head = track % kHeads;
    out += static_cast<char>(3);  // 500 kbps MFM, as a 1.44 MB floppy is read
    out += static_cast<char>(cylinder);
    out += static_cast<char>(head | (shape.maps ? 0xC0 : 0));
    bool large = static_cast<int>(track) == shape.largeTrack;
    unsigned size = large ? 2 * kSectorSize : kSectorSize, count = large ? kSectors / 2 : kSectors;
    std::vector<unsigned> order;
    for (unsigned i = 0; i < count; ++i) {
      unsigned number =
          shape.interleave ? (i % 2 == 0 ? i / 2 + 1 : i / 2 + (count + 1) / 2 + 1) : i + 1;
      if (static_cast<int>(track * kSectors + number - 1) != shape.absent) order.push_back(number);
    }
    if (static_cast<int>(track) == shape.oddTrack) order.push_back(0x80);
    out += static_cast<char>(order.size());
    out += static_cast<char>(shape.sizeTable ? 0xFF : large ? 3 : 2);
    for (unsigned number : order) out += static_cast<char>(number);
    if (shape.maps) {
      out += std::string(order.size(), static_cast<char>(cylinder));
      out += std::string(order.size(), static_cast<char>(head));
    }
    if (shape.sizeTable) {
      for (std::size_t i = 0; i < order.size(); ++i)
        out += std::string{static_cast<char>(size & 0xFF), static_cast<char>(size >> 8)};
    }
    for (unsigned number : order) {
      std::string sector =
          number == 0x80 ? std::string(size, 'U')
                         : raw.substr(static_cast<std::size_t>(track) * kSectors * kSectorSize +
                                          (number - 1) * size,
                                      size);
      bool repeated = sector.find_first_not_of(sector[0]) == std::string::npos;
      if (static_cast<int>(track * kSectors + number - 1) == shape.missing) {
        out += static_cast<char>(0);
      } else if (shape.compress && repeated) {
        out += static_cast<char>(2);
        out += sector[0];
      } else {
        out += static_cast<char>(1);
        out += sector;
      }
    }
  }
  return out;
}

// TeleDisk's CRC-16 (polynomial 0xA097, from 0, most significant bit first).
inline std::uint16_t TeleCrc(const std::string& bytes) {
  std::uint16_t crc = 0;
  for (unsigned char byte : bytes) {
    crc = static_cast<std::uint16_t>(crc ^ (byte << 8));
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0xA097 : crc << 1);
  }
  return crc;
}

inline std::string Le16(unsigned value) {
  return {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
}

// A sector's data block in TeleDisk's third way: runs of literal bytes, and
// patterns of 2, 4 or 8 bytes (a kind of 1, 2 or 3) repeated.
inline std::string RunsOf(const std::string& data) {
  std::string out;
  std::string literal;
  auto flush = [&] {
    for (std::size_t at = 0; at < literal.size(); at += 255) {
      std::string part = literal.substr(at, 255);
      out += std::string(1, '\0') + static_cast<char>(part.size()) + part;
    }
    literal.clear();
  };
  for (std::size_t at = 0; at < data.size();) {
    bool ran = false;
    for (unsigned kind = 3; kind >= 1 && !ran; --kind) {
      std::size_t length = std::size_t{1} << kind;
      std::size_t count = 1;
      while (at + (count + 1) * length <= data.size() && count < 255 &&
             data.compare(at + count * length, length, data, at, length) == 0)
        ++count;
      if (count >= 3) {
        flush();
        out += static_cast<char>(kind);
        out += static_cast<char>(count);
        out += data.substr(at, length);
        at += count * length;
        ran = true;
      }
    }
    if (!ran) literal += data[at++];
  }
  flush();
  return out;
}

// A TeleDisk file of a raw 1.44 MB floppy, written from the file's layout:
// a comment, tracks stored from the last one to the first, sectors in the
// order 1, 10, 2, 11, ..., each stored as a two-byte pattern where it is
// one, else whole or in runs by turns. The floppy's sector unread (if not
// -1) is an ID with no data; its sector skipped was left out as free; its
// sector absent is left out of its track, as when its ID was not found; and
// only its first cylinders are stored.
inline std::string WriteTd0(const std::string& raw, int unread = -1, int skipped = -1,
                            int absent = -1, unsigned cylinders = kCylinders) {
  std::string head =
      std::string("TD") + '\0' + '\x42' + '\x15' + '\x02' + '\x04' + '\x80' + '\0' + '\x02';
  head += Le16(TeleCrc(head));
  std::string text = std::string("A floppy for the tests") + '\0';
  std::string comment = Le16(static_cast<unsigned>(text.size()));
  comment.append("\x7E\x0B\x14\x0C\x00\x00", 6).append(text);
  std::string out = head + Le16(TeleCrc(comment)) + comment;
  for (unsigned step = 0; step < cylinders * kHeads; ++step) {
    unsigned track = cylinders * kHeads - 1 - step;
    unsigned cylinder = track / kHeads, side = track % kHeads;
    bool shortTrack = absent >= 0 && static_cast<unsigned>(absent) / kSectors == track;
    std::string fields{static_cast<char>(kSectors - (shortTrack ? 1 : 0)),
                       static_cast<char>(cylinder), static_cast<char>(side)};
    out += fields + static_cast<char>(TeleCrc(fields) & 0xFF);
    for (unsigned i = 0; i < kSectors; ++i) {
      unsigned number = i % 2 == 0 ? i / 2 + 1 : i / 2 + 10;
      int index = static_cast<int>(track * kSectors + number - 1);
      if (index == absent) continue;
      std::string data = raw.substr(index * kSectorSize, kSectorSize);
      char flags = index == unread ? '\x20' : index == skipped ? '\x10' : '\0';
      out += std::string{static_cast<char>(cylinder),
                         static_cast<char>(side),
                         static_cast<char>(number),
                         '\x02',
                         flags,
                         static_cast<char>(TeleCrc(data) & 0xFF)};
      if (flags != '\0') continue;
      std::string block(1, '\x02');
      bool pattern = true;
      for (std::size_t at = 2; at < data.size() && pattern; ++at)
        pattern = data[at] == data[at % 2];
      if (pattern) {
        block[0] = '\x01';
        block.append(Le16(kSectorSize / 2)).append(data, 0, 2);
      } else if ((track + i) % 2 == 0) {
        block[0] = '\0';
        block.append(data);
      } else {
        block.append(RunsOf(data));
      }
      out += Le16(static_cast<unsigned>(block.size())) + block;
    }
  }
  return out + '\xFF';
}

}  // namespace testing_support
