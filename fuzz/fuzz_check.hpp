#pragma once

// Shared by the fuzz targets: a failed round trip is a finding, reported like a crash.

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_target.hpp"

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

/// The fuzz bytes one at a time, for targets that build their input from them; zeros once they
/// run out.
struct FuzzBytes {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  unsigned next() { return at < size ? data[at++] : 0u; }
};

/// A temporary directory, made at the first call and set as KX_ROOT, for parsers of files at fixed
/// paths; removed when the process exits normally.
inline const std::string& fuzz_root() {
  static const std::string root = [] {
    char directory[] = "/tmp/kx_fuzz_root.XXXXXX";
    check(::mkdtemp(directory) != nullptr, "a temporary directory");
    check(::setenv("KX_ROOT", directory, 1) == 0, "KX_ROOT set");
    return std::string(directory);
  }();
  static const bool removal_registered = std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(fuzz_root(), ignored);
  }) == 0;
  (void)removal_registered;
  return root;
}

/// Replaces the content of the file under fuzz_root() (path starting with "/") by the bytes.
inline std::string write_input(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const std::string file = fuzz_root() + path;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return file;
}

}  // namespace kx::fuzz
