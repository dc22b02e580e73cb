// Bytes from a seeded generator, the same in every run.
#ifndef KYV_TESTS_SUPPORT_RANDOM_BYTES_H_
#define KYV_TESTS_SUPPORT_RANDOM_BYTES_H_

#include <cstddef>
#include <random>
#include <vector>

namespace kyv::testing {

inline std::vector<std::byte> RandomBytes(std::size_t length, std::mt19937& random) {
  std::vector<std::byte> bytes(length);
  for (std::byte& b : bytes) b = static_cast<std::byte>(random());
  return bytes;
}

}  // namespace kyv::testing

#endif  // KYV_TESTS_SUPPORT_RANDOM_BYTES_H_
