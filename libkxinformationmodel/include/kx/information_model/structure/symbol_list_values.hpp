#pragma once

#include <functional>
#include <map>
#include <string>

#include "kx/information_model/structure/symbol_info.hpp"
#include "kx/information_model/structure/symbol_list.hpp"

namespace kx::information_model::symbol_list {

/// Builds a SymbolInfo of one list from a symbol name.
using SymbolValueGetter = std::function<SymbolInfo(const std::string&)>;

/// The function that turns a symbol name of E into a SymbolInfo; a name that is not in the
/// list throws std::invalid_argument "Unknown symbol name.".
template <typename E>
SymbolValueGetter SYMBOL_LIST_VALUE_GETTER() {
  static_assert(is_symbol_list_v<E>, "not a symbol list enumeration");
  return [](const std::string& name) { return SymbolInfo(symbol_from_name<E>(name)); };
}

/// List name -> getter for every list that can be read by name. "common.DisqualificationReason"
/// has no entry. Built when the library is loaded; read-only afterwards.
extern const std::map<std::string, SymbolValueGetter> symbol_list_values;

/// The symbol of the named list with the given name. Throws std::invalid_argument "Symbol list
/// name <list name> not found" for a list without an entry, and "Unknown symbol name." for a
/// name that is not in the list.
SymbolInfo get_symbol_info(const std::string& list_name, const std::string& symbol_name);

} // namespace kx::information_model::symbol_list
