#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kx/information_model/structure/callback_restrain.hpp"
#include "kx/information_model/structure/delta.hpp"
#include "kx/information_model/structure/item.hpp"
#include "kx/information_model/structure/range.hpp"
#include "kx/information_model/structure/symbol_list.hpp"
#include "kx/information_model/structure/value.hpp"
#include "kx/information_model/utility/iso8601.hpp"

namespace kx::information_model {

/// The leaf of a model that carries a typed value with its time stamps and properties. Its
/// value type is fixed by the constructor. A write may pass through one on-change hook and is
/// reported to named listeners, in name order, with the value it replaced. Callers hold the
/// tree lock: exclusively for writes, the hook and the listeners running inside that hold.
class Variable : public Item {
public:
  using OnChange = std::function<void(Variable&, Value&)>;
  using OnChanged = std::function<void(const Variable&, const Value&)>;

  Variable(Value value, std::string description);
  Variable(const Variable& other) = default;

  /// A copy with the same listeners and hook.
  std::shared_ptr<Tree> clone() const override;

  const Value& get_value() const noexcept { return value_; }
  ValueTypeInfo get_value_type_info() const noexcept { return value_.get_type_info(); }
  bool operator==(const Value& value) const { return value_ == value; }
  bool operator!=(const Value& value) const { return value_ != value; }

  TimePoint get_timestamp() const noexcept { return timestamp_; }
  TimePoint get_modified_timestamp() const noexcept { return modified_timestamp_; }
  const symbol_list::QUALITY& get_quality() const noexcept { return quality_; }
  const symbol_list::LIMIT& get_limit() const noexcept { return limit_; }
  const std::string& get_engineering_unit() const noexcept { return engineering_unit_; }
  const std::optional<bool>& get_writable() const noexcept { return writable_; }
  const std::optional<Range<Value>>& get_range() const noexcept { return range_; }
  const std::optional<Delta<Value>>& get_delta() const noexcept { return delta_; }
  const std::optional<symbol_list::HISTORY_KIND>& get_history_kind() const noexcept { return history_kind_; }
  const std::optional<int>& get_fractional_digits() const noexcept { return fractional_digits_; }
  const std::optional<Value>& get_default_value() const noexcept { return default_value_; }

  OnChange get_on_change() const { return on_change_; }
  bool has_on_changed(const std::string& name) const { return listeners_.count(name) != 0; }
  /// std::out_of_range when no listener has that name.
  const OnChanged& get_on_changed(const std::string& name) const { return listeners_.at(name); }
  const std::map<std::string, OnChanged>& get_all_on_changed() const noexcept { return listeners_; }

  /// Stores a value: converted first when convert is set; BadValueTypeException when its type
  /// (or symbol list) differs from the held value's. With ON_CHANGE a set hook sees (and may
  /// change) the value first, and the store runs again without ON_CHANGE. Then the timestamp
  /// becomes now, the modified timestamp too when the value changed, and with ON_CHANGED every
  /// listener is called in name order with the previous value. Nothing is stored when the
  /// conversion, the type check or the hook fails; a listener's exception leaves after the store.
  void set_value(Value value, CALLBACK_RESTRAIN flags, bool convert);
  /// set_value(value, ALL, false).
  Variable& operator=(Value value);
  /// Writes a copy of the default value with ALL; std::logic_error "Default value not set".
  void reset_to_default_value();

  void set_timestamp(TimePoint timestamp) noexcept { timestamp_ = timestamp; }
  void set_modified_timestamp(TimePoint timestamp) noexcept { modified_timestamp_ = timestamp; }
  void set_quality(symbol_list::QUALITY quality) noexcept { quality_ = quality; }
  void set_limit(symbol_list::LIMIT limit) noexcept { limit_ = limit; }
  void set_engineering_unit(std::string unit) { engineering_unit_ = std::move(unit); }
  void set_writable(std::optional<bool> writable) noexcept { writable_ = writable; }
  void set_history_kind(std::optional<symbol_list::HISTORY_KIND> kind) noexcept { history_kind_ = kind; }
  void set_fractional_digits(std::optional<int> digits) noexcept { fractional_digits_ = digits; }
  /// BadValueTypeException when the minimum's value type differs from the held value's.
  void set_range(std::optional<Range<Value>> range);
  /// BadValueTypeException when the small delta's value type differs from the held value's.
  void set_delta(std::optional<Delta<Value>> delta);
  /// BadValueTypeException when the type differs; a symbol default must be a single symbol of
  /// the held symbol's list.
  void set_default_value(std::optional<Value> value);

  /// Replaces the hook; an empty function removes it.
  void set_on_change(OnChange on_change) { on_change_ = std::move(on_change); }
  /// Registers a listener; false (and the existing listener stays) when the name is taken.
  bool insert_on_changed(std::string name, OnChanged listener);
  /// Removes the listener; false when there was none.
  bool remove_on_changed(const std::string& name);

private:
  void check_type(const Value& value) const;

  Value value_;
  TimePoint timestamp_;
  TimePoint modified_timestamp_;
  symbol_list::QUALITY quality_ = symbol_list::QUALITY::good;
  symbol_list::LIMIT limit_ = symbol_list::LIMIT::none;
  std::string engineering_unit_;
  std::optional<bool> writable_;
  std::optional<Range<Value>> range_;
  std::optional<Delta<Value>> delta_;
  std::optional<symbol_list::HISTORY_KIND> history_kind_;
  std::optional<int> fractional_digits_;
  std::optional<Value> default_value_;
  std::map<std::string, OnChanged> listeners_;
  // Counts the changes of listeners_, so that a walk over them notices a listener adding or
  // removing listeners.
  std::uint64_t listeners_version_ = 0;
  OnChange on_change_;
};

} // namespace kx::information_model
