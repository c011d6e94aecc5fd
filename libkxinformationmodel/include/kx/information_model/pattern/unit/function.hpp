#pragma once

#include <optional>
#include <string>

#include "kx/information_model/pattern/collection.hpp"
#include "kx/information_model/pattern/optional.hpp"
#include "kx/information_model/pattern/pattern.hpp"
#include "kx/information_model/pattern/pattern_type.hpp"
#include "kx/information_model/pattern/var.hpp"
#include "kx/information_model/structure/name.hpp"
#include "kx/information_model/structure/path.hpp"
#include "kx/information_model/structure/symbol_list.hpp"

namespace kx::information_model::pattern::unit {

class Functions;
template <typename T>
class ControlFunction;

/// One capability of a unit (type common.Function, or a derived function type): its item name,
/// and when a caller adds them, an enabled flag, an aggregate alarm state and sub-functions.
class Function : public Pattern {
public:
  static const Path PATH_ENABLED;
  static const Path PATH_ITEM_NAME;
  static const Path PATH_AGGREGATE_ALARM_STATE;
  static const Path PATH_FUNCTIONS;

  /// A new function domain with "ItemName" only.
  explicit Function(std::string item_name);
  Function();
  /// A view; InapplicablePattern unless the type is common.Function or derives from it.
  Function(Domain& domain);

  Var<std::string> get_item_name();
  void set_item_name(std::string item_name);

  Optional<Var<bool>> get_enabled();
  void set_enabled(std::optional<bool> enabled);
  Optional<Var<symbol_list::AGGREGATE_ALARM_STATE>> get_aggregate_alarm_state();
  void set_aggregate_alarm_state(std::optional<symbol_list::AGGREGATE_ALARM_STATE> state);
  /// The sub-functions; InapplicablePattern for a "Functions" child of another type.
  Optional<Functions> get_functions();
};

/// A collection of functions (type common.Collection[common.Function]): the elements are direct
/// children of the collection's domain, beside its counter. The element name "DomainVersion" is
/// refused with std::invalid_argument by every put and remove.
class Functions : public Pattern, public Collection<Functions, Function> {
public:
  Functions();
  /// A view; InapplicablePattern unless the type is common.Collection[common.Function] or derives
  /// from it. Adds the counter when it is missing.
  Functions(Domain& domain);

  /// The type an element must have to be iterated.
  static const std::optional<pattern_type::PatternType>& element_pattern_type();

  bool has_function(const Name& name) const;
  /// PathNotFoundException when absent, InapplicablePattern for a domain that is no function.
  Function get_function(const Name& name);
  /// Advances the counter, then stores a copy of the whole subtree (its type included) under the
  /// name and returns a view of the stored copy.
  Function put_function(const Name& name, const Function& function);
  /// Advances the counter, then removes the element (PathNotFoundException after the counter
  /// moved when there is none).
  void remove_function(const Name& name);

  /// The element viewed as F (InapplicablePattern naming F's type for a function of another
  /// kind, PathNotFoundException for a missing name).
  template <typename F = ControlFunction<double>>
  F get_typed_function(const Name& name) {
    return F(get_function(name).get_domain());
  }
  template <typename F = ControlFunction<double>>
  static F get_typed_function(Functions& functions, const Name& name) {
    return functions.get_typed_function<F>(name);
  }
  /// put_function, then the stored copy viewed as F.
  template <typename F = ControlFunction<double>>
  F put_typed_function(const Name& name, const F& function) {
    return F(put_function(name, function).get_domain());
  }
};

} // namespace kx::information_model::pattern::unit

namespace kx::information_model::pattern {
extern template class Collection<unit::Functions, unit::Function>;
extern template class detail::OptionalBase<unit::Functions>;
extern template class Optional<unit::Functions>;
} // namespace kx::information_model::pattern

// The typed-function helpers default to control functions.
#include "kx/information_model/pattern/unit/control_function.hpp"
