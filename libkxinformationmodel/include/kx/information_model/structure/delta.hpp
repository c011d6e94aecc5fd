#pragma once

#include <optional>
#include <stdexcept>

namespace kx::information_model {

/// The change thresholds of a variable: small, and optionally medium and large.
template <typename T>
class Delta {
public:
  explicit Delta(T small_delta) : small(std::move(small_delta)) {}

  /// std::invalid_argument when small is greater than medium.
  Delta(T small_delta, T medium_delta) : small(std::move(small_delta)), medium(std::move(medium_delta)) {
    check();
  }

  /// std::invalid_argument when small is greater than medium or large, or medium than large.
  Delta(T small_delta, T medium_delta, T large_delta)
      : small(std::move(small_delta)), medium(std::move(medium_delta)), large(std::move(large_delta)) {
    check();
  }

  T small;
  std::optional<T> medium;
  std::optional<T> large;

private:
  void check() const {
    if (medium && small > *medium) {
      throw std::invalid_argument("Small delta cannot be greater than medium delta.");
    }
    if (large && small > *large) {
      throw std::invalid_argument("Small delta cannot be greater than large delta.");
    }
    if (medium && large && *medium > *large) {
      throw std::invalid_argument("Medium delta cannot be greater than large delta.");
    }
  }
};

} // namespace kx::information_model
