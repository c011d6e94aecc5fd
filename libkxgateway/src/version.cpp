/*
 * Parses, prints and orders versions made of four dot-separated numbers, optionally followed by a
 * lowercase hex hash and a "-dirty" flag.
 */
#include "kx/gateway/version.hpp"

#include <regex>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace kx::gateway {

namespace {

// std::regex recurses per character; longer texts could exhaust the stack.
constexpr std::size_t MAX_VERSION_TEXT = 4096;

std::invalid_argument invalid_version(const std::string& text) {
  return std::invalid_argument("invalid version string '" + text + "'");
}

}  // namespace

Version::Version(std::uint64_t major, std::uint64_t minor, std::uint64_t patch,
                 std::uint64_t build, std::string hash, bool dirty)
    : major_number(major),
      minor_number(minor),
      patch_number(patch),
      build_number(build),
      hash(std::move(hash)),
      dirty(dirty) {}

Version::Version(const std::string& text) {
  if (text.size() > MAX_VERSION_TEXT) {
    throw invalid_version(text);
  }
  static const std::regex pattern(R"((\d+)\.(\d+)\.(\d+)\.(\d+)(-([0-9a-f]+)(-dirty)?)?[^]*)",
                                  std::regex::ECMAScript);
  std::smatch match;
  if (!std::regex_match(text, match, pattern)) {
    throw invalid_version(text);
  }
  // stoull throws std::out_of_range for a number above 64 bits.
  major_number = std::stoull(match[1].str());
  minor_number = std::stoull(match[2].str());
  patch_number = std::stoull(match[3].str());
  build_number = std::stoull(match[4].str());
  if (match[6].matched) {
    hash = match[6].str();
  }
  // The flag can be set only when a hash matched.
  dirty = match[7].matched;
}

// dirty is not considered.
bool Version::is_zero() const {
  return major_number == 0 && minor_number == 0 && patch_number == 0 && build_number == 0 &&
         hash.empty();
}

std::string Version::to_string() const {
  std::string text = std::to_string(major_number) + "." + std::to_string(minor_number) + "." +
                     std::to_string(patch_number) + "." + std::to_string(build_number);
  if (hash.empty()) {
    return text;
  }
  text += "-" + hash;
  if (dirty) {
    text += "-dirty";
  }
  return text;
}

bool Version::operator<(const Version& other) const {
  return std::tie(major_number, minor_number, patch_number, build_number, hash) <
         std::tie(other.major_number, other.minor_number, other.patch_number, other.build_number,
                  other.hash);
}

}  // namespace kx::gateway
