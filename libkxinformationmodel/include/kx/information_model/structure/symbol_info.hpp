#pragma once

#include <cstring>
#include <iosfwd>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "kx/information_model/structure/symbol_list.hpp"

namespace kx::information_model {

/// One symbol of one symbol list, without the caller knowing the enumeration: its list, its
/// value and its name. Two machine words held inline; never allocates.
class SymbolInfo {
public:
  /// The operations every symbol list provides.
  class Concept {
  public:
    virtual ~Concept() = default;
    virtual const std::string& get_name() const = 0;
    /// Selects the symbol with this name; std::invalid_argument "Unknown symbol name." otherwise.
    virtual void set_name(const std::string& name) = 0;
    virtual unsigned int get_value() const = 0;
    /// Selects the symbol at this position; std::invalid_argument "Unknown symbol value." otherwise.
    virtual void set_value(unsigned int index) = 0;
    virtual const std::string& get_list_name() const = 0;
    /// The names of all symbols of the list, in list order.
    virtual const std::vector<std::string>& get_symbols() const = 0;
    /// The address of the held enumeration value. Compare the list name before reading.
    virtual const void* get_symbol_address() const = 0;
    virtual void* get_symbol_address() = 0;
    /// A value of the same list holding the named symbol.
    virtual SymbolInfo from_symbol_name(const std::string& name) const = 0;
  };

  template <typename E>
  class Model final : public Concept {
  public:
    explicit Model(E value) : value_(value) {}

    const std::string& get_name() const override {
      return get_symbols().at(static_cast<std::size_t>(value_));
    }

    void set_name(const std::string& name) override { value_ = symbol_list::symbol_from_name<E>(name); }

    unsigned int get_value() const override { return static_cast<unsigned int>(value_); }

    void set_value(unsigned int index) override {
      if (index >= symbol_list::SymbolList<E>::SIZE) {
        throw std::invalid_argument("Unknown symbol value.");
      }
      value_ = symbol_list::SymbolList<E>::SYMBOLS[index];
    }

    const std::string& get_list_name() const override {
      static const std::string LIST_NAME(symbol_list::list_name<E>());
      return LIST_NAME;
    }

    const std::vector<std::string>& get_symbols() const override {
      static const std::vector<std::string> SYMBOLS = [] {
        std::vector<std::string> names;
        names.reserve(symbol_list::SymbolList<E>::SIZE);
        for (std::size_t i = 0; i < symbol_list::SymbolList<E>::SIZE; ++i) {
          names.emplace_back(symbol_list::symbol_name<E>(i));
        }
        return names;
      }();
      return SYMBOLS;
    }

    const void* get_symbol_address() const override { return &value_; }
    void* get_symbol_address() override { return &value_; }

    SymbolInfo from_symbol_name(const std::string& name) const override {
      return SymbolInfo(symbol_list::symbol_from_name<E>(name));
    }

  private:
    static_assert(sizeof(E) == 4, "symbol list enumerations are 32 bits wide");
    E value_;
  };

  template <typename E, typename = std::enable_if_t<symbol_list::is_symbol_list_v<E>>>
  SymbolInfo(E value) {
    static_assert(sizeof(Model<E>) <= sizeof(buffer_) && alignof(Model<E>) <= alignof(void*),
                  "a symbol model must fit the inline buffer");
    ::new (static_cast<void*>(buffer_)) Model<E>(value);
  }

  // Every model is a dispatch pointer and one 32-bit value with nothing to release, so a copy is
  // a copy of the buffer.
  SymbolInfo(const SymbolInfo& other) noexcept { std::memcpy(buffer_, other.buffer_, sizeof(buffer_)); }

  /// Copies other into this object and returns a copy of the result.
  SymbolInfo operator=(SymbolInfo other) noexcept {
    get_concept().~Concept();
    std::memcpy(buffer_, other.buffer_, sizeof(buffer_));
    return *this;
  }

  ~SymbolInfo() { get_concept().~Concept(); }

  Concept& get_concept() noexcept { return *std::launder(reinterpret_cast<Concept*>(buffer_)); }
  const Concept& get_concept() const noexcept {
    return *std::launder(reinterpret_cast<const Concept*>(buffer_));
  }

  const std::string& get_list_name() const { return get_concept().get_list_name(); }
  const std::vector<std::string>& get_symbols() const { return get_concept().get_symbols(); }
  const std::string& get_name() const { return get_concept().get_name(); }
  void set_name(const std::string& name) { get_concept().set_name(name); }
  unsigned int get_value() const { return get_concept().get_value(); }
  void set_value(unsigned int index) { get_concept().set_value(index); }
  SymbolInfo from_symbol_name(const std::string& name) const { return get_concept().from_symbol_name(name); }

private:
  alignas(void*) unsigned char buffer_[2 * sizeof(void*)];
};

/// Same list and same value.
bool operator==(const SymbolInfo& a, const SymbolInfo& b);
/// Within one list by value; values of different lists are never smaller than one another.
bool operator<(const SymbolInfo& a, const SymbolInfo& b);
bool operator<=(const SymbolInfo& a, const SymbolInfo& b);
bool operator>(const SymbolInfo& a, const SymbolInfo& b);
bool operator>=(const SymbolInfo& a, const SymbolInfo& b);
/// The symbol name followed by its value in parentheses, for example "good(14)".
std::ostream& operator<<(std::ostream& os, const SymbolInfo& symbol);

} // namespace kx::information_model
