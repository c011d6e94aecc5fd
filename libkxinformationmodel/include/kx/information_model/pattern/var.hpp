#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kx/information_model/pattern/detail/item_wrapper.hpp"
#include "kx/information_model/pattern/detail/value_traits.hpp"
#include "kx/information_model/structure/callback_restrain.hpp"
#include "kx/information_model/structure/range.hpp"

namespace kx::information_model::pattern {

/// A typed view of one variable (or the owner of a new one): reads and writes T instead of the
/// untyped Value. It holds no copy of the value; every read goes to the variable.
template <typename T>
class Var : public detail::VariableWrapper {
public:
  using Traits = detail::ValueTraits<T>;
  using Listener = std::function<void(const Var<T>& variable, const T& previous)>;

  /// Owns a new variable holding the value a created child of this type holds.
  Var() : VariableWrapper(Traits::created(), "") {}
  /// Owns a new variable holding the value.
  Var(T initial, std::string description) : VariableWrapper(Traits::to_value(std::move(initial)), std::move(description)) {}
  /// A view of the variable; its type is not checked.
  Var(Variable& variable) : VariableWrapper(variable) {}

  /// The value as T; BadValueTypeException when it holds another type (or symbol list).
  T get() const { return Traits::from_value(get_variable().get_value()); }

  /// Writes the value with the hook and the listeners and no conversion.
  void set(T value) { set_value(std::move(value), CALLBACK_RESTRAIN::ALL, false); }

  /// Variable::set_value of the value; BadValueTypeException when the variable holds another
  /// type. A value of a type without operations ("unknown") is refused with std::logic_error
  /// "Not implemented" before the hook runs and anything is stored.
  void set_value(T value, CALLBACK_RESTRAIN flags = CALLBACK_RESTRAIN::ALL, bool convert = false) {
    Variable& variable = get_variable();
    Value written = Traits::to_value(std::move(value));
    if constexpr (std::is_same_v<T, Value>) {
      if (!detail::has_operations(written.get_type_info().get_type()) &&
          written.get_type_info() == variable.get_value_type_info()) {
        throw std::logic_error("Not implemented");
      }
    }
    variable.set_value(std::move(written), flags, convert);
  }

  /// Registers a named listener that receives a view of the variable and the previous value as
  /// T; false when the name is taken (that listener stays). When called, the adapter throws
  /// BadValueTypeException for a previous value of another type and std::bad_function_call for
  /// an empty listener.
  bool insert_on_changed(std::string name, Listener listener);

  /// The range from the pair (low, high); an empty argument clears it.
  void set_range(const std::optional<std::pair<T, T>>& range) {
    if (!range) {
      VariableWrapper::set_range(std::nullopt);
      return;
    }
    VariableWrapper::set_range(Range<Value>(Traits::to_value(range->first), Traits::to_value(range->second)));
  }
};

template <typename T>
bool Var<T>::insert_on_changed(std::string name, Listener listener) {
  auto held = std::make_shared<const Listener>(std::move(listener));
  return get_variable().insert_on_changed(std::move(name), [held](const Variable& variable, const Value& previous) {
    const Var<T> view(const_cast<Variable&>(variable));
    const T typed = Traits::from_value(previous);
    (*held)(view, typed);
  });
}

extern template class Var<Value>;
extern template class Var<bool>;
extern template class Var<std::string>;
extern template class Var<Path>;
extern template class Var<symbol_list::ALARM_STATE>;
extern template class Var<symbol_list::STATE>;
extern template class Var<symbol_list::LID_STATE>;
extern template class Var<symbol_list::AGGREGATE_ALARM_STATE>;
extern template class Var<symbol_list::ACTIVE_PROGRAM_STATE>;

} // namespace kx::information_model::pattern
