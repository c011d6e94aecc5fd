#include "kx/information_model/logic/sps_recently_used_logic.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kx/information_model/exceptions.hpp"
#include "kx/information_model/pattern/detail/value_traits.hpp"
#include "kx/information_model/pattern/optional.hpp"
#include "kx/information_model/pattern/unit/timer_function.hpp"
#include "kx/information_model/pattern/var.hpp"
#include "kx/information_model/structure/symbol_list.hpp"
#include "kx/information_model/structure/value.hpp"
#include "kx/information_model/utility/debouncer.hpp"
#include "reach.hpp"

namespace kx::information_model::logic {
namespace {

using pattern::Optional;
using pattern::Var;
using pattern::unit::TimerFunction;
using symbol_list::STATE;
using symbol_list::UNIT_STATE;

const std::string LISTENER_NAME = "_SpsRecentlyUsedLogic";

/// Shared by the listener on "SP" and its recording callback. Every view rebinds to a re-created
/// child and counts as absent while its child is gone.
struct Data {
  Optional<Var<UNIT_STATE>> unit_state;
  Optional<Var<Value>> sp;
  Optional<Var<Value>> sps_recently_used;
  Optional<Var<bool>> enabled;
  Optional<Var<STATE>> state;
};

/// The list with the set point in front, its earlier copies gone and cut to count entries. A
/// full list loses its oldest entry first, also when it held the set point.
template <typename E>
std::vector<E> edited(std::vector<E> entries, const E& set_point, unsigned long count) {
  if (entries.size() == count) {
    entries.pop_back();
  }
  entries.erase(std::remove(entries.begin(), entries.end(), set_point), entries.end());
  entries.insert(entries.begin(), set_point);
  if (entries.size() > count) {
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(count), entries.end());
  }
  return entries;
}

template <typename E>
Value edited_value(const Value& list, const Value& set_point, unsigned long count) {
  return Value(edited(list.get<std::vector<E>>(), set_point.get<E>(), count));
}

Value edited_symbols(const Value& list, const Value& set_point, unsigned long count) {
  const Value::SymbolArray& held = list.get<Value::SymbolArray>();
  const SymbolInfo& symbol = set_point.get<SymbolInfo>();
  if (held.first.get_list_name() != symbol.get_list_name()) {
    throw BadValueTypeException();
  }
  return Value(held.first, edited(held.second, symbol, count));
}

/// The list after recording the set point. BadValueTypeException for an array set point or a
/// list that is no array of the set point's type, std::logic_error for a type without operations.
Value recorded(const Value& list, const Value& set_point, unsigned long count) {
  const ValueTypeInfo& type = set_point.get_type_info();
  if (type.is_array()) {
    throw BadValueTypeException();
  }
  if (!pattern::detail::has_operations(type.get_type())) {
    throw std::logic_error("Not implemented");
  }
  if (!(list.get_type_info() == ValueTypeInfo(type.get_type(), true))) {
    throw BadValueTypeException();
  }
  switch (type.get_type()) {
  case VALUE_TYPE::BOOLEAN:
    return edited_value<bool>(list, set_point, count);
  case VALUE_TYPE::STRING:
    return edited_value<std::string>(list, set_point, count);
  case VALUE_TYPE::DOUBLE:
    return edited_value<double>(list, set_point, count);
  case VALUE_TYPE::FLOAT:
    return edited_value<float>(list, set_point, count);
  case VALUE_TYPE::LONG:
    return edited_value<std::int64_t>(list, set_point, count);
  case VALUE_TYPE::INT:
    return edited_value<std::int32_t>(list, set_point, count);
  case VALUE_TYPE::SHORT:
    return edited_value<std::int16_t>(list, set_point, count);
  case VALUE_TYPE::BYTE:
    return edited_value<std::int8_t>(list, set_point, count);
  case VALUE_TYPE::UNSIGNED_LONG:
    return edited_value<std::uint64_t>(list, set_point, count);
  case VALUE_TYPE::UNSIGNED_INT:
    return edited_value<std::uint32_t>(list, set_point, count);
  case VALUE_TYPE::UNSIGNED_SHORT:
    return edited_value<std::uint16_t>(list, set_point, count);
  case VALUE_TYPE::UNSIGNED_BYTE:
    return edited_value<std::uint8_t>(list, set_point, count);
  case VALUE_TYPE::DATE_TIME:
    return edited_value<TimePoint>(list, set_point, count);
  case VALUE_TYPE::DURATION:
    return edited_value<Duration>(list, set_point, count);
  case VALUE_TYPE::PATH:
    return edited_value<Path>(list, set_point, count);
  case VALUE_TYPE::ABSOLUTE_PATH:
    return edited_value<AbsolutePath>(list, set_point, count);
  case VALUE_TYPE::SYMBOL_LIST:
    return edited_symbols(list, set_point, count);
  case VALUE_TYPE::UNKNOWN:
  case VALUE_TYPE::DECIMAL:
  case VALUE_TYPE::ATTACHMENT:
    break;
  }
  throw std::logic_error("Not implemented");
}

/// Whether a set point written now may count as used: the unit does not run automatically, and
/// the function is not disabled and, when it has a state, "On".
bool may_record(Data& data) {
  Var<UNIT_STATE>* unit_state = detail::reach(data.unit_state);
  if (!unit_state || unit_state->get() == UNIT_STATE::AutomaticallyRunning) {
    return false;
  }
  if (Var<bool>* enabled = detail::reach(data.enabled); enabled && !enabled->get()) {
    return false;
  }
  if (Var<STATE>* state = detail::reach(data.state); state && state->get() != STATE::On) {
    return false;
  }
  return true;
}

} // namespace

