/*
 * Tests the ServiceInformation and SoftwareUpdate pattern views over domains stored in an
 * InformationModel. Each test copies a pattern's default domain into the model's tree with
 * put_domain and wraps the returned stored domain in a view, so reads and writes through the view
 * act on the tree. The tests compare serialized documents and check that optional variables are
 * created on set and removed on nullopt. They also cover change listeners, value-type mismatches,
 * missing children and a view whose domain has been removed from the tree.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kx/information_model/pattern/component/service_information.hpp"
#include "kx/information_model/pattern/component/software_update.hpp"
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

class ServicePatternTest : public ::testing::Test {
protected:
  // The tree root is a DEVICE domain, so every put_domain in the tests adds a child of a device.
  ServicePatternTest() : model(Domain(pattern_type::DEVICE, "", std::nullopt), nullptr) {}
  // Views and direct tree edits both go through this stored tree, which is why a listener or
  // removal done here is seen by the views.
  Domain& tree() { return model.get_information_tree(); }
  InformationModel model;
};

TEST_F(ServicePatternTest, ServiceInformationCounters) {
  // A default ServiceInformation domain holds only its root; neither counter exists until it is
  // set.
  EXPECT_EQ(document_of(ServiceInformation().get_domain(), 27),
            json::parse(R"({"/": {"type": "domain", "description": "", "patternType": "common.Any"}})"));
  // put_domain returns the stored copy, and the view wraps that copy rather than the temporary
  // default domain.
  ServiceInformation service(tree().put_domain("ServiceInformation", ServiceInformation().get_domain(), std::nullopt));
  EXPECT_FALSE(service.get_total_operation_time().has_value());
  EXPECT_FALSE(service.get_total_operation_cycles().has_value());

  // Setting a counter creates its variable; a zero cycle count still creates one, because zero is
  // a value and only nullopt means absent.
  service.set_total_operation_time(std::chrono::seconds(90));
  service.set_total_operation_cycles(0u);
  EXPECT_EQ(document_of(service.get_domain(), 27), json::parse(R"({
    "/ServiceInformation": {"type": "domain", "description": "", "patternType": "common.Any"},
    "/ServiceInformation/TotalOperationTime": {"type": "variable", "description": "", "valueType": "duration", "value": "PT90S"},
    "/ServiceInformation/TotalOperationCycles": {"type": "variable", "description": "", "valueType": "unsignedInt", "value": 0}})"));

  std::vector<Value> previous;
  // The listener receives the value held before the change, so previous records old values only.
  tree().get_variable("ServiceInformation/TotalOperationTime").insert_on_changed("watch", [&](const Variable&, const Value& before) {
    previous.push_back(before);
  });
  service.set_total_operation_time(Duration(1500));
  // The 90 seconds set earlier come back as Duration(90000), so Duration counts milliseconds here
  // and 1500 means 1.5 s.
  EXPECT_EQ(previous, std::vector<Value>{Value(Duration(90000))});
  EXPECT_EQ(service.get_total_operation_time()->get(), Duration(1500));

  // nullopt removes the variable; a second removal of the absent variable does not throw, and the
  // other counter is untouched.
  service.set_total_operation_cycles(std::nullopt);
  EXPECT_FALSE(service.get_total_operation_cycles().has_value());
  EXPECT_NO_THROW(service.set_total_operation_cycles(std::nullopt));
  EXPECT_TRUE(service.get_total_operation_time().has_value());

  // This domain already holds TotalOperationCycles as a signed 32-bit int.
  Domain& device = tree().put_domain("Device", Domain(pattern_type::DEVICE, "", std::nullopt), std::nullopt);
  device.put_variable("TotalOperationCycles", Variable(Value(std::int32_t{1}), ""), std::nullopt);
  ServiceInformation on_device(device);
  // ServiceInformation accepts a DEVICE domain, but the setter keeps the existing variable's type
  // and rejects an unsigned value with BadValueTypeException.
  EXPECT_THROW(on_device.set_total_operation_cycles(2u), BadValueTypeException);

  // After removal the view's link to its domain has expired, so both getter and setter throw
  // std::bad_weak_ptr instead of touching the tree.
  tree().remove_domain("ServiceInformation");
  EXPECT_THROW(service.get_total_operation_time(), std::bad_weak_ptr);
  EXPECT_THROW(service.set_total_operation_time(std::nullopt), std::bad_weak_ptr);
}

TEST_F(ServicePatternTest, SoftwareUpdateChildrenAndWritableFlags) {
  // The default SoftwareUpdate has six children with defaults; with this field selection Cmd and
  // the inputs are writable, while State and Result are not.
  EXPECT_EQ(document_of(SoftwareUpdate().get_domain(), 536 | 2), json::parse(R"({
    "/": {"type": "domain", "patternType": "common.SoftwareUpdate"},
    "/Url": {"type": "variable", "valueType": "string", "value": "", "writable": true},
    "/SoftwareRevision": {"type": "variable", "valueType": "string", "value": "", "writable": true},
    "/Changes": {"type": "variable", "valueType": "seq/string", "value": [], "writable": true},
    "/Cmd": {"type": "variable", "valueType": "symbollist/common.SoftwareUpdateCmd", "value": "Nothing", "writable": true},
    "/State": {"type": "variable", "valueType": "symbollist/common.SoftwareUpdateState", "value": "Idle", "writable": false},
    "/Result": {"type": "variable", "valueType": "string", "value": "", "writable": false}})"));

  SoftwareUpdate update(tree().put_domain("SoftwareUpdate", SoftwareUpdate().get_domain(), std::nullopt));
  // Position 7 of the SoftwareUpdateState list is Failed, so a cast from the raw number sets that
  // symbol.
  update.set_state(static_cast<symbol_list::SOFTWARE_UPDATE_STATE>(7));
  EXPECT_EQ(update.get_state().get_variable().get_value().get_symbol_info().get_name(), "Failed");
  update.set_changes({"a", "b"});
  // Clearing to an empty list keeps the element type: the value type stays a sequence of strings.
  update.set_changes({});
  EXPECT_EQ(update.get_changes().get_variable().get_value_type_info(), ValueTypeInfo(VALUE_TYPE::STRING, true));
  update.set_url("http://host/package");
  update.set_software_revision("2.0");
  update.set_result("ok");
  EXPECT_EQ(update.get_url().get(), "http://host/package");
  EXPECT_EQ(update.get_software_revision().get(), "2.0");
  EXPECT_EQ(update.get_result().get(), "ok");

  int calls = 0;
  // The typed listener receives the command enumerator rather than a raw Value.
  update.get_cmd().insert_on_changed("count", [&](const Var<symbol_list::SOFTWARE_UPDATE_CMD>&,
                                                 const symbol_list::SOFTWARE_UPDATE_CMD&) { ++calls; });
  update.set_cmd(symbol_list::SOFTWARE_UPDATE_CMD::Install);
  const TimePoint modified = update.get_cmd().get_modified_timestamp();
  // Setting the same command again still notifies, so calls reaches 2, yet the modified timestamp
  // stays at the first set.
  update.set_cmd(symbol_list::SOFTWARE_UPDATE_CMD::Install);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(update.get_cmd().get_modified_timestamp(), modified);

  Domain& any = tree().put_domain("Any", Domain(pattern_type::ANY, "", std::nullopt), std::nullopt);
  // Unlike ServiceInformation on a device, SoftwareUpdate refuses a common.Any domain, and the
  // message names the required pattern.
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { SoftwareUpdate{any}; }),
            "Inapplicable pattern: common.SoftwareUpdate");
  // Once Result is removed, neither its getter nor its setter recreates it; both throw
  // PathNotFoundException while other children still work.
  tree().get_domain("SoftwareUpdate").remove_variable("Result");
  EXPECT_THROW(update.get_result(), PathNotFoundException);
  EXPECT_THROW(update.set_result("x"), PathNotFoundException);
  EXPECT_NO_THROW(update.set_url("still"));
  // State now holds a common.State symbol, so setting a SoftwareUpdateState symbol is a type
  // mismatch.
  tree().get_domain("SoftwareUpdate").put_variable("State", Variable(Value(SymbolInfo(symbol_list::STATE::On)), ""), std::nullopt);
  EXPECT_THROW(update.set_state(symbol_list::SOFTWARE_UPDATE_STATE::Idle), BadValueTypeException);
}

}  // namespace
}  // namespace kx::information_model::pattern::component
