#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kx/information_model/pattern/optional.hpp"
#include "kx/information_model/pattern/unit/function.hpp"
#include "kx/information_model/pattern/var.hpp"
#include "kx/information_model/structure/path.hpp"
#include "kx/information_model/structure/symbol_list.hpp"
#include "kx/information_model/utility/duration.hpp"

namespace kx::information_model::pattern::unit {

/// A timer (type common.TimerFunction): its state, display mode, target time "SP", counted time
/// "PV", recently used targets and, when a caller adds it, a command. "State" follows "SP".
class TimerFunction : public Function {
public:
  static const Path PATH_CMD;
  static const Path PATH_STATE;
  static const Path PATH_DISPLAY_MODE;
  static const Path PATH_SP;
  static const Path PATH_SPS_RECENTLY_USED;
  static const Path PATH_PV;

  /// A new timer of that item name: "State" Off, "DisplayMode" Up, "SP" and "PV" 0 ms and an
  /// empty "SPsRecentlyUsed".
  explicit TimerFunction(std::string item_name);
  TimerFunction();
  /// A view; InapplicablePattern naming common.Function for a domain that is no function, naming
  /// common.TimerFunction for a function of another kind.
  TimerFunction(Domain& domain);

  Var<symbol_list::STATE> get_state();
  void set_state(symbol_list::STATE state);
  Var<symbol_list::TIMER_DISPLAY_MODE> get_display_mode();
  void set_display_mode(symbol_list::TIMER_DISPLAY_MODE mode);
  Var<Duration> get_sp();
  /// Writes "SP", then "State": Off for the largest duration (infinite), On for any other. A
  /// failure writing "SP" leaves "State" untouched.
  void set_sp(Duration sp);
  Var<std::vector<Duration>> get_sps_recently_used();
  void set_sps_recently_used(std::vector<Duration> sps);
  Var<Duration> get_pv();
  void set_pv(Duration pv);
  Optional<Var<symbol_list::CMD>> get_cmd();
  void set_cmd(std::optional<symbol_list::CMD> cmd);
};

} // namespace kx::information_model::pattern::unit
