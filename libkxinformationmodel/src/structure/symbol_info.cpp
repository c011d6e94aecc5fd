/*
 * Gives symbols an equality, an ordering and a stream form; both equality and ordering require the
 * same list name, so symbols from different lists are neither less nor greater than each other.
 */
#include "kx/information_model/structure/symbol_info.hpp"

#include <ostream>

namespace kx::information_model {

// Symbols are equal only when both the list name and the value match.
bool operator==(const SymbolInfo& a, const SymbolInfo& b) {
  return a.get_list_name() == b.get_list_name() && a.get_value() == b.get_value();
}

// Values are compared only within one list; for different lists this is false in both directions,
// so <= and >= both return true.
bool operator<(const SymbolInfo& a, const SymbolInfo& b) {
  return a.get_list_name() == b.get_list_name() && a.get_value() < b.get_value();
}

bool operator<=(const SymbolInfo& a, const SymbolInfo& b) { return !(b < a); }

bool operator>(const SymbolInfo& a, const SymbolInfo& b) { return b < a; }

bool operator>=(const SymbolInfo& a, const SymbolInfo& b) { return !(a < b); }

// Prints the symbol name followed by its value in parentheses.
std::ostream& operator<<(std::ostream& os, const SymbolInfo& symbol) {
  return os << symbol.get_name() << '(' << symbol.get_value() << ')';
}

} // namespace kx::information_model
