// Bytes for fixtures, made from a seed by one small generator, so that every
// machine and every run builds the same files.
#ifndef OMBREL_TESTING_GENERATED_BYTES_H_
#define OMBREL_TESTING_GENERATED_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace ombrel::testing {

/// `size` bytes that deflate can hardly shrink, so that a file's size on disk
/// follows from its content.
std::string NoisyBytes(size_t size, uint32_t seed);

/// `size` bytes of JSON-like rule lines, which deflate shrinks well.
std::string RuleText(size_t size, uint32_t seed);

}  // namespace ombrel::testing

#endif  // OMBREL_TESTING_GENERATED_BYTES_H_
