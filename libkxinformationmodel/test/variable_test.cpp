/*
 * Exercises Variable: the defaults of a new variable, and set_value with its single on-change hook
 * and its named on-changed listeners under each CALLBACK_RESTRAIN choice. It also covers refused
 * stores, the listener registry, listeners that throw or edit the set while running, default
 * values, clones, and the type checks of the range, delta and default setters. Recorder logs every
 * hook and listener call as a text line, and age() backdates both timestamps so a test can tell
 * which stamps a step renewed.
 */
#include "kx/information_model/structure/variable.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kx/information_model/structure/domain.hpp"

namespace {

using namespace kx::information_model;

Value int_value(std::int32_t n) { return Value(n); }

// Records hook and listener calls of one variable as text lines.
class Recorder {
public:
  // The hook doubles the written number before it is stored and logs the number as written, so
  // writing 2 stores 4 and logs "hook 2"; pass false to install listeners only.
  void install(Variable& variable, bool hook = true) {
    if (hook) {
      variable.set_on_change([this](Variable&, Value& value) {
        const std::int32_t in = value.get<std::int32_t>();
        value = int_value(in * 2);
        lines.push_back("hook " + std::to_string(in));
      });
    }
    // Inserted as "b" then "a", so tests can show that listeners are called in name order rather
    // than insertion order.
    for (const char* name : {"b", "a"}) {
      EXPECT_TRUE(variable.insert_on_changed(name, [this, name](const Variable& v, const Value& previous) {
        std::ostringstream line;
        line << "listener " << name << " " << &v << " prev=" << previous << " now=" << v.get_value();
        lines.push_back(line.str());
      }));
    }
  }

  std::string listener(const char* name, const Variable& v, int previous, int now) const {
    std::ostringstream line;
    line << "listener " << name << " " << &v << " prev=" << previous << " now=" << now;
    return line.str();
  }

  // Hands back the lines so far and empties the log, so each check sees only the calls since the
  // last take.
  std::vector<std::string> take() { return std::exchange(lines, {}); }

  std::vector<std::string> lines;
};

// A value-initialized time point; a new variable's stamps differ from it, so a stamp still equal
// to OLD after a step was not renewed.
const TimePoint OLD{};

void age(Variable& v) {
  v.set_timestamp(OLD);
  v.set_modified_timestamp(OLD);
}

// Quality starts good, pinned also as the number 14, and limit starts none. Both stamps start
// equal, the optional properties start unset, and the type info comes from the held value, here a
// scalar double.
TEST(VariableTest, NewVariable) {
  const Variable v(Value(1.5), "a double");
  EXPECT_EQ(v.get_item_type(), ITEM_TYPE::VARIABLE);
  EXPECT_EQ(v.get_description(), "a double");
  EXPECT_EQ(v.get_quality(), symbol_list::QUALITY::good);
  EXPECT_EQ(static_cast<int>(v.get_quality()), 14);
  EXPECT_EQ(v.get_limit(), symbol_list::LIMIT::none);
  EXPECT_EQ(v.get_engineering_unit(), "");
  EXPECT_EQ(v.get_timestamp(), v.get_modified_timestamp());
  EXPECT_NE(v.get_timestamp(), OLD);
  EXPECT_FALSE(v.get_writable() || v.get_range() || v.get_delta() || v.get_history_kind() ||
               v.get_fractional_digits() || v.get_default_value());
  EXPECT_FALSE(v.get_on_change());
  EXPECT_TRUE(v.get_all_on_changed().empty());
  EXPECT_TRUE(v == Value(1.5));
  EXPECT_TRUE(v != Value(2.5));
  EXPECT_EQ(v.get_value_type_info(), ValueTypeInfo(VALUE_TYPE::DOUBLE, false));
}

TEST(VariableTest, WritesRunTheHookAndTheListenersAsAsked) {
  Variable v(int_value(0), "");
  Recorder recorder;
  recorder.install(v);

  struct Case {
    std::int32_t written;
    CALLBACK_RESTRAIN flags;
    std::int32_t held;
    bool hook;
    bool listeners;
    bool modified;
  };
  // Each row runs on the value the row before left. Writing 2 with ALL: the hook makes 4 and the
  // listeners see 0 then 4. Writing 8 over 8 with ON_CHANGED still runs the listeners, but the
  // modified stamp stays OLD because the value did not change. ON_CHANGE alone doubles 9 to 18
  // without listeners, and NONE stores 5 as written.
  const std::vector<Case> cases = {
      {2, CALLBACK_RESTRAIN::ALL, 4, true, true, true},
      {4, CALLBACK_RESTRAIN::ALL, 8, true, true, true},
      {8, CALLBACK_RESTRAIN::ON_CHANGED, 8, false, true, false},  // the same value again
      {9, CALLBACK_RESTRAIN::ON_CHANGE, 18, true, false, true},
      {5, CALLBACK_RESTRAIN::NONE, 5, false, false, true},
  };
  std::int32_t previous = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    age(v);
    // The last argument forbids conversion; the refused-store test shows that true lets an int be
    // stored into a double.
    v.set_value(int_value(c.written), c.flags, false);
    EXPECT_EQ(v.get_value(), int_value(c.held));
    std::vector<std::string> expected;
    if (c.hook) {
      expected.push_back("hook " + std::to_string(c.written));
    }
    if (c.listeners) {
      // In name order, with the value the store replaced.
      expected.push_back(recorder.listener("a", v, previous, c.held));
      expected.push_back(recorder.listener("b", v, previous, c.held));
    }
    EXPECT_EQ(recorder.take(), expected);
    // The plain timestamp is renewed by every accepted store, even one of an equal value.
    EXPECT_NE(v.get_timestamp(), OLD);
    EXPECT_EQ(v.get_modified_timestamp() != OLD, c.modified);
    if (c.modified) {
      EXPECT_EQ(v.get_modified_timestamp(), v.get_timestamp());
    }
    previous = c.held;
  }

