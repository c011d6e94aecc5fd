#pragma once

// Shared by the fuzz targets: a failed round trip is a finding, reported like a crash.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kx::fuzz {

inline std::string text_of(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

inline void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

}  // namespace kx::fuzz
