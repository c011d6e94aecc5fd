#pragma once

#include <cstdint>
#include <string>

namespace kx::gateway {

/// A software version: four numbers, optionally the revision hash and the modified-source mark.
/// Text form: "major.minor.patch.build", then "-" and the hash, then "-dirty".
class Version {
 public:
  /// The zero version 0.0.0.0 without hash.
  Version() = default;
  Version(std::uint64_t major, std::uint64_t minor, std::uint64_t patch, std::uint64_t build,
          std::string hash, bool dirty);
  /// Parses a text that begins with a version; anything after the recognised part is ignored.
  /// Throws std::invalid_argument "invalid version string '<text>'" for any other text (and for
  /// texts longer than 4 KiB), std::out_of_range for a number beyond 64 bits.
  explicit Version(const std::string& text);
  virtual ~Version() = default;

  Version(const Version&) = default;
  Version& operator=(const Version&) = default;
  Version(Version&&) = default;
  Version& operator=(Version&&) = default;

  /// True when the four numbers are 0 and the hash is empty; the dirty mark does not count.
  bool is_zero() const;
  /// The text form; "-dirty" is written only after a hash.
  std::string to_string() const;
  /// Orders by the four numbers, then by the hash byte-wise; the dirty mark takes no part.
  bool operator<(const Version& other) const;

  std::uint64_t major_number = 0;
  std::uint64_t minor_number = 0;
  std::uint64_t patch_number = 0;
  std::uint64_t build_number = 0;
  /// Lower-case hexadecimal revision hash; empty when there is none.
  std::string hash;
  bool dirty = false;
};

}  // namespace kx::gateway
