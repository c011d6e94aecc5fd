#pragma once

#include <cstddef>
#include <string>

#include "kx/information_model/structure/item.hpp"

namespace kx::information_model::json::detail {

/// The text of to_json(item, depth) as written with one tab per level, members in byte order,
/// UTF-8 unescaped and invalid UTF-8 replaced: the same bytes, written straight from the model
/// without building the document first. Fails as to_json does (when an item has several
/// faults, another one may be reported first).
std::string write_item(const Item& item, std::size_t depth);

} // namespace kx::information_model::json::detail
