#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "kx/information_model/structure/value.hpp"

namespace kx::information_model::serialization {

/// The type text of a value: the type name, "seq/" in front for an array, "/" and the list
/// name behind for symbols, such as "seq/symbollist/common.AlarmState".
std::string value_type_text(const Value& value);

/// The JSON form of a value; std::logic_error "Not implemented" for the types without one.
nlohmann::json value_to_json(const Value& value);

/// Reads a value of the type from JSON; list_name is used for symbols only. A JSON kind the
/// type does not take gives the JSON library's type error, a non-array for an array type
/// BadValueTypeException, a floating-point number outside the range of an integer or float
/// type BadValueTypeException too.
Value value_from_json(const ValueTypeInfo& type_info, const std::string& list_name, const nlohmann::json& json);

/// Reads a value of the type of the template; symbols come from the template's list.
Value value_from_json_like(const Value& like, const nlohmann::json& json);

} // namespace kx::information_model::serialization