  // Assignment behaves like set_value with ALL: the hook turns 1 into 2 and both listeners run,
  // giving three lines.
  v = int_value(1);
  EXPECT_EQ(v.get_value(), int_value(2));
  EXPECT_EQ(recorder.take().size(), 3u);
}

// Every row must throw from set_value and leave value, timestamp and listeners untouched. The type
// check covers array against scalar and symbols of another list, also inside arrays. It also
// covers the value after the hook, so a hook that assigns or swaps in a double is refused.
// Allowing conversion still keeps 1.5 out of an int.
TEST(VariableTest, RefusedStoresChangeNothing) {
  struct Case {
    const char* what;
    Value held;
    std::function<void(Variable&)> setup;
    Value written;
    bool convert;
  };
  const auto retyping_hook = [](Variable& v) { v.set_on_change([](Variable&, Value& value) { value = Value(1.0); }); };
  const auto changing_hook = [](Variable& v) {
    v.set_on_change([](Variable&, Value& value) {
      Value replacement(1.0);
      std::swap(value, replacement);
    });
  };
  const std::vector<Case> cases = {
      {"int into double", Value(0.5), {}, int_value(2), false},
      {"array into scalar", int_value(0), {}, Value(std::vector<std::int32_t>{1}), false},
      {"convert refused", int_value(0), {}, Value(1.5), true},
      {"symbol of another list", Value(SymbolInfo(symbol_list::ALARM_STATE::Idle)), {},
       Value(SymbolInfo(symbol_list::LIMIT::high)), false},
      {"array element of another list",
       Value(SymbolInfo(symbol_list::ALARM_STATE::Idle), {SymbolInfo(symbol_list::ALARM_STATE::Idle)}), {},
       Value(SymbolInfo(symbol_list::ALARM_STATE::Idle), {SymbolInfo(symbol_list::LIMIT::high)}), false},
      {"hook assigns another type", int_value(0), retyping_hook, int_value(3), false},
      {"hook swaps in another type", int_value(0), changing_hook, int_value(3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Variable v(c.held, "");
    if (c.setup) {
      c.setup(v);
    }
    bool called = false;
    v.insert_on_changed("l", [&](const Variable&, const Value&) { called = true; });
    age(v);
    EXPECT_ANY_THROW(v.set_value(c.written, CALLBACK_RESTRAIN::ALL, c.convert));
    EXPECT_EQ(v.get_value(), c.held);
    EXPECT_EQ(v.get_timestamp(), OLD);
    EXPECT_FALSE(called);
  }
  Variable v(Value(0.5), "");
  EXPECT_THROW(v.set_value(int_value(2), CALLBACK_RESTRAIN::ALL, false), BadValueTypeException);
  v.set_value(int_value(2), CALLBACK_RESTRAIN::ALL, true);
  EXPECT_EQ(v.get_value(), Value(2.0));
}

// Names are unique keys: a second insert under "a" returns false and keeps the first listener, as
// the single "first a" call shows. A missing name throws std::out_of_range with the exact text
// checked below, and remove reports whether anything was removed.
TEST(VariableTest, ListenerRegistry) {
  Variable v(int_value(0), "");
  std::vector<std::string> calls;
  EXPECT_TRUE(v.insert_on_changed("a", [&](const Variable&, const Value&) { calls.push_back("first a"); }));
  EXPECT_FALSE(v.insert_on_changed("a", [&](const Variable&, const Value&) { calls.push_back("second a"); }));
  EXPECT_TRUE(v.has_on_changed("a"));
  EXPECT_FALSE(v.has_on_changed("b"));
  v = int_value(1);
  EXPECT_EQ(calls, (std::vector<std::string>{"first a"}));
  try {
    v.get_on_changed("b");
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "map::at");
  }
  EXPECT_TRUE(v.remove_on_changed("a"));
  EXPECT_FALSE(v.remove_on_changed("a"));
  EXPECT_TRUE(v.get_all_on_changed().empty());
}

// A throwing listener escapes from the assignment only after the value and the modified stamp were
// stored; "a" ran before it in name order and "c" after it never runs. An empty std::function as
// listener fails the same way with std::bad_function_call.
TEST(VariableTest, FailingListenersLeaveAfterTheStore) {
  Variable v(int_value(0), "");
  std::vector<std::string> calls;
  v.insert_on_changed("a", [&](const Variable&, const Value&) { calls.push_back("a"); });
  v.insert_on_changed("b", [](const Variable&, const Value&) { throw std::runtime_error("listener failed"); });
  v.insert_on_changed("c", [&](const Variable&, const Value&) { calls.push_back("c"); });
  age(v);
  EXPECT_THROW(v = int_value(1), std::runtime_error);
  EXPECT_EQ(v.get_value(), int_value(1));
  EXPECT_NE(v.get_modified_timestamp(), OLD);
  EXPECT_EQ(calls, (std::vector<std::string>{"a"}));

  Variable empty(int_value(0), "");
  empty.insert_on_changed("empty", Variable::OnChanged());
  EXPECT_THROW(empty = int_value(1), std::bad_function_call);
  EXPECT_EQ(empty.get_value(), int_value(1));
}

// Listener "a" removes "b" during the walk, so "b" is skipped and "c" still runs.
TEST(VariableTest, ListenersMayRemoveListenersWhileRunning) {
  Variable v(int_value(0), "");
  std::vector<std::string> calls;
  v.insert_on_changed("a", [&](const Variable& self, const Value&) {
    calls.push_back("a");
    const_cast<Variable&>(self).remove_on_changed("b");
  });
  v.insert_on_changed("b", [&](const Variable&, const Value&) { calls.push_back("b"); });
  v.insert_on_changed("c", [&](const Variable&, const Value&) { calls.push_back("c"); });
  v = int_value(1);
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "c"}));
}

