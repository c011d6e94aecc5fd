/*
 * Checks the MaintenanceAndQualification pattern. A new object holds four mandatory variables at
 * their first values and no optional ones. Setters write through on-changed listeners. Optional
 * children are created by get_or_create or by a setter and removed by an empty value. Errors come
 * from children that are missing or of another type, and from a wrapped domain that was deleted.
 * The fixture hosts a device model, and put() stores a new pattern domain and wraps the stored
 * copy, so the wrapper and stored() see the same children.
 */
#include "kx/information_model/pattern/component/maintenance_and_qualification.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kx/information_model/serialization/serialization_handler.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/information_model.hpp"

#include "pattern_test_support.hpp"

namespace kx::information_model::pattern::component {
namespace {

using kx::information_model::test::document_of;
using kx::information_model::test::rebased;
using nlohmann::json;

// DESCRIPTION|PATTERN_TYPE|VALUE_TYPE|VALUE
constexpr std::uint32_t DOCUMENT = 27;

class MaintenanceAndQualificationPatternTest : public ::testing::Test {
protected:
  MaintenanceAndQualificationPatternTest() : model(Domain(pattern_type::DEVICE, "", std::nullopt), nullptr) {}
  Domain& tree() { return model.get_information_tree(); }
  Domain& stored() { return tree().get_domain("MaintenanceAndQualification"); }
  // Wraps the domain that put_domain returns, not the temporary prototype, so later writes land in
  // the model tree where stored() can inspect them.
  MaintenanceAndQualification put() {
    return MaintenanceAndQualification(
        tree().put_domain("MaintenanceAndQualification", MaintenanceAndQualification().get_domain(), std::nullopt));
  }
  InformationModel model;
};

TEST_F(MaintenanceAndQualificationPatternTest, NewDocumentHoldsTheFourMandatoryChildren) {
  MaintenanceAndQualification maintenance;
  EXPECT_EQ(document_of(maintenance.get_domain(), DOCUMENT), json::parse(R"({
    "/": {"type": "domain", "description": "", "patternType": "common.Any"},
    "/KeyRecurringTasks": {"type": "variable", "description": "", "valueType": "seq/path", "value": []},
    "/KeyPreventiveMaintenances": {"type": "variable", "description": "", "valueType": "seq/path", "value": []},
    "/SupportsDeviceCycles": {"type": "variable", "description": "", "valueType": "boolean", "value": false},
    "/KeyAggregateOperationalReadiness": {"type": "variable", "description": "",
      "valueType": "symbollist/common.OperationalReadiness", "value": "DontCare"}})"));
  // Optional children such as QualifiedStatus and CyclesName are not part of a new document.
  EXPECT_FALSE(maintenance.get_qualified_status().has_value());
  EXPECT_FALSE(maintenance.get_cycles_name().has_value());
}

TEST_F(MaintenanceAndQualificationPatternTest, MandatorySettersStoreValuesUnchanged) {
  MaintenanceAndQualification maintenance = put();
  // The list holds a duplicate entry and a path that leads nowhere, to show that the setter
  // neither removes duplicates nor resolves paths.
  const std::vector<Path> tasks{Path("../VendorRecurringTasks/Calibration"), Path("../CustomRecurringTasks/Clean"),
                                Path("../VendorRecurringTasks/Calibration")};
  maintenance.set_key_recurring_tasks(tasks);
  maintenance.set_key_preventive_maintenances({Path("../Absent/Nowhere")});
  maintenance.set_supports_device_cycles(true);
  maintenance.set_key_aggregate_operational_readiness(symbol_list::OPERATIONAL_READINESS::Marginal);
  EXPECT_EQ(maintenance.get_key_recurring_tasks().get(), tasks) << "order and duplicates kept";
  EXPECT_EQ(maintenance.get_key_preventive_maintenances().get(), std::vector<Path>{Path("../Absent/Nowhere")});
  EXPECT_TRUE(maintenance.get_supports_device_cycles().get());
  EXPECT_EQ(maintenance.get_key_aggregate_operational_readiness().get(), symbol_list::OPERATIONAL_READINESS::Marginal);
  maintenance.set_key_recurring_tasks({});
  EXPECT_TRUE(maintenance.get_key_recurring_tasks().get().empty()) << "a list replaces the whole list";
  // Writing values adds no children: the four mandatory variables are still the only ones.
  EXPECT_EQ(stored().get_children().size(), 4u);

  stored().remove_variable("SupportsDeviceCycles");
  // Unlike the optional setters, a mandatory setter throws PathNotFoundException when its child is
  // gone and does not add it back.
  EXPECT_THROW(maintenance.set_supports_device_cycles(false), PathNotFoundException);
  EXPECT_FALSE(stored().has_variable("SupportsDeviceCycles")) << "a mandatory child is never re-created";
  stored().put_domain("SupportsDeviceCycles", Domain(pattern_type::ANY, "", std::nullopt), std::nullopt);
  // A domain under the variable's name makes the getter's cast fail with std::bad_cast.
  EXPECT_THROW(maintenance.get_supports_device_cycles(), std::bad_cast);
  stored().put_variable("KeyAggregateOperationalReadiness",
                        Variable(Value(SymbolInfo(symbol_list::QUALIFICATION_STATUS::Qualified)), ""), std::nullopt);
  // A QualificationStatus symbol where an OperationalReadiness symbol is expected counts as
  // another value type, so the setter throws BadValueTypeException.
  EXPECT_THROW(maintenance.set_key_aggregate_operational_readiness(symbol_list::OPERATIONAL_READINESS::Bad), BadValueTypeException);
}

TEST_F(MaintenanceAndQualificationPatternTest, OptionalChildrenAreCreatedWrittenAndRemoved) {
  MaintenanceAndQualification maintenance = put();
  // get_or_create gives each type's first value, without notification.
  maintenance.get_qualified_status().get_or_create();
  maintenance.get_disqualification_reason().get_or_create();
  maintenance.get_disqualification_context().get_or_create();
  maintenance.get_disqualify_after_hw_change().get_or_create();
  maintenance.get_disqualify_after_sw_change().get_or_create();
  maintenance.get_disqualify_on_low_device_health().get_or_create();
  maintenance.get_cycle_name().get_or_create();
  maintenance.get_cycles_name().get_or_create();
  json expected = rebased(document_of(MaintenanceAndQualification().get_domain(), DOCUMENT), "/MaintenanceAndQualification");
  const auto add = [&](const std::string& name, const char* type, json value) {
    expected["/MaintenanceAndQualification/" + name] = {{"type", "variable"}, {"description", ""}, {"valueType", type}, {"value", value}};
  };
  add("QualifiedStatus", "symbollist/common.QualificationStatus", "Disabled");
  add("DisqualificationReason", "symbollist/common.DisqualificationReason", "None");
  add("DisqualificationContext", "path", "");
  add("DisqualifyAfterHWChange", "boolean", false);
  add("DisqualifyAfterSWChange", "boolean", false);
  add("DisqualifyOnLowDeviceHealth", "boolean", false);
  add("CycleName", "string", "");
  add("CyclesName", "string", "");
  EXPECT_EQ(document_of(stored(), DOCUMENT), expected);

  // Written through the setters: notified with the previous value, also for an equal value.
  std::vector<Value> previous;
  stored().get_variable("QualifiedStatus").insert_on_changed("watch", [&](const Variable&, const Value& before) {
    previous.push_back(before);
  });
  // Two equal writes give two notifications. The first sees the Disabled left by get_or_create,
  // and the second sees the Disqualified just written.
  maintenance.set_qualified_status(symbol_list::QUALIFICATION_STATUS::Disqualified);
  maintenance.set_qualified_status(symbol_list::QUALIFICATION_STATUS::Disqualified);
  EXPECT_EQ(previous, (std::vector<Value>{Value(SymbolInfo(symbol_list::QUALIFICATION_STATUS::Disabled)),
                                          Value(SymbolInfo(symbol_list::QUALIFICATION_STATUS::Disqualified))}));
  maintenance.set_disqualification_reason(symbol_list::DISQUALIFICATION_REASON::TaskFailed);
  EXPECT_EQ(maintenance.get_qualified_status()->get(), symbol_list::QUALIFICATION_STATUS::Disqualified)
      << "a reason leaves the status untouched";

  // Removed by an empty value; a second removal changes nothing.
  maintenance.set_cycle_name(std::nullopt);
  EXPECT_FALSE(maintenance.get_cycle_name().has_value());
  EXPECT_NO_THROW(maintenance.set_cycle_name(std::nullopt));
  EXPECT_TRUE(maintenance.get_cycles_name().has_value());
  // Four mandatory children plus eight optional ones, minus the removed CycleName, gives 11.
  EXPECT_EQ(stored().get_children().size(), 11u);
}

TEST_F(MaintenanceAndQualificationPatternTest, SettersCreateMissingChildrenSilently) {
  MaintenanceAndQualification maintenance = put();
  maintenance.set_cycle_name("run");
  maintenance.set_cycles_name("runs");
  maintenance.set_disqualification_context(Path("Units/Unit1"));
  maintenance.set_disqualify_after_sw_change(true);
  EXPECT_EQ(maintenance.get_cycle_name()->get(), "run");
  EXPECT_EQ(maintenance.get_cycles_name()->get(), "runs");
  EXPECT_EQ(maintenance.get_disqualification_context()->get(), Path("Units/Unit1"));
  EXPECT_TRUE(maintenance.get_disqualify_after_sw_change()->get());
  EXPECT_FALSE(maintenance.get_disqualify_after_hw_change().has_value());
  // A setter creates a missing child with an empty description and no writable flag. The unrelated
  // DisqualifyAfterHWChange stays absent.
  EXPECT_EQ(stored().get_variable("CycleName").get_description(), "");
  EXPECT_FALSE(stored().get_variable("CycleName").get_writable().has_value());

  // A present child of another type keeps its value; nothing is created or removed.
  stored().put_variable("DisqualifyOnLowDeviceHealth", Variable(Value("yes"), ""), std::nullopt);
  // A string under a boolean child's name makes the setter throw and keep "yes". The setter
  // neither replaces nor removes that variable.
  EXPECT_THROW(maintenance.set_disqualify_on_low_device_health(true), BadValueTypeException);
  EXPECT_EQ(stored().get_variable("DisqualifyOnLowDeviceHealth").get_value(), Value("yes"));

  // Any domain wraps; a removed one fails also for an empty value.
  EXPECT_NO_THROW(MaintenanceAndQualification{tree()});
  Domain unknown(pattern_type::PatternType("vendor.Thing"), "", std::nullopt);
  EXPECT_NO_THROW(MaintenanceAndQualification{unknown});
  tree().remove_domain("MaintenanceAndQualification");
  // After the stored domain is removed, the wrapper has no live domain left. Its setters and
  // getters throw std::bad_weak_ptr, even a removal that would change nothing.
  EXPECT_THROW(maintenance.set_cycle_name(std::nullopt), std::bad_weak_ptr);
  EXPECT_THROW(maintenance.get_qualified_status(), std::bad_weak_ptr);
}

} // namespace
} // namespace kx::information_model::pattern::component