bool apply_sps_recently_used_logic(pattern::unit::Unit& unit, pattern::unit::Function& function,
                                   std::chrono::milliseconds settle_time, unsigned long count) {
  if (count == 0) {
    throw std::invalid_argument("Count must be at least 1.");
  }
  Optional<Var<Value>> sp = pattern::make_optional<Var<Value>>(function, TimerFunction::PATH_SP);
  Optional<Var<Value>> list = pattern::make_optional<Var<Value>>(function, TimerFunction::PATH_SPS_RECENTLY_USED);
  if (!sp.has_value() || !list.has_value()) {
    return false;
  }
  // A unit without "UnitState" fails here, before anything is written.
  unit.get_unit_state();
  auto data = std::make_shared<Data>(
      Data{pattern::make_optional<Var<UNIT_STATE>>(unit, pattern::unit::Unit::PATH_UNIT_STATE), std::move(sp),
           std::move(list), function.get_enabled(),
           pattern::make_optional<Var<STATE>>(function, TimerFunction::PATH_STATE)});

  Var<Value>& sps_recently_used = *data->sps_recently_used;
  Value current = sps_recently_used.get_variable().get_value();
  const ValueTypeInfo type = current.get_type_info();
  if (!pattern::detail::has_operations(type.get_type())) {
    throw std::logic_error("Not implemented");
  }
  if (!type.is_array()) {
    throw BadValueTypeException();
  }
  sps_recently_used.set_value(std::move(current), CALLBACK_RESTRAIN::ALL, false);

  auto debouncer = std::make_shared<utility::Debouncer<Value>>(
      [data, count](const std::optional<Value>&, const Value& settled) {
        if (Var<Value>* list_view = detail::reach(data->sps_recently_used)) {
          list_view->set_value(recorded(list_view->get_variable().get_value(), settled, count), CALLBACK_RESTRAIN::ALL,
                               false);
        }
      },
      settle_time);
  Var<Value>& watched = *data->sp;
  return watched.insert_on_changed(LISTENER_NAME, [data, debouncer](const Var<Value>&, const Value&) {
    // Held here: the listeners of the list may withdraw this one while it runs.
    const std::shared_ptr<Data> held_data = data;
    const std::shared_ptr<utility::Debouncer<Value>> held_debouncer = debouncer;
    if (!may_record(*held_data)) {
      held_debouncer->clear_candidate();
      return;
    }
    if (Var<Value>* set_point = detail::reach(held_data->sp)) {
      held_debouncer->update(set_point->get_variable().get_value());
    }
  });
}

bool withdraw_sps_recently_used_logic(pattern::unit::Function& function) {
  Optional<Var<Value>> sp = pattern::make_optional<Var<Value>>(function, TimerFunction::PATH_SP);
  Var<Value>* bound = detail::reach(sp);
  return bound ? bound->remove_on_changed(LISTENER_NAME) : false;
}

} // namespace kx::information_model::logic
