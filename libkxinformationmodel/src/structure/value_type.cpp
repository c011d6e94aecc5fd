/*
 * Translates between VALUE_TYPE numbers and their names, both read from VALUE_TYPE_LIST, where the
 * name of number n sits at index 2 + 2n. The name map is built once during static initialisation;
 * the forward lookup indexes the list directly after a range check.
 */
#include "kx/information_model/structure/value_type.hpp"

#include <map>
#include <stdexcept>

namespace kx::information_model {

namespace {

std::map<std::string, VALUE_TYPE, std::less<>> build_name_index() {
  std::map<std::string, VALUE_TYPE, std::less<>> index;
  for (std::uint32_t number = 0; number < VALUE_TYPE_COUNT; ++number) {
    // Number 0 reads index 2 and number 1 reads index 4; emplace keeps the first type if two
    // numbers share a name.
    index.emplace(std::string(VALUE_TYPE_LIST[2 + 2 * number]), static_cast<VALUE_TYPE>(number));
  }
  return index;
}

const std::map<std::string, VALUE_TYPE, std::less<>> NAME_INDEX = build_name_index();

} // namespace

std::string_view value_type_name(VALUE_TYPE type) {
  const auto number = static_cast<std::uint32_t>(type);
  if (number >= VALUE_TYPE_COUNT) {
    throw std::out_of_range("Unknown value type.");
  }
  return VALUE_TYPE_LIST[2 + 2 * number];
}

std::optional<VALUE_TYPE> value_type_from_name(const std::string& name) {
  const auto found = NAME_INDEX.find(name);
  if (found == NAME_INDEX.end()) {
    return std::nullopt;
  }
  return found->second;
}

} // namespace kx::information_model
