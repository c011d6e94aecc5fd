#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kx::information_model::symbol_list {

// One enumeration per symbol list; the enumerators are named like the symbols and numbered
// 0 to N-1 in list order.
#define KX_SYMBOL(name, description) name,
#define KX_SYMBOL_LIST(enumeration, list_name, list_description, ...) \
  enum class enumeration : std::uint32_t { __VA_ARGS__ };
#include "kx/information_model/structure/symbol_lists.def"
#undef KX_SYMBOL_LIST
#undef KX_SYMBOL

/// The constant tables of one symbol list. Specialised for every enumeration above:
/// - SIZE: the number of symbols;
/// - SYMBOLS: the values in list order (0, 1, ... SIZE-1);
/// - TEXTS: the list name, the list description, then for each symbol its name and its
///   description.
template <typename E>
struct SymbolList;

template <typename E>
struct is_symbol_list : std::false_type {};

template <typename E>
inline constexpr bool is_symbol_list_v = is_symbol_list<E>::value;

namespace detail {

template <typename E, std::size_t... I>
constexpr std::array<E, sizeof...(I)> make_symbols(std::index_sequence<I...>) {
  return {{static_cast<E>(I)...}};
}

} // namespace detail

#define KX_SYMBOL(name, description) #name, description,
#define KX_SYMBOL_LIST(enumeration, list_name, list_description, ...)                               \
  template <>                                                                                      \
  struct SymbolList<enumeration> {                                                                 \
    static constexpr std::string_view TEXTS[] = {list_name, list_description, __VA_ARGS__};        \
    static constexpr std::size_t SIZE = (std::size(TEXTS) - 2) / 2;                                \
    static constexpr std::array<enumeration, SIZE> SYMBOLS =                                       \
        detail::make_symbols<enumeration>(std::make_index_sequence<SIZE>{});                       \
  };                                                                                               \
  template <>                                                                                      \
  struct is_symbol_list<enumeration> : std::true_type {};
#include "kx/information_model/structure/symbol_lists.def"
#undef KX_SYMBOL_LIST
#undef KX_SYMBOL

/// The list name of E, "common." followed by the list's short name.
template <typename E>
constexpr std::string_view list_name() {
  return SymbolList<E>::TEXTS[0];
}

/// The name of the symbol at position index of E's list.
template <typename E>
constexpr std::string_view symbol_name(std::size_t index) {
  return SymbolList<E>::TEXTS[2 + 2 * index];
}

/// The description of the symbol at position index of E's list.
template <typename E>
constexpr std::string_view symbol_description(std::size_t index) {
  return SymbolList<E>::TEXTS[3 + 2 * index];
}

/// The symbol of E with exactly this name (case-sensitive, no trimming). Throws
/// std::invalid_argument "Unknown symbol name." when the list has no such symbol.
template <typename E>
E symbol_from_name(const std::string& name) {
  static_assert(is_symbol_list_v<E>, "not a symbol list enumeration");
  for (std::size_t i = 0; i < SymbolList<E>::SIZE; ++i) {
    if (symbol_name<E>(i) == name) {
      return SymbolList<E>::SYMBOLS[i];
    }
  }
  throw std::invalid_argument("Unknown symbol name.");
}

} // namespace kx::information_model::symbol_list
