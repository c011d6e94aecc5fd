// Cost of the event listeners inside the writes of watched variables: Variable::set_value(v, ALL,
// false) on the sample model's Temp/SP, Temp/State and Temp/AlarmMonitor/State after the common
// registration, with the value unchanged and with a change that never settles (two values in
// turn), against the same writes on a copy of the model without listeners; and one device pass
// (every variable of the model written ten times under one exclusive lock) on both.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kx/information_model/event/event_dao_dummy.hpp"
#include "kx/information_model/event/generation/common_events.hpp"
#include "kx/information_model/pattern/system.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/information_model.hpp"
#include "kx/information_model/structure/variable.hpp"
#include "kx/information_model/testing/sample_model.hpp"

namespace {

using namespace kx::information_model;
using namespace std::chrono_literals;

struct Models {
  Models() : listened(testing::make_sample_model()), bare(testing::make_sample_model()) {
    pattern::System system(listened->get_information_tree());
    event::generation::raise_common_events(dao, system, 1000ms);
  }
  static Models& get() {
    static Models models;
    return models;
  }
  Domain& root(bool with_listeners) { return (with_listeners ? listened : bare)->get_information_tree(); }

  event::EventDAODummy dao;
  std::shared_ptr<InformationModel> listened;
  std::shared_ptr<InformationModel> bare;
};

const char* const PATHS[] = {"Units/U1/Functions/Temp/SP", "Units/U1/Functions/Temp/State",
                             "Units/U1/Functions/Temp/AlarmMonitor/State"};

Value other_value(const Value& value) {
  if (value.get_type_info().get_type() == VALUE_TYPE::DOUBLE) {
    return Value(value.get<double>() + 1.0);
  }
  SymbolInfo symbol = value.get<SymbolInfo>();
  symbol.set_value(symbol.get_value() == 0 ? 1 : 0);
  return Value(symbol);
}

// Arguments: the variable (index into PATHS), listeners (1) or not (0), changing (1) or not (0).
void BM_Write(benchmark::State& state) {
  Variable& variable = Models::get().root(state.range(1) != 0).get_variable(PATHS[state.range(0)]);
  const Value first = variable.get_value();
  const Value second = state.range(2) != 0 ? other_value(first) : first;
  bool toggle = false;
  for (auto _ : state) {
    variable.set_value(toggle ? second : first, CALLBACK_RESTRAIN::ALL, false);
    toggle = !toggle;
  }
  variable.set_value(first, CALLBACK_RESTRAIN::ALL, false);
  state.SetLabel(std::string(PATHS[state.range(0)]) + (state.range(1) != 0 ? " listeners" : " bare") +
                 (state.range(2) != 0 ? " changing" : " unchanged"));
}
BENCHMARK(BM_Write)->ArgsProduct({{0, 1, 2}, {0, 1}, {0, 1}});

void collect(Tree& node, std::vector<Variable*>& found) {
  for (const ChildEntry& entry : node.get_children()) {
    if (auto* variable = dynamic_cast<Variable*>(entry.tree.get())) {
      found.push_back(variable);
    } else if (dynamic_cast<Domain*>(entry.tree.get()) != nullptr) {
      collect(*entry.tree, found);
    }
  }
}

// Argument: listeners (1) or not (0).
void BM_DevicePass(benchmark::State& state) {
  Domain& root = Models::get().root(state.range(0) != 0);
  std::vector<Variable*> variables;
  collect(root, variables);
  for (auto _ : state) {
    root.lock();
    for (int round = 0; round < 10; ++round) {
      for (Variable* variable : variables) {
        variable->set_value(variable->get_value(), CALLBACK_RESTRAIN::ALL, false);
      }
    }
    root.unlock();
  }
  state.SetLabel(std::to_string(variables.size()) + " variables" + (state.range(0) != 0 ? " listeners" : " bare"));
}
BENCHMARK(BM_DevicePass)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
