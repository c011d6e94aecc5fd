#pragma once

#include <cstddef>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kx/information_model/structure/absolute_path.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/item.hpp"
#include "kx/information_model/structure/path.hpp"
#include "kx/information_model/structure/symbol_info.hpp"
#include "kx/information_model/structure/value.hpp"
#include "kx/information_model/structure/variable.hpp"
#include "kx/information_model/utility/duration.hpp"
#include "kx/information_model/utility/iso8601.hpp"

namespace kx::information_model::json {

/// The item object of the JSON server with its subtree down to depth levels of children (0: the
/// item alone). std::invalid_argument "Unknown item type" for a link; std::logic_error
/// "Not implemented" for a value of type "unknown", "decimal" or "attachment".
nlohmann::json to_json(const Item& item, std::size_t depth);

/// The JSON form of a value: a scalar, or an array of the scalar forms of its elements.
nlohmann::json to_json(const Value& value);

namespace detail {

nlohmann::json to_json(const AbsolutePath& path);
nlohmann::json to_json(const Duration& duration);
nlohmann::json to_json(const TimePoint& time_point);
nlohmann::json to_json(const Path& path);
/// The symbol's name.
nlohmann::json to_json(const SymbolInfo& symbol);
nlohmann::json to_json(const Value& value);
/// The variable object without "description" and "absolutePath".
nlohmann::json to_json(const Variable& variable);
/// The domain object without "description" and "absolutePath".
nlohmann::json to_json(const Domain& domain, std::size_t depth);

/// The array of the scalar forms of the elements, in order. Provided for bool, std::string,
/// double, float, the signed and unsigned integers of 8 to 64 bits, TimePoint, Duration, Path,
/// AbsolutePath and SymbolInfo.
template <typename T>
nlohmann::json to_json(const std::vector<T>& values);

} // namespace detail

} // namespace kx::information_model::json