// The walk goes on after the running listener's name once the set changed, for names kept
// inline and for long ones alike.
TEST(VariableTest, ListenersMayAddAndRemoveListenersWhileRunning) {
  // On the first run the first listener removes "b" and adds "0" and "d". "0" sorts before the
  // running name and is not reached, while "c" and the new "d" are. The second run starts at "0",
  // and the re-inserts of "0" and "d" return false, so nothing is doubled. The 70-character name
  // still sorts between "0" and "b".
  for (const std::string& first : {std::string("a"), std::string(70, 'a')}) {
    SCOPED_TRACE(first.size());
    Variable v(int_value(0), "");
    std::vector<std::string> calls;
    v.insert_on_changed(first, [&](const Variable& self, const Value&) {
      calls.push_back("first");
      auto& variable = const_cast<Variable&>(self);
      variable.remove_on_changed("b");
      variable.insert_on_changed("0", [&](const Variable&, const Value&) { calls.push_back("0"); });
      variable.insert_on_changed("d", [&](const Variable&, const Value&) { calls.push_back("d"); });
    });
    v.insert_on_changed("b", [&](const Variable&, const Value&) { calls.push_back("b"); });
    v.insert_on_changed("c", [&](const Variable&, const Value&) { calls.push_back("c"); });
    v = int_value(1);
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "c", "d"}));
    calls.clear();
    v = int_value(2);
    EXPECT_EQ(calls, (std::vector<std::string>{"0", "first", "c", "d"}));
  }
}

