#pragma once

#include "kx/information_model/pattern/optional.hpp"

namespace kx::information_model::logic::detail {

/// The child an optional view was bound to, looked up again under its parent when the bound
/// item is gone; nullptr when the parent or the child is gone. Never creates the child, and a
/// view that was never bound stays absent.
template <typename T>
T* reach(pattern::Optional<T>& view) {
  return view.has_value() ? &*view : nullptr;
}

} // namespace kx::information_model::logic::detail
