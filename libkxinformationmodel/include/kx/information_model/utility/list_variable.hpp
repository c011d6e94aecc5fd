#pragma once

#include <utility>
#include <vector>

#include "kx/information_model/pattern/var.hpp"

namespace kx::information_model {

/// Appends one element to a list variable (one write of the whole list).
template <typename T>
void append(pattern::Var<std::vector<T>> list, T element) {
  std::vector<T> elements = list.get();
  elements.push_back(std::move(element));
  list.set(std::move(elements));
}

} // namespace kx::information_model
