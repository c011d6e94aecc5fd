/*
 * Marks the history-relevant variables of a function as historySuggested, chosen by its pattern
 * type. A timer function gets PV and SP, a control function gets PV and SP when present, and a
 * lid/door function gets its state. Other types are left as they are, and the call returns true in
 * every case that completes.
 */
#include "kx/information_model/logic/history_suggested_logic.hpp"

#include "kx/information_model/pattern/optional.hpp"
#include "kx/information_model/pattern/pattern_type.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/lid_door_function.hpp"
#include "kx/information_model/pattern/unit/timer_function.hpp"
#include "kx/information_model/pattern/var.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/symbol_list.hpp"
#include "kx/information_model/structure/value.hpp"

namespace kx::information_model::logic {
namespace {

using pattern::unit::ControlFunction;
using symbol_list::HISTORY_KIND;

void suggest(Variable& variable) { variable.set_history_kind(HISTORY_KIND::historySuggested); }

} // namespace

bool apply_history_suggested_logic(pattern::unit::Function& function) {
  Domain& domain = function.get_domain();
  const pattern_type::PatternType& type = domain.get_pattern_type();
  // The timer check runs first, so a type with several of these bases is handled as a timer.
  if (pattern_type::TIMER_FUNCTION.is_base_of(type)) {
    pattern::unit::TimerFunction timer(domain);
    suggest(timer.get_pv().get_variable());
    suggest(timer.get_sp().get_variable());
  } else if (pattern_type::CONTROL_FUNCTION.is_base_of(type)) {
    // A plain Function view is checked against CONTROL_FUNCTION before any variable is marked.
    pattern::unit::Function control(domain);
    control.check_pattern_type(pattern_type::CONTROL_FUNCTION);
    // PV is fetched without a presence check, while SP below is optional and is marked only when
    // present.
    suggest(domain.get_variable(ControlFunction<Value>::PATH_PV));
    pattern::Optional<pattern::Var<Value>> sp =
        pattern::make_optional<pattern::Var<Value>>(control, ControlFunction<Value>::PATH_SP);
    if (sp.has_value()) {
      suggest(sp->get_variable());
    }
  } else if (pattern_type::LID_DOOR_FUNCTION.is_base_of(type)) {
    suggest(pattern::unit::LidDoorFunction(domain).get_state().get_variable());
  }
  // True even when nothing was marked, so a caller cannot use the result to tell whether the
  // function's type matched.
  return true;
}

} // namespace kx::information_model::logic
