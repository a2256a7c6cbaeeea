#include "testing/generated_bytes.h"

namespace ombrel::testing {
namespace {

// The linear congruential step of the C standard's sample rand().
uint32_t Next(uint32_t& seed) {
  seed = seed * 1103515245u + 12345u;
  return seed;
}

}  // namespace

std::string NoisyBytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(Next(seed) >> 23);
  return bytes;
}

std::string RuleText(size_t size, uint32_t seed) {
  std::string text;
  text.reserve(size);
  while (text.size() < size) {
    text += "{\"rule\": " + std::to_string(Next(seed) % 1000) + ", \"level\": \"high\"},\n";
  }
  text.resize(size);
  return text;
}

}  // namespace ombrel::testing