// Without a default, reset throws std::logic_error with the text checked below. A reset is an
// ordinary store: the hook turns the default 3 into 6 and both listeners run, while the kept
// default stays 3. Passing nullopt clears it.
TEST(VariableTest, DefaultValue) {
  Variable v(int_value(0), "");
  try {
    v.reset_to_default_value();
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Default value not set");
  }
  Recorder recorder;
  recorder.install(v);
  v.set_default_value(int_value(3));
  v.reset_to_default_value();
  EXPECT_EQ(v.get_value(), int_value(6));
  EXPECT_EQ(recorder.take().size(), 3u);
  EXPECT_EQ(*v.get_default_value(), int_value(3));
  v.set_default_value(std::nullopt);
  EXPECT_FALSE(v.get_default_value());
}

// The clone carries the hook and both listeners, but writes to it leave the original at 0; the
// listener lines hold the clone's address, so listeners receive the variable that was written.
TEST(VariableTest, ClonesReactLikeTheOriginal) {
  Variable v(int_value(0), "");
  Recorder recorder;
  recorder.install(v);
  const auto clone = std::static_pointer_cast<Variable>(v.clone());
  EXPECT_TRUE(clone->get_on_change());
  EXPECT_EQ(clone->get_all_on_changed().size(), 2u);
  *clone = int_value(3);
  EXPECT_EQ(clone->get_value(), int_value(6));
  EXPECT_EQ(v.get_value(), int_value(0));
  EXPECT_EQ(recorder.take(), (std::vector<std::string>{"hook 3", recorder.listener("a", *clone, 0, 6),
                                                       recorder.listener("b", *clone, 0, 6)}));
}

