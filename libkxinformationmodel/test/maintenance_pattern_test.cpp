/*
 * Checks the maintenance schedule patterns. MaintenanceInformation holds the calendar and
 * operation-cycle schedule and the item name. RecurringTask and PreventiveMaintenance add their
 * own flags, margins and operation-time schedule, and stamp their own pattern type. The tests
 * compare new documents with the shared schedule entries plus each type's extra entries, and write
 * boundary values and read them back. They also create and remove the optional LastResult and
 * OperationTimeLast, and check which wraps reject a domain by its pattern type and which failures
 * appear only when a child is read or written.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kx/information_model/pattern/component/maintenance_information.hpp"
#include "kx/information_model/pattern/component/preventive_maintenance.hpp"
#include "kx/information_model/pattern/component/recurring_task.hpp"
#include "kx/information_model/serialization/serialization_handler.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/information_model.hpp"
#include "kx/testsupport/error_text.hpp"

#include "pattern_test_support.hpp"

namespace kx::information_model::pattern::component {
namespace {

using kx::information_model::test::document_of;
using kx::testsupport::error_of;
using nlohmann::json;

// DESCRIPTION|PATTERN_TYPE|VALUE_TYPE|VALUE
constexpr std::uint32_t DOCUMENT = 27;

// Schedule entries that every maintenance pattern's document holds. expected_document appends the
// type's own entries straight after the last one, so those entries must be empty or begin with a
// comma.
const char* const SCHEDULE = R"(
    "/CalendarEnabled": {"type": "variable", "description": "", "valueType": "boolean", "value": false},
    "/CalendarInterval": {"type": "variable", "description": "", "valueType": "duration", "value": "PT0S"},
    "/CalendarLast": {"type": "variable", "description": "", "valueType": "dateTime", "value": "1970-01-01T00:00:00.000Z"},
    "/CalendarReminderInterval": {"type": "variable", "description": "", "valueType": "seq/duration", "value": []},
    "/ItemName": {"type": "variable", "description": "", "valueType": "string", "value": ""},
    "/OperationCyclesEnabled": {"type": "variable", "description": "", "valueType": "boolean", "value": false},
    "/OperationCyclesInterval": {"type": "variable", "description": "", "valueType": "unsignedInt", "value": 0},
    "/OperationCyclesLast": {"type": "variable", "description": "", "valueType": "unsignedInt", "value": 0},
    "/OperationCyclesReminderInterval": {"type": "variable", "description": "", "valueType": "seq/unsignedInt", "value": []})";

// Builds the document of a new pattern: the root domain with the given pattern type, then the
// shared schedule entries, then own. For example, own "" with "common.Any" gives the plain
// MaintenanceInformation document.
json expected_document(const std::string& type, const std::string& own) {
  return json::parse(R"({"/": {"type": "domain", "description": "", "patternType": ")" + type + "\"}," + SCHEDULE +
                     own + "}");
}

// The base type stamps common.Any, while the two derived types stamp their own type. Optional
// children and the identity are absent in new objects.
TEST(MaintenancePatternTest, NewDocuments) {
  EXPECT_EQ(document_of(MaintenanceInformation().get_domain(), DOCUMENT), expected_document("common.Any", ""));
  EXPECT_EQ(document_of(RecurringTask().get_domain(), DOCUMENT), expected_document("common.RecurringTask", R"(,
    "/Enabled": {"type": "variable", "description": "", "valueType": "boolean", "value": false},
    "/AffectsQualification": {"type": "variable", "description": "", "valueType": "boolean", "value": false},
    "/IsAssistedProcedure": {"type": "variable", "description": "", "valueType": "boolean", "value": false},
    "/IsOfferedByKorvalune": {"type": "variable", "description": "", "valueType": "boolean", "value": false})"));
  EXPECT_EQ(document_of(PreventiveMaintenance().get_domain(), DOCUMENT), expected_document("common.PreventiveMaintenance", R"(,
    "/OperationTimeMargin": {"type": "variable", "description": "", "valueType": "double", "value": 0.0},
    "/CalendarMargin": {"type": "variable", "description": "", "valueType": "double", "value": 0.0},
    "/OperationCyclesMargin": {"type": "variable", "description": "", "valueType": "double", "value": 0.0},
    "/OperationTimeEnabled": {"type": "variable", "description": "", "valueType": "boolean", "value": false},
    "/OperationTimeInterval": {"type": "variable", "description": "", "valueType": "duration", "value": "PT0S"},
    "/OperationTimeReminderInterval": {"type": "variable", "description": "", "valueType": "seq/duration", "value": []})"));
  EXPECT_FALSE(RecurringTask().get_last_result().has_value());
  EXPECT_FALSE(PreventiveMaintenance().get_operation_time_last().has_value());
  EXPECT_FALSE(RecurringTask()->get_identity());
}

// Values are stored without checks: the largest unsigned int, a negative duration, duplicate and
// unsorted reminder lists, and a negative margin all read back as written.
TEST(MaintenancePatternTest, ScheduleValuesAreStoredUnchanged) {
  PreventiveMaintenance maintenance;
  maintenance.set_operation_cycles_last(std::numeric_limits<unsigned int>::max());
  maintenance.set_calendar_interval(Duration(-5));
  maintenance.set_calendar_reminder_interval({Duration(1000), Duration(1000)});
  maintenance.set_operation_cycles_reminder_interval({3, 1, 3});
  maintenance.set_operation_time_interval(std::chrono::hours(1));
  maintenance.set_calendar_margin(-12.5);
  maintenance.set_item_name("Filter");
  const TimePoint last = TimePoint(std::chrono::nanoseconds(1500000000000000001));
  maintenance.set_calendar_last(last);
  EXPECT_EQ(maintenance.get_operation_cycles_last().get(), std::numeric_limits<unsigned int>::max());
  EXPECT_EQ(maintenance.get_calendar_interval().get(), Duration(-5));
  EXPECT_EQ(maintenance.get_calendar_reminder_interval().get(), (std::vector<Duration>{Duration(1000), Duration(1000)}));
  EXPECT_EQ(maintenance.get_operation_cycles_reminder_interval().get(), (std::vector<unsigned int>{3, 1, 3}));
  // One hour reads back as Duration(3600000), so Duration counts milliseconds here.
  EXPECT_EQ(maintenance.get_operation_time_interval().get(), Duration(3600000));
  EXPECT_EQ(maintenance.get_calendar_margin().get(), -12.5);
  EXPECT_EQ(maintenance.get_item_name().get(), "Filter");
  // A time point with nanosecond detail reads back equal.
  EXPECT_EQ(maintenance.get_calendar_last().get(), last);
  maintenance.set_calendar_reminder_interval({});
  EXPECT_TRUE(maintenance.get_calendar_reminder_interval().get().empty());

  // Every write notifies, also an equal one; only a change moves the modified time stamp.
  int calls = 0;
  maintenance.get_calendar_enabled().insert_on_changed("count", [&](const Var<bool>&, const bool&) { ++calls; });
  maintenance.set_calendar_enabled(true);
  const TimePoint modified = maintenance.get_calendar_enabled().get_modified_timestamp();
  maintenance.set_calendar_enabled(true);
  // The second, equal write still calls the listener, making calls 2, but the modified time stamp
  // stays at the first write's value.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(maintenance.get_calendar_enabled().get_modified_timestamp(), modified);
}

TEST(MaintenancePatternTest, OptionalResultAndOperationTime) {
  Domain root(pattern_type::DEVICE, "", std::nullopt);
  InformationModel model(root, nullptr);
  Domain& tree = model.get_information_tree();
  // Both patterns are stored in a model tree so that their optional children can also be read by
  // path.
  RecurringTask task(tree.put_domain("Task", RecurringTask().get_domain(), std::nullopt));
  task.set_last_result(symbol_list::RECURRING_TASK_RESULT::Passed);
  EXPECT_EQ(document_of(tree.get_variable("Task/LastResult"), DOCUMENT), json::parse(R"({"/Task/LastResult":
    {"type": "variable", "description": "", "valueType": "symbollist/common.RecurringTaskResult", "value": "Passed"}})"));
  std::vector<Value> previous;
  tree.get_variable("Task/LastResult").insert_on_changed("watch", [&](const Variable&, const Value& before) {
    previous.push_back(before);
  });
  task.set_last_result(symbol_list::RECURRING_TASK_RESULT::Failed);
  // The previous value seen by the listener is the Passed written when LastResult was created.
  EXPECT_EQ(previous, std::vector<Value>{Value(SymbolInfo(symbol_list::RECURRING_TASK_RESULT::Passed))});
  task.set_last_result(std::nullopt);
  EXPECT_FALSE(tree.has_variable("Task/LastResult"));
  // Removing an absent LastResult again does not throw. get_or_create then re-creates it with
  // NoResult, its type's first value.
  EXPECT_NO_THROW(task.set_last_result(std::nullopt));
  EXPECT_EQ(task.get_last_result().get_or_create().get(), symbol_list::RECURRING_TASK_RESULT::NoResult);

  PreventiveMaintenance maintenance(tree.put_domain("Maintenance", PreventiveMaintenance().get_domain(), std::nullopt));
  maintenance.set_operation_time_last(std::chrono::hours(1));
  // The duration is serialized in ISO 8601 form, so one hour appears as PT3600S.
  EXPECT_EQ(document_of(tree.get_variable("Maintenance/OperationTimeLast"), DOCUMENT), json::parse(R"({"/Maintenance/OperationTimeLast":
    {"type": "variable", "description": "", "valueType": "duration", "value": "PT3600S"}})"));
  maintenance.set_operation_time_last(std::chrono::hours(2));
  EXPECT_EQ(maintenance.get_operation_time_last()->get(), Duration(7200000));
  maintenance.set_operation_time_last(std::nullopt);
  EXPECT_FALSE(maintenance.get_operation_time_last().has_value());
  // OperationTimeLast comes back from get_or_create as a zero duration, not as the last value
  // written before removal.
  EXPECT_EQ(maintenance.get_operation_time_last().get_or_create().get(), Duration(0));

  tree.remove_domain("Task");
  // Once Task is removed from the tree, the wrapper's optional and mandatory setters both throw
  // std::bad_weak_ptr.
  EXPECT_THROW(task.set_last_result(std::nullopt), std::bad_weak_ptr);
  EXPECT_THROW(task.set_enabled(true), std::bad_weak_ptr);
}

TEST(MaintenancePatternTest, WrapChecksAndMissingChildren) {
  Domain root(pattern_type::DEVICE, "", std::nullopt);
  InformationModel model(root, nullptr);
  Domain& tree = model.get_information_tree();
  Domain& task = tree.put_domain("Task", RecurringTask().get_domain(), std::nullopt);
  Domain& maintenance = tree.put_domain("Maintenance", PreventiveMaintenance().get_domain(), std::nullopt);
  Domain& any = tree.put_domain("Any", Domain(pattern_type::ANY, "", std::nullopt), std::nullopt);

  // Each derived wrap demands its own pattern type and refuses the other derived type and plain
  // Any, with a message naming the required type.
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { RecurringTask{maintenance}; }),
            "Inapplicable pattern: common.RecurringTask");
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { RecurringTask{any}; }),
            "Inapplicable pattern: common.RecurringTask");
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { PreventiveMaintenance{task}; }),
            "Inapplicable pattern: common.PreventiveMaintenance");
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { PreventiveMaintenance{any}; }),
            "Inapplicable pattern: common.PreventiveMaintenance");

  // The base accepts any domain and finds missing children only when asked.
  MaintenanceInformation on_task(task);
  on_task.set_calendar_enabled(true);
  EXPECT_TRUE(RecurringTask(task).get_calendar_enabled().get());
  PreventiveMaintenance(maintenance).set_calendar_interval(Duration(60000));
  EXPECT_EQ(MaintenanceInformation(maintenance).get_calendar_interval().get(), Duration(60000));
  // On a domain without schedule children, the failure appears only when a getter runs, and its
  // message names the missing child.
  EXPECT_EQ(error_of<PathNotFoundException>([&] { MaintenanceInformation(any).get_calendar_enabled(); }),
            "Path not found: CalendarEnabled");

  task.put_variable("Enabled", Variable(Value("yes"), ""), std::nullopt);
  // A string Enabled makes set_enabled throw, and the stored "yes" is left in place.
  EXPECT_THROW(RecurringTask(task).set_enabled(true), BadValueTypeException);
  EXPECT_EQ(task.get_variable("Enabled").get_value(), Value("yes"));
}

}  // namespace
}  // namespace kx::information_model::pattern::component
