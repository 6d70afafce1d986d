#include "testing/sample.h"

namespace testing_support {

namespace {

constexpr std::size_t BodyLength = 1701;
constexpr std::size_t SignatureFromEnd = 1674;
constexpr std::size_t StoredFromEnd = 1655;  // offset 11 of the block at L - 1666
const std::string SignatureText = "141$FLu";

unsigned Low(std::uint32_t word) {
  return word & 0xFF;
}
unsigned High(std::uint32_t word) {
  return (word >> 8) & 0xFF;
}

// The key of the byte at position p of a file of length L: the byte is
// covered by the low bytes of the 16-bit words p + 0x100 and L - p that start
// at p, and by the high bytes of the words (p - 1) + 0x100 and L - (p - 1)
// that start one byte before it.
unsigned char KeyAt(std::uint32_t p, std::uint32_t length) {
  std::uint32_t load = (p + 0x100) & 0xFFFF;
  std::uint32_t loadBefore = (p - 1 + 0x100) & 0xFFFF;
  std::uint32_t distance = (length - p) & 0xFFFF;
  std::uint32_t distanceBefore = (length - p + 1) & 0xFFFF;
  return static_cast<unsigned char>(Low(load) ^ Low(distance) ^ High(loadBefore) ^
                                    High(distanceBefore));
}

}  // namespace

std::string ProgramBytes(std::size_t length, std::uint32_t seed) {
  std::string bytes(length, '\0');
  std::uint32_t state = seed * 2654435761u + 12345u;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 16);
  }
  if (length > 0) bytes[0] = static_cast<char>(0xEB);  // a short jump, as many programs start
  return bytes;
}

std::string FirstThree(const std::string& original) {
  std::string three = original.substr(0, 3);
  three.resize(3, '\0');
  return three;
}

std::string InfectedBody(std::uint64_t length, const std::string& three) {
  std::string body;
  for (std::size_t i = 0; i < BodyLength; ++i) body += static_cast<char>(0x90 ^ (i * 7));
  body.replace(BodyLength - SignatureFromEnd, SignatureText.size(), SignatureText);
  // Only the low 16 bits of a position or a length reach a key.
  for (std::uint32_t k = 0; k < 3; ++k) {
    std::uint64_t p = length - StoredFromEnd + k;
    body[BodyLength - StoredFromEnd + k] =
        static_cast<char>(static_cast<unsigned char>(three[k]) ^
                          KeyAt(static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(length)));
  }
  return body;
}

std::string StoredFirstThree(const std::string& infected) {
  std::string three;
  std::uint64_t length = infected.size();
  for (std::uint32_t k = 0; k < 3; ++k) {
    std::uint64_t p = length - StoredFromEnd + k;
    three +=
        static_cast<char>(static_cast<unsigned char>(infected[p]) ^
                          KeyAt(static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(length)));
  }
  return three;
}

std::string InfectedCopy(const std::string& original) {
  std::string file = original + InfectedBody(original.size() + BodyLength, FirstThree(original));
  // The virus's own jump replaces the first three bytes.
  file[0] = static_cast<char>(0xE9);
  file[1] = static_cast<char>(original.size() & 0xFF);
  file[2] = static_cast<char>((original.size() >> 8) & 0xFF);
  return file;
}

std::string HealedForm(const std::string& original) {
  return original.size() >= 3 ? original : FirstThree(original);
}

std::string DecoyBytes(std::size_t length) {
  std::string bytes = ProgramBytes(length, 7);
  bytes.replace(0, SignatureText.size(), SignatureText);
  bytes.replace(length - SignatureFromEnd - 1, SignatureText.size(), SignatureText);
  return bytes;
}

}  // namespace testing_support
