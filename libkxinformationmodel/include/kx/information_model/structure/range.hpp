#pragma once

#include <stdexcept>

namespace kx::information_model {

/// The range of a variable's value: minimum, then maximum.
template <typename T>
class Range {
public:
  /// std::invalid_argument when the minimum is greater than the maximum.
  Range(T minimum_value, T maximum_value) : minimum(std::move(minimum_value)), maximum(std::move(maximum_value)) {
    if (minimum > maximum) {
      throw std::invalid_argument("Minimum cannot be greater than maximum.");
    }
  }

  T minimum;
  T maximum;
};

} // namespace kx::information_model
