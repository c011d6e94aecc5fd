// Cost of one process-value write with the common logic applied, on a control function of a unit
// with 5, 20 and 80 control functions, each with an alarm monitor with four limits, a set point,
// its recently-used list and an aggregate alarm state:
// - steady: the same in-band value every time, settle time 1000 ms (the device services' setting);
//   every write evaluates the monitor and rewrites its state, the function's and the unit's
//   aggregate alarm state;
// - alternating: 42 and 35 in turn with settle time 0, so that every write reports a new state;
// against the anchor, a bare Variable::set_value on a variable without listeners.
// The counter "writes" is the number of variable writes (set_value calls with listeners) that one
// PV write makes, counted once before timing.

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kx/information_model/logic/common_logic.hpp"
#include "kx/information_model/pattern/system.hpp"
#include "kx/information_model/pattern/unit/alarm_monitor.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/unit.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/item.hpp"
#include "kx/information_model/structure/variable.hpp"

namespace {

using namespace kx::information_model;
using namespace std::chrono_literals;
using pattern::unit::AlarmMonitor;
using pattern::unit::ControlFunction;
using pattern::unit::Functions;
using pattern::unit::Unit;

const std::string COUNTER = "~count";

ControlFunction<double> make_control(const std::string& name) {
  ControlFunction<double> function(name);
  function.set_aggregate_alarm_state(symbol_list::AGGREGATE_ALARM_STATE::Idle);
  function.set_sp(37.0);
  function->put_variable(ControlFunction<double>::PATH_SPS_RECENTLY_USED, Variable(Value(std::vector<double>{}), ""),
                         std::nullopt);
  AlarmMonitor<double> monitor = function.get_alarm_monitor().get_or_create();
  monitor.set_alarm_low(25.0);
  monitor.set_warn_low(30.0);
  monitor.set_warn_high(40.0);
  monitor.set_alarm_high(45.0);
  return function;
}

void for_each_variable(Domain& domain, const std::function<void(Variable&)>& visit) {
  for (const auto& child : domain.get_children()) {
    Item& item = static_cast<Item&>(*child.tree);
    if (item.get_item_type() == ITEM_TYPE::VARIABLE) {
      visit(static_cast<Variable&>(item));
    } else if (item.get_item_type() == ITEM_TYPE::DOMAIN) {
      for_each_variable(static_cast<Domain&>(item), visit);
    }
  }
}

struct Model {
  Model(int functions, std::chrono::milliseconds settle_time) {
    Unit unit = system.get_units().get_or_create().put_unit("Unit1", Unit("Unit1", "gw", "unit1"));
    Functions collection = unit.get_functions().get_or_create();
    for (int index = 0; index < functions; ++index) {
      const std::string name = "F" + std::to_string(index);
      collection.put_function(name, make_control(name));
    }
    logic::apply_common_logic(system, settle_time);
    target.emplace(collection.get_typed_function<ControlFunction<double>>("F0"));
  }

  /// The variable writes of one PV write of the value.
  int writes_of(double pv) {
    int writes = 0;
    for_each_variable(system.get_domain(), [&writes](Variable& variable) {
      variable.insert_on_changed(COUNTER, [&writes](const Variable&, const Value&) { ++writes; });
    });
    target->set_pv(pv);
    for_each_variable(system.get_domain(), [](Variable& variable) { variable.remove_on_changed(COUNTER); });
    return writes;
  }

  pattern::System system{"sys", "inc", "gw", "0001"};
  std::optional<ControlFunction<double>> target;
};

void BM_BareSetValue(benchmark::State& state) {
  Variable variable(Value(0.0), "");
  double pv = 35.0;
  for (auto _ : state) {
    variable.set_value(Value(pv), CALLBACK_RESTRAIN::ALL, false);
    pv = pv == 35.0 ? 42.0 : 35.0;
  }
  state.counters["writes"] = 1;
}
BENCHMARK(BM_BareSetValue);

void BM_PvWriteSteady(benchmark::State& state) {
  Model model(static_cast<int>(state.range(0)), 1000ms);
  model.target->set_pv(35.0);
  state.counters["writes"] = model.writes_of(35.0);
  for (auto _ : state) {
    model.target->set_pv(35.0);
  }
}
BENCHMARK(BM_PvWriteSteady)->Arg(5)->Arg(20)->Arg(80);

void BM_PvWriteAlternating(benchmark::State& state) {
  Model model(static_cast<int>(state.range(0)), 0ms);
  model.target->set_pv(35.0);
  state.counters["writes"] = model.writes_of(42.0);
  model.target->set_pv(35.0);
  double pv = 42.0;
  for (auto _ : state) {
    model.target->set_pv(pv);
    pv = pv == 35.0 ? 42.0 : 35.0;
  }
}
BENCHMARK(BM_PvWriteAlternating)->Arg(5)->Arg(20)->Arg(80);

} // namespace

BENCHMARK_MAIN();
