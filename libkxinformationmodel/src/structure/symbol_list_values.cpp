/*
 * Maps each symbol list name to a getter that turns a symbol name into a SymbolInfo of that list.
 * A fixed table is filled once from the known list enumerations, and get_symbol_info looks up the
 * list by name before passing the symbol name to that list's getter.
 */
#include "kx/information_model/structure/symbol_list_values.hpp"

#include <stdexcept>

namespace kx::information_model::symbol_list {

namespace {

// One table entry for enumeration E: its list name as the key and its value getter.
template <typename E>
std::pair<const std::string, SymbolValueGetter> entry() {
  return {std::string(list_name<E>()), SYMBOL_LIST_VALUE_GETTER<E>()};
}

} // namespace

// Keyed by list name, so a lookup by the name of a list that is not entered here fails.
const std::map<std::string, SymbolValueGetter> symbol_list_values = {
    entry<ACTIVE_PROGRAM_STATE>(),
    entry<AGGREGATE_ALARM_STATE>(),
    entry<ALARM_MODE>(),
    entry<ALARM_STATE>(),
    entry<CMD>(),
    entry<EVENT_VISIBILITY>(),
    entry<HISTORY_KIND>(),
    entry<INSPECTION_STATE>(),
    entry<KIND>(),
    entry<LID_CMD>(),
    entry<LID_STATE>(),
    entry<LIMIT>(),
    entry<OPERATIONAL_READINESS>(),
    entry<PRIORITY>(),
    entry<QUALIFICATION_STATUS>(),
    entry<QUALITATIVE_QUANTIFICATION>(),
    entry<QUALITY>(),
    entry<RECURRING_TASK_RESULT>(),
    entry<SOFTWARE_UPDATE_CMD>(),
    entry<SOFTWARE_UPDATE_STATE>(),
    entry<STATE>(),
    entry<TIMER_DISPLAY_MODE>(),
    entry<UNIT_STATE>(),
};

// An unknown list name throws invalid_argument here; an unknown symbol name is left to that list's
// getter.
SymbolInfo get_symbol_info(const std::string& list_name, const std::string& symbol_name) {
  const auto found = symbol_list_values.find(list_name);
  if (found == symbol_list_values.end()) {
    throw std::invalid_argument("Symbol list name " + list_name + " not found");
  }
  // The getter decides what happens for a symbol name that is not in the list.
  return found->second(symbol_name);
}

} // namespace kx::information_model::symbol_list
