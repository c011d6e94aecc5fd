/*
 * Tests the typed view Var over variables, the small Place pattern, the Optional wrapper that
 * make_optional returns for a named child, and the PathListEdit helper that edits a path list and
 * writes it back. An Optional names a child of a pattern's domain and creates, binds or removes it
 * lazily as it is read or assigned. The fixture builds an InformationModel whose root holds one
 * Device domain, wraps that domain in a Pattern, and offers watch to record every change
 * notification of a variable with its previous value. Tests create or remove children through the
 * domain behind an Optional's back, then check its binding, type checks, notifications,
 * serialization and behaviour once its parent is gone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kx/information_model/pattern/detail/path_list_edit.hpp"
#include "kx/information_model/pattern/optional.hpp"
#include "kx/information_model/pattern/pattern.hpp"
#include "kx/information_model/pattern/var.hpp"
#include "kx/information_model/serialization/serialization_handler.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/information_model.hpp"
#include "kx/information_model/structure/variable.hpp"
#include "kx/testsupport/error_text.hpp"

#include "pattern_test_support.hpp"

namespace kx::information_model::pattern {
namespace {

using kx::information_model::test::document_of;
using kx::testsupport::error_of;
using nlohmann::json;
using serialization::PROPERTIES;
using serialization::SerializationHandler;

// PATTERN_TYPE|VALUE_TYPE|VALUE
constexpr std::uint32_t DOCUMENT = 26;

// A small pattern with one mandatory child, for optional child domains.
class Place : public Pattern {
public:
  // The one child every new Place gets: a string variable named Room.
  static inline const Path PATH_ROOM{"Room"};
  // Makes a Location pattern with a domain of its own and puts an empty-string Room into it, so an
  // Optional that creates a Place also creates its Room.
  Place() : Pattern(pattern_type::LOCATION, "", std::nullopt) {
    get_domain().put_variable(PATH_ROOM, Var<std::string>("", "").get_variable(), std::nullopt);
  }
  // Wraps an existing domain as a Location pattern without adding any children.
  Place(Domain& domain) : Pattern(domain, pattern_type::LOCATION) {}
  // Returns a new typed view at each call, over whatever variable the domain holds at Room at that
  // time.
  Var<std::string> get_room() { return Var<std::string>(get_domain().get_variable(PATH_ROOM)); }
};

// A model holding one device domain, on which the optional children are made.
class PatternChildrenTest : public ::testing::Test {
protected:
  // Members are built in declaration order, so model exists before device wraps the Device domain
  // that model's tree holds.
  PatternChildrenTest() : model(make_root(), nullptr), device(model.get_information_tree().get_domain("Device"), pattern_type::DEVICE) {}

  // The root is a System domain with one empty Device domain inside, handed to the model by value.
  static Domain make_root() {
    Domain root(pattern_type::SYSTEM, "", std::nullopt);
    root.put_domain("Device", Domain(pattern_type::DEVICE, "", std::nullopt), std::nullopt);
    return root;
  }

  Domain& device_domain() { return device.get_domain(); }

  // Counts the calls of a listener on the variable at the path, with the previous values.
  std::shared_ptr<std::vector<Value>> watch(const Path& path) {
    // The record is shared with the listener, so the test reads after the call what the listener
    // appends.
    auto previous = std::make_shared<std::vector<Value>>();
    // Registered under the key watch; each call appends the value held before the change.
    device_domain().get_variable(path).insert_on_changed(
        "watch", [previous](const Variable&, const Value& before) { previous->push_back(before); });
    return previous;
  }

  InformationModel model;
  Pattern device;
};

TEST_F(PatternChildrenTest, CreatedChildrenHoldTheValuesOfTheirTypes) {
  *make_optional<Var<bool>>(device, "Bool");
  // Dereferencing the Bool child above created it just as get_or_create does; each child starts
  // with its type's default value.
  make_optional<Var<int>>(device, "Int").get_or_create();
  make_optional<Var<unsigned int>>(device, "UnsignedInt").get_or_create();
  make_optional<Var<double>>(device, "Double").get_or_create();
  make_optional<Var<std::string>>(device, "String").get_or_create();
  make_optional<Var<Duration>>(device, "Duration").get_or_create();
  // Arrow access also creates the child before the read.
  make_optional<Var<TimePoint>>(device, "DateTime")->get();
  make_optional<Var<Path>>(device, "Path").get_or_create();
  make_optional<Var<symbol_list::STATE>>(device, "State").get_or_create();
  make_optional<Var<std::vector<double>>>(device, "Doubles").get_or_create();
  make_optional<Var<std::vector<std::string>>>(device, "Strings").get_or_create();
  make_optional<Var<std::vector<Duration>>>(device, "Durations").get_or_create();
  make_optional<Var<std::vector<unsigned int>>>(device, "UnsignedInts").get_or_create();
  make_optional<Var<std::vector<Path>>>(device, "Paths").get_or_create();
  make_optional<Var<std::vector<AbsolutePath>>>(device, "AbsolutePaths").get_or_create();
  make_optional<Var<Value>>(device, "Untyped").get_or_create();
  make_optional<Place>(device, "Place").get_or_create();

  // The untyped child has no operations, so its value has no JSON form; only its kind is checked.
  const Variable& untyped = device_domain().get_variable("Untyped");
  // Var<Value> makes a variable of unknown value type that is not a list; it is removed before
  // serializing.
  EXPECT_EQ(untyped.get_value_type_info(), ValueTypeInfo(VALUE_TYPE::UNKNOWN, false));
  EXPECT_EQ(untyped.get_description(), "");
  EXPECT_EQ(untyped.get_order(), NO_EXPLICIT_ORDER);
  device_domain().remove_variable("Untyped");

  SerializationHandler handler;
  // The literal 26 equals DOCUMENT; adding DESCRIPTION makes every entry carry its empty
  // description.
  handler.serialize(device_domain(), PROPERTIES::DESCRIPTION | 26, std::nullopt);
  // Defaults are zero numbers, false, empty strings, paths and lists, the epoch for dateTime, PT0S
  // for duration and Off for the State list; Place appears as a Location domain with its Room.
  json expected = json::parse(R"({
    "/Device": {"type": "domain", "description": "", "patternType": "common.Device"},
    "/Device/Bool": {"type": "variable", "description": "", "valueType": "boolean", "value": false},
    "/Device/Int": {"type": "variable", "description": "", "valueType": "int", "value": 0},
    "/Device/UnsignedInt": {"type": "variable", "description": "", "valueType": "unsignedInt", "value": 0},
    "/Device/Double": {"type": "variable", "description": "", "valueType": "double", "value": 0.0},
    "/Device/String": {"type": "variable", "description": "", "valueType": "string", "value": ""},
    "/Device/Duration": {"type": "variable", "description": "", "valueType": "duration", "value": "PT0S"},
    "/Device/DateTime": {"type": "variable", "description": "", "valueType": "dateTime", "value": "1970-01-01T00:00:00.000Z"},
    "/Device/Path": {"type": "variable", "description": "", "valueType": "path", "value": ""},
    "/Device/State": {"type": "variable", "description": "", "valueType": "symbollist/common.State", "value": "Off"},
    "/Device/Doubles": {"type": "variable", "description": "", "valueType": "seq/double", "value": []},
    "/Device/Strings": {"type": "variable", "description": "", "valueType": "seq/string", "value": []},
    "/Device/Durations": {"type": "variable", "description": "", "valueType": "seq/duration", "value": []},
    "/Device/UnsignedInts": {"type": "variable", "description": "", "valueType": "seq/unsignedInt", "value": []},
    "/Device/Paths": {"type": "variable", "description": "", "valueType": "seq/path", "value": []},
    "/Device/AbsolutePaths": {"type": "variable", "description": "", "valueType": "seq/absolutePath", "value": []},
    "/Device/Place": {"type": "domain", "description": "", "patternType": "common.Location"},
    "/Device/Place/Room": {"type": "variable", "description": "", "valueType": "string", "value": ""}
  })");
  const json actual = handler.get_json();
  EXPECT_EQ(actual, expected) << actual.dump(1);
  // Children created through Optional get no explicit order.
  for (const auto& entry : device_domain().get_children()) {
    EXPECT_EQ(entry.order, NO_EXPLICIT_ORDER) << entry.name.as_string();
  }
}

TEST_F(PatternChildrenTest, TypedReadsAndWrites) {
  // A default-made Var owns a variable of its own, in no domain, holding the type's zero value.
  Var<double> owned;
  EXPECT_EQ(owned.get(), 0.0);
  owned.set(2.5);
  EXPECT_EQ(owned.get(), 2.5);
  // A value and a description make an owned list variable; get returns a copy, so pushing onto it
  // leaves the stored list unchanged until set.
  Var<std::vector<unsigned int>> intervals(std::vector<unsigned int>{5, 7}, "intervals");
  std::vector<unsigned int> copy = intervals.get();
  copy.push_back(9);
  EXPECT_EQ(intervals.get(), (std::vector<unsigned int>{5, 7})) << "a read is a copy";
  intervals.set(copy);
  EXPECT_EQ(intervals.get(), (std::vector<unsigned int>{5, 7, 9}));
  EXPECT_EQ(intervals.get_variable().get_description(), "intervals");

  Var<symbol_list::ALARM_STATE> alarm(symbol_list::ALARM_STATE::WarnHigh, "");
  EXPECT_EQ(alarm.get(), symbol_list::ALARM_STATE::WarnHigh);
  // Another list under the same value type is another type.
  Var<symbol_list::STATE> wrong_list(alarm.get_variable());
  // A view for another symbol list fails on both read and write, and the failed write leaves the
  // stored value intact.
  EXPECT_THROW(wrong_list.get(), BadValueTypeException);
  EXPECT_THROW(wrong_list.set(symbol_list::STATE::On), BadValueTypeException);
  EXPECT_EQ(alarm.get(), symbol_list::ALARM_STATE::WarnHigh);
  // A view whose C++ type differs from the stored double is refused the same way.
  Var<int> wrong_type(owned.get_variable());
  EXPECT_THROW(wrong_type.get(), BadValueTypeException);
  EXPECT_THROW(wrong_type.set(1), BadValueTypeException);

  // The untyped view passes values with their own types.
  Var<Value> untyped(owned.get_variable());
  EXPECT_EQ(untyped.get(), Value(2.5));
  untyped.set(Value(3.5));
  EXPECT_EQ(owned.get(), 3.5);
  // Var<Value> still refuses a value of another type than the stored one.
  EXPECT_THROW(untyped.set(Value("text")), BadValueTypeException);

  // A default-made view assigned from another rebinds to its variable without owning it.
  Var<double> rebound;
  // After the assignment, writes through rebound reach the variable of owned.
  rebound = owned;
  rebound.set(4.5);
  EXPECT_EQ(owned.get(), 4.5);

  // The range is read back as Values; passing nullopt clears it.
  owned.set_range(std::make_pair(0.0, 10.0));
  ASSERT_TRUE(owned.get_range());
  EXPECT_EQ(owned.get_range()->maximum, Value(10.0));
  owned.set_range(std::nullopt);
  EXPECT_FALSE(owned.get_range());
}

TEST_F(PatternChildrenTest, TypedListeners) {
  // Puts a variable holding an ALARM_STATE symbol into the device and views it with the matching
  // Var.
  Var<symbol_list::ALARM_STATE> state(
      device_domain().put_variable("State", Variable(Value(SymbolInfo(symbol_list::ALARM_STATE::Idle)), ""), std::nullopt));
  std::vector<std::string> calls;
  // insert_on_changed returns true for a key that is new.
  EXPECT_TRUE(state.insert_on_changed("b", [&](const Var<symbol_list::ALARM_STATE>& view, const symbol_list::ALARM_STATE& previous) {
    calls.push_back(std::to_string(static_cast<int>(previous)) + "->" + std::to_string(static_cast<int>(view.get())));
  }));
  // For a key already in use it returns false and the first listener stays, as the recorded calls
  // show.
  EXPECT_FALSE(state.insert_on_changed("b", [&](const Var<symbol_list::ALARM_STATE>&, const symbol_list::ALARM_STATE&) {
    calls.push_back("replacement");
  }));
  state.set(symbol_list::ALARM_STATE::WarnHigh);
  state.set(symbol_list::ALARM_STATE::WarnHigh);
  // The listener gets the previous value typed and reads the new one through the view; the numbers
  // are the enumerators cast to int.
  EXPECT_EQ(calls, (std::vector<std::string>{"0->2", "2->2"})) << "every write notifies, also an equal one";

  // The adapter reads the previous value as its own type; an empty listener fails only when called.
  Var<symbol_list::STATE> other_list(device_domain().get_variable("State"));
  // This listener sees the variable through the STATE list, so converting the previous value when
  // it runs fails.
  EXPECT_TRUE(other_list.insert_on_changed("c", [](const Var<symbol_list::STATE>&, const symbol_list::STATE&) {}));
  // That failure inside the adapter comes out of set.
  EXPECT_THROW(state.set(symbol_list::ALARM_STATE::Idle), BadValueTypeException);
  EXPECT_TRUE(other_list.remove_on_changed("c"));
  // A null listener is accepted when inserted.
  EXPECT_TRUE(state.insert_on_changed("d", nullptr));
  // The throw comes when listeners run, after the value is stored, as the read below shows.
  EXPECT_THROW(state.set(symbol_list::ALARM_STATE::AlarmHigh), std::bad_function_call);
  EXPECT_EQ(state.get(), symbol_list::ALARM_STATE::AlarmHigh);
}

TEST_F(PatternChildrenTest, OptionalVariableLifecycle) {
  // make_optional only names a child of the device; nothing is created yet.
  Optional<Var<int>> count = make_optional<Var<int>>(device, "Count");
  EXPECT_FALSE(count.has_value());
  // Assigning an empty std::optional<int> while the child is absent creates nothing.
  count = std::optional<int>{};
  EXPECT_FALSE(device_domain().has_variable("Count")) << "an empty value on an absent child does nothing";

  // Assigning a value creates the child holding it.
  count = 5;
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(count->get(), 5);
  // Watching starts after creation, so the first recorded change goes from 5 to 6.
  const auto previous = watch("Count");
  count = 6;
  // set_value notifies even when the value is equal, so both writes are recorded, with previous
  // values 5 and 6.
  count.set_value(6);
  EXPECT_EQ(*previous, (std::vector<Value>{Value(5), Value(6)}));

  // Assigning nullopt removes the child from the domain; doing so again while it is absent changes
  // nothing.
  count.assign(std::nullopt);
  EXPECT_FALSE(count.has_value());
  EXPECT_FALSE(device_domain().has_variable("Count"));
  count = std::nullopt;
  EXPECT_FALSE(device_domain().has_variable("Count"));

  // Created by assignment the child holds the value from the start and notifies nobody.
  count.assign(7);
  EXPECT_EQ(Var<int>(device_domain().get_variable("Count")).get(), 7);
  // No entry was added for the removal or for the new creation.
  EXPECT_EQ(previous->size(), 2u);

  // Another stored type is refused and left unchanged.
  device_domain().put_variable("Text", Variable(Value("kept"), ""), std::nullopt);
  // make_optional binds to a variable already at the path, so has_value is true here whatever its
  // stored type.
  auto text_as_int = make_optional<Var<int>>(device, "Text");
  EXPECT_TRUE(text_as_int.has_value());
  EXPECT_THROW(text_as_int = 1, BadValueTypeException);
  EXPECT_EQ(device_domain().get_variable("Text").get_value(), Value("kept"));
}

TEST_F(PatternChildrenTest, ChildMadeBySomeoneElseIsAbsentUntilBound) {
  auto name = make_optional<Var<std::string>>(device, "Name");
  device_domain().put_variable("Name", Variable(Value("other"), ""), std::nullopt);
  // The variable was put there after make_optional, so the Optional is not bound to it and reports
  // no value.
  EXPECT_FALSE(name.has_value());
  // Assigning nullopt to an unbound Optional leaves the other child in place.
  name = std::nullopt;
  EXPECT_TRUE(device_domain().has_variable("Name")) << "an unbound optional removes nothing";
  // get_or_create binds to the existing variable instead of making another, so the device still
  // has one child.
  EXPECT_EQ(name.get_or_create().get(), "other");
  EXPECT_TRUE(name.has_value());
  EXPECT_EQ(device_domain().get_children().size(), 1u);

  // A bound child removed by someone else counts as absent; reaching into it rebinds to the
  // child now at the path, or creates one.
  device_domain().remove_variable("Name");
  // After the removal the bound Optional reports no value.
  EXPECT_FALSE(name.has_value());
  device_domain().put_variable("Name", Variable(Value("again"), ""), std::nullopt);
  // Arrow access rebinds to the new variable at the same path.
  EXPECT_EQ(name->get(), "again");
  device_domain().remove_variable("Name");
  // With nothing at the path, arrow access creates a default empty-string variable.
  EXPECT_EQ(name->get(), "");
  EXPECT_TRUE(device_domain().has_variable("Name"));
}

TEST_F(PatternChildrenTest, OptionalOfAGoneParent) {
  auto name = make_optional<Var<std::string>>(device, "Name");
  name = std::string("x");
  // Removing Device from the tree leaves the fixture's pattern and the Optional pointing at a
  // domain that no longer exists.
  model.get_information_tree().remove_domain("Device");
  // has_value reports false without throwing, while each access that needs the parent throws
  // std::bad_weak_ptr, making a new Optional on the pattern included.
  EXPECT_FALSE(name.has_value());
  EXPECT_THROW(name.get_or_create(), std::bad_weak_ptr);
  EXPECT_THROW(name = std::string("y"), std::bad_weak_ptr);
  EXPECT_THROW(name->get(), std::bad_weak_ptr);
  EXPECT_THROW(make_optional<Var<int>>(device, "Count"), std::bad_weak_ptr);

  // A domain made on the stack is refused with std::bad_weak_ptr as well.
  Domain on_stack(pattern_type::ANY, "", std::nullopt);
  EXPECT_THROW(make_optional<void>(detail::DomainWrapper(on_stack), "x"), std::bad_weak_ptr);

  // An optional on a new pattern ends with its owner.
  std::optional<Pattern> owner(std::in_place, pattern_type::UNIT, "", std::nullopt);
  auto count = make_optional<Var<int>>(*owner, "Count");
  count = 1;
  // Resetting the std::optional destroys the pattern, after which the Optional behaves as with a
  // removed parent.
  owner.reset();
  EXPECT_FALSE(count.has_value());
  EXPECT_THROW(count = 2, std::bad_weak_ptr);
}

TEST_F(PatternChildrenTest, OptionalChildPattern) {
  auto place = make_optional<Place>(device, "Place");
  // The child domain does not exist until first reached.
  EXPECT_FALSE(place.has_value());
  // Arrow access creates a Place with its Room, then the write goes to that Room.
  place->get_room().set("R1");
  EXPECT_TRUE(place.has_value());
  // document_of serializes the domain with the DOCUMENT flags, which carry no description field.
  EXPECT_EQ(document_of(device_domain().get_domain("Place"), DOCUMENT), json::parse(R"({
    "/Device/Place": {"type": "domain", "patternType": "common.Location"},
    "/Device/Place/Room": {"type": "variable", "valueType": "string", "value": "R1"}})"));
  // An Optional made later binds to the existing Place domain and sees the written room.
  EXPECT_EQ(make_optional<Place>(device, "Place").get_or_create().get_room().get(), "R1");

  // A domain at the path with another pattern type is refused as soon as make_optional binds to
  // it.
  device_domain().put_domain("Elsewhere", Domain(pattern_type::UNIT, "", std::nullopt), std::nullopt);
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { make_optional<Place>(device, "Elsewhere"); }),
            "Inapplicable pattern: common.Location");
}

TEST_F(PatternChildrenTest, UntypedChildRefusesEveryWriteBeforeStoring) {
  auto untyped = make_optional<Var<Value>>(device, "Untyped");
  // get_or_create returns a reference to the view held inside the Optional.
  Var<Value>& view = untyped.get_or_create();
  int hook_calls = 0;
  // The change hook counts calls, so the test can show that no write got as far as the hook.
  view.set_on_change([&](Variable&, Value&) { ++hook_calls; });
  const TimePoint stamped = view.get_timestamp();

  // A double is refused by type, and an empty Value throws std::logic_error, both through the view
  // and through assignment to the Optional.
  EXPECT_THROW(view.set(Value(1.0)), BadValueTypeException);
  EXPECT_EQ(error_of<std::logic_error>([&] { view.set(Value()); }), "Not implemented");
  EXPECT_EQ(error_of<std::logic_error>([&] { untyped = Value(); }), "Not implemented");
  // Neither the hook count nor the timestamp changed, so each refusal came before anything was
  // stored.
  EXPECT_EQ(hook_calls, 0);
  EXPECT_EQ(view.get_timestamp(), stamped);
}

TEST_F(PatternChildrenTest, OptionalEquality) {
  device_domain().put_variable("A", Variable(Value(1.5), ""), std::nullopt);
  device_domain().put_variable("B", Variable(Value(1.5), ""), std::nullopt);
  device_domain().put_variable("C", Variable(Value(2.5), ""), std::nullopt);
  device_domain().put_variable("Text", Variable(Value("1.5"), ""), std::nullopt);
  device_domain().put_variable("Alarm", Variable(Value(SymbolInfo(symbol_list::ALARM_STATE::Idle)), ""), std::nullopt);
  device_domain().put_variable("State", Variable(Value(SymbolInfo(symbol_list::STATE::Off)), ""), std::nullopt);
  device_domain().put_variable("List", Variable(Value(std::vector<double>{1.5}), ""), std::nullopt);
  // Each call makes a new Optional, bound to the variable at the name if one is there.
  const auto opt = [&](const char* name) { return make_optional<Var<Value>>(device, name); };
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Two absent children are equal and absent never equals present; present ones compare by value
  // and type, so 1.5 differs from the text 1.5 and from a one-element list, and the two symbol
  // variables differ.
  const Case cases[] = {
      {"Missing", "Absent", true}, {"A", "Missing", false}, {"Missing", "A", false}, {"A", "B", true},
      {"A", "C", false},           {"A", "Text", false},    {"Alarm", "State", false}, {"A", "List", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " == " + c.b);
    EXPECT_EQ(opt(c.a) == opt(c.b), c.equal);
    EXPECT_EQ(opt(c.a) != opt(c.b), !c.equal);
  }
}

TEST_F(PatternChildrenTest, ListEditWritesBackOnceAtItsEnd) {
  device_domain().put_variable("Tasks", Variable(Value(std::vector<Path>{Path("a")}), ""), std::nullopt);
  const auto previous = watch("Tasks");
  {
    // Construction reads the path list into a copy; nothing is written while the edit lives.
    detail::PathListEdit edit(detail::VariableWrapper(device_domain().get_variable("Tasks")));
    edit.get().push_back(Path("b"));
    EXPECT_TRUE(previous->empty());
  }
  // At the end of its scope the edit writes the copy back once, which notifies with the old list
  // as the previous value.
  EXPECT_EQ(*previous, (std::vector<Value>{Value(std::vector<Path>{Path("a")})}));
  EXPECT_EQ(Var<std::vector<Path>>(device_domain().get_variable("Tasks")).get(), (std::vector<Path>{Path("a"), Path("b")}));
  { detail::PathListEdit unchanged(detail::VariableWrapper(device_domain().get_variable("Tasks"))); }
  EXPECT_EQ(previous->size(), 2u) << "an edit that changed nothing still writes";

  device_domain().put_variable("Single", Variable(Value(Path("a")), ""), std::nullopt);
  // A variable holding a single Path instead of a list is refused at construction, and so is a
  // list of relative paths for the absolute-path variant.
  EXPECT_THROW(detail::PathListEdit(detail::VariableWrapper(device_domain().get_variable("Single"))),
               BadValueTypeException);
  EXPECT_THROW(detail::AbsolutePathListEdit(detail::VariableWrapper(device_domain().get_variable("Tasks"))),
               BadValueTypeException);
}

TEST_F(PatternChildrenTest, ListEditFailures) {
  device_domain().put_variable("Tasks", Variable(Value(std::vector<Path>{}), ""), std::nullopt);
  // One wrapper serves all three edits, so the listener inserted through it below stays on the
  // variable for the later ones.
  detail::VariableWrapper tasks(device_domain().get_variable("Tasks"));

  // The editor fails: what the copy holds is written back, the editor's failure propagates.
  EXPECT_EQ(error_of<std::runtime_error>([&] {
              detail::PathListEdit edit(tasks);
              edit.get().push_back(Path("x"));
              throw std::runtime_error("editor");
            }),
            "editor");
  // The list written back on the way out holds x although the editing block threw.
  EXPECT_EQ(Var<std::vector<Path>>(tasks.get_variable()).get(), std::vector<Path>{Path("x")});

  // The write-back fails after a normal edit: that failure propagates.
  tasks.insert_on_changed("fail", [](const Variable&, const Value&) { throw std::invalid_argument("listener"); });
  EXPECT_EQ(error_of<std::invalid_argument>([&] {
              detail::PathListEdit edit(tasks);
              // The exception comes from the write-back when the edit is destroyed at the end of
              // the lambda.
              edit.get().push_back(Path("y"));
            }),
            "listener");

  // Both fail: the editor's failure wins, the write-back's is dropped.
  EXPECT_EQ(error_of<std::runtime_error>([&] {
              detail::PathListEdit edit(tasks);
              // The write-back fails too during unwinding, yet only the editor's runtime_error
              // reaches the caller.
              throw std::runtime_error("editor");
            }),
            "editor");
}

}  // namespace
}  // namespace kx::information_model::pattern