TEST(VariableTest, PropertySettersCheckTypes) {
  const Value idle = Value(SymbolInfo(symbol_list::ALARM_STATE::Idle));
  const Value high = Value(SymbolInfo(symbol_list::ALARM_STATE::WarnHigh));
  struct Case {
    const char* what;
    Value held;
    std::function<void(Variable&)> set;
    bool accepted;
  };
  // Range and delta accept the variable's type or arrays of its element type, while a default must
  // match the held type, so an int array default for an int variable is refused. Symbols must come
  // from the held symbol's list: WarnHigh passes for an Idle variable, LIMIT::low does not. A
  // refused setter leaves the property unset.
  const std::vector<Case> cases = {
      {"range of the type", Value(1.0), [](Variable& v) { v.set_range(Range<Value>(Value(0.0), Value(2.0))); }, true},
      {"range of another type", Value(1.0),
       [](Variable& v) { v.set_range(Range<Value>(int_value(0), int_value(2))); }, false},
      {"range of arrays of the element type", Value(1.0),
       [](Variable& v) { v.set_range(Range<Value>(Value(std::vector<double>{0.0}), Value(std::vector<double>{2.0}))); },
       true},
      {"delta of the type", int_value(0), [](Variable& v) { v.set_delta(Delta<Value>(int_value(1), int_value(2))); },
       true},
      {"delta of another type", int_value(0), [](Variable& v) { v.set_delta(Delta<Value>(Value(1.0))); }, false},
      {"default of the type", int_value(0), [](Variable& v) { v.set_default_value(int_value(5)); }, true},
      {"default of the array type", int_value(0),
       [](Variable& v) { v.set_default_value(Value(std::vector<std::int32_t>{5})); }, false},
      {"default symbol of the list", idle, [&](Variable& v) { v.set_default_value(high); }, true},
      {"default symbol of another list", idle,
       [](Variable& v) { v.set_default_value(Value(SymbolInfo(symbol_list::LIMIT::low))); }, false},
      {"default array of symbols", Value(SymbolInfo(symbol_list::ALARM_STATE::Idle), {}),
       [&](Variable& v) { v.set_default_value(Value(SymbolInfo(symbol_list::ALARM_STATE::Idle), {})); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Variable v(c.held, "");
    if (c.accepted) {
      EXPECT_NO_THROW(c.set(v));
      EXPECT_TRUE(v.get_range() || v.get_delta() || v.get_default_value());
    } else {
      EXPECT_THROW(c.set(v), BadValueTypeException);
      EXPECT_FALSE(v.get_range() || v.get_delta() || v.get_default_value());
    }
  }
}

// A range or delta may switch between scalar and array of one element type. A double one throws
// and keeps the previous value, so the maximum stays 2 and the small delta stays 3. A one-argument
// Delta leaves medium unset.
TEST(VariableTest, RangeAndDeltaMayChangeBetweenScalarAndArrayOfTheElementType) {
  Variable v(int_value(0), "");
  v.set_range(Range<Value>(int_value(0), int_value(10)));
  const Value low(std::vector<std::int32_t>{0, 1});
  const Value high(std::vector<std::int32_t>{5, 6});
  ASSERT_NO_THROW(v.set_range(Range<Value>(low, high)));
  EXPECT_EQ(v.get_range()->minimum, low);
  EXPECT_EQ(v.get_range()->maximum, high);
  ASSERT_NO_THROW(v.set_range(Range<Value>(int_value(1), int_value(2))));
  EXPECT_EQ(v.get_range()->maximum, int_value(2));
  EXPECT_THROW(v.set_range(Range<Value>(Value(0.0), Value(1.0))), BadValueTypeException);
  EXPECT_EQ(v.get_range()->maximum, int_value(2));

  v.set_delta(Delta<Value>(Value(std::vector<std::int32_t>{1}), Value(std::vector<std::int32_t>{2})));
  ASSERT_NO_THROW(v.set_delta(Delta<Value>(int_value(3))));
  EXPECT_EQ(v.get_delta()->small, int_value(3));
  EXPECT_FALSE(v.get_delta()->medium);
  EXPECT_THROW(v.set_delta(Delta<Value>(Value(1.0))), BadValueTypeException);
  EXPECT_EQ(v.get_delta()->small, int_value(3));
}

// The constructors throw std::invalid_argument on bad order; an empty expected text means no
// throw, and equal minimum and maximum pass. Delta compares small with medium, then small with
// large, then medium with large: (2, 1, 3) reports small over medium, (2, 3, 1) small over large.
TEST(VariableTest, RangeAndDeltaOrder) {
  struct Case {
    std::function<void()> build;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {[] { Range<Value>(int_value(2), int_value(1)); }, "Minimum cannot be greater than maximum."},
      {[] { Range<Value>(int_value(1), int_value(1)); }, ""},
      {[] { Delta<Value>(int_value(2), int_value(1)); }, "Small delta cannot be greater than medium delta."},
      {[] { Delta<Value>(int_value(2), int_value(1), int_value(3)); },
       "Small delta cannot be greater than medium delta."},
      {[] { Delta<Value>(int_value(2), int_value(3), int_value(1)); },
       "Small delta cannot be greater than large delta."},
      {[] { Delta<Value>(int_value(1), int_value(3), int_value(2)); },
       "Medium delta cannot be greater than large delta."},
      {[] { Delta<Value>(int_value(1), int_value(2), int_value(3)); }, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    std::string failure;
    try {
      cases[i].build();
    } catch (const std::invalid_argument& e) {
      failure = e.what();
    }
    EXPECT_EQ(failure, cases[i].failure);
  }
}

// Quality, limit, unit, writability, history kind and fractional digits change without renewing
// the timestamp and without calling the hook or any listener.
TEST(VariableTest, SettersOfPlainProperties) {
  Variable v(int_value(0), "");
  Recorder recorder;
  recorder.install(v);
  age(v);
  v.set_quality(symbol_list::QUALITY::bad);
  v.set_limit(symbol_list::LIMIT::high);
  v.set_engineering_unit("mm");
  v.set_writable(true);
  v.set_history_kind(symbol_list::HISTORY_KIND::historyAvailable);
  v.set_fractional_digits(2);
  EXPECT_EQ(v.get_quality(), symbol_list::QUALITY::bad);
  EXPECT_EQ(v.get_limit(), symbol_list::LIMIT::high);
  EXPECT_EQ(v.get_engineering_unit(), "mm");
  EXPECT_EQ(v.get_writable(), true);
  EXPECT_EQ(v.get_history_kind(), symbol_list::HISTORY_KIND::historyAvailable);
  EXPECT_EQ(v.get_fractional_digits(), 2);
  EXPECT_EQ(v.get_timestamp(), OLD);
  EXPECT_TRUE(recorder.take().empty());
}

} // namespace
