// Infected samples for the tests, built from the layout of an infected file:
// the original program, its first three bytes replaced, and a 1701-byte body
// that carries the signature and the three original bytes, encrypted.
//
// The body holds no virus code: only the signature and the stored bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testing_support {

// A deterministic stand-in for a program of the given length.
std::string ProgramBytes(std::size_t length, std::uint32_t seed);

// The original first three bytes as the virus keeps them: a program shorter
// than three bytes is padded with zeros.
std::string FirstThree(const std::string& original);

// The last 1701 bytes of an infected file of the given length whose original
// first bytes were three: the signature and the stored bytes in their places.
std::string InfectedBody(std::uint64_t length, const std::string& three);

// The three original first bytes that an infected file (longer than 1701
// bytes) keeps in its body, decrypted as the layout defines it: what a heal
// must write back.
std::string StoredFirstThree(const std::string& infected);

// The original with the virus layout applied.
std::string InfectedCopy(const std::string& original);

// What healing must give back: the original, or its first three bytes as
// stored where the original was shorter than three.
std::string HealedForm(const std::string& original);

// A file of the given length with no signature at the signature's place, but
// the signature somewhere else.
std::string DecoyBytes(std::size_t length);

}  // namespace testing_support
