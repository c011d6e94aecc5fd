// Real-time data, cloud requests, persistence and write requests of the framework in the test
// process, against a real broker and files under KX_ROOT.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/device_service.hpp"
#include "kx/gateway/real_time_data.hpp"
#include "kx/information_model/pattern/component/contacts.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/component/general_information.hpp"
#include "kx/information_model/pattern/component/location.hpp"
#include "kx/information_model/pattern/component/physical_location.hpp"
#include "kx/information_model/pattern/unit/unit.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/variable.hpp"
#include "kx/information_model/utility/iso8601.hpp"
#include "kx/testsupport/connect_beside.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/wait.hpp"

namespace {

using Json = nlohmann::json;
using kx::gateway::RealTimeData;
using kx::gateway::RealTimeDataEntry;
using kx::gateway::RealTimeLimits;
using kx::gateway::RealTimeValue;
using kx::gateway::ValueType;
using kx::testsupport::MosquittoBroker;
using kx::testsupport::MqttProbe;
using kx::testsupport::wait_for;
namespace im = kx::information_model;
using namespace std::chrono_literals;

const std::string SERIAL = "S1";

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Makes the test broker the root for the process, so the Connection singleton below reads its
    // settings file and the persisted files land in its tree.
    broker.use_as_root();
    auto& connection = kx::gateway::Connection::get_instance("cloud_test", broker.settings_file());
    // The first callback publishes an empty object on CONNECT_BESIDE_TOPIC through the connection.
    // The second subscribes the probe to the device topic tree and the cloud gateway topic tree,
    // which are the two trees every test below reads.
    kx::testsupport::connect_beside(
        [&] { connection.publish(kx::testsupport::CONNECT_BESIDE_TOPIC, Json::object()); },
        [&] {
          probe = std::make_unique<MqttProbe>(broker,
                                              std::vector<std::string>{"korvalune/#", "com/korvalune/gateway/cloud/#"});
        });
  }

  // Parses each message received on the topic, in arrival order. Json::parse throws on a payload
  // that is not JSON, which fails the calling test.
  std::vector<Json> payloads(const std::string& topic) const {
    std::vector<Json> result;
    for (const auto& message : probe->on(topic)) {
      result.push_back(Json::parse(message.payload));
    }
    return result;
  }

  MosquittoBroker broker;
  std::unique_ptr<MqttProbe> probe;
};

// A service whose model and real-time data the test builds itself.
class CloudService : public kx::gateway::DeviceService {
 public:
  // Gives the service a RealTimeData object for SERIAL, so the real-time helpers work; the Bare
  // subclass below drops it again.
  CloudService()
      : DeviceService("cloud_device", {}, std::chrono::seconds(15), std::chrono::seconds(1), std::chrono::seconds(1),
                      false) {
    real_time_data.emplace(SERIAL);
  }
  DeviceInfo get_device_info() override { return {"fake", "FK1", "Fake", SERIAL, std::nullopt, std::nullopt}; }
  kx::gateway::DeviceInformation get_device_information() override { return kx::gateway::DeviceInformation(SERIAL); }
  // Exposes the rate stored in real_time_data; without the emplace in the constructor this would
  // dereference an empty optional.
  double transfer_rate() const { return real_time_data->get_transfer_rate(); }
  std::optional<std::string> pending() {
    // Holds the nickname taken from an accepted device information change request, before anything
    // applies it.
    return pending_nickname;
  }
  std::string nickname() {
    // device_metadata is read under metadata_mutex. at() throws if the key is absent, but after
    // init() it holds at least an empty nickname.
    std::lock_guard<std::recursive_mutex> lock(metadata_mutex);
    return device_metadata.at("nickname").get<std::string>();
  }
  std::filesystem::path directory() const { return persistence_directory; }
  // Turns on all four kinds of persistence for one model, so the tests exercise the combined file
  // and the nickname link together.
  void activate_all(im::pattern::System& system) {
    activate_nickname_persistence(system);
    activate_location_persistence(system);
    activate_contacts_persistence(system);
    activate_device_details_persistence(system);
  }
};

// The device model of a device program: one device named after the serial number, one unit.
struct Model {
  // Builds a system for SERIAL with one device, given a name variable and a physical location. It
  // also has one unit U1 with a name, plus a writable uint8 Speed (5) and a read-only float
  // Temperature (21.5), which the write request test relies on.
  Model() : system("unknown/" + SERIAL, "", SERIAL, "") {
    auto devices = system.get_devices().get_or_create();
    device = std::make_unique<im::pattern::component::Device>(
        devices.put_device(im::Name(SERIAL), im::pattern::component::Device(SERIAL, "FK1", SERIAL), 1073741823));
    device->get_name().get_or_create();
    device->get_location().get_physical_location();
    auto units = system.get_units().get_or_create();
    units.put_unit(im::Name("U1"), im::pattern::unit::Unit("U1", "FK1", SERIAL)).get_name().get_or_create();
    im::Variable speed(im::Value(std::uint8_t(5)), "Speed");
    speed.set_writable(true);
    (*device)->put_variable(im::Path("Speed"), speed, std::nullopt);
    im::Variable temperature(im::Value(21.5f), "Temperature");
    temperature.set_writable(false);
    (*device)->put_variable(im::Path("Temperature"), temperature, std::nullopt);
  }
  // The returned references point into the model tree, so they stay valid only as long as this
  // Model lives.
  im::Variable& room() { return device->get_location().get_physical_location().get_room().get_variable(); }
  im::Variable& name() { return device->get_name()->get_variable(); }
  im::Variable& variable(const std::string& path) { return (*device)->get_variable(im::Path(path)); }
  // The identity that a write request's UVOIdentity must match to be answered.
  std::string identity() const { return (*device)->get_identity()->as_string(); }

  im::pattern::System system;
  std::unique_ptr<im::pattern::component::Device> device;
};

TEST_F(CloudTest, RealTimeDataSendsDescriptionsAndDueValuesInIdOrder) {
  RealTimeData data(SERIAL);
  // Four distinct ids are added. The second "agitation" add is ignored, and the test later expects
  // the name "Agitation" from the first.
  data.add("rh", "Humidity", ValueType::FLOAT, std::string("%"), 1);
  data.add("agitation", "Agitation", ValueType::FLOAT, std::string("rpm"), 1);
  data.add("agitation", "Other", std::nullopt, std::nullopt, std::nullopt);
  data.add("bare", "Bare", std::nullopt, std::nullopt, 0);
  data.add("time", "Time", ValueType::DURATION, std::nullopt, std::nullopt);
  data.set_tenant_id("T1");
  // Only agitation, rh and time get values. bare has none, so it is described but never appears in
  // the values document.
  data.entries.at("agitation").value = RealTimeValue(300.0);
  data.entries.at("rh").value = RealTimeValue(std::int32_t(40));
  data.entries.at("rh").set_point = RealTimeValue(true);
  data.entries.at("rh").alert_limits = RealTimeLimits{std::int32_t(10), std::int32_t(90)};
  data.entries.at("time").value = RealTimeValue(kx::gateway::RealTimeDuration(90.5));
  // Each description is changed at first, so this first publish sends four metaData messages and
  // one values message: the five messages awaited below.
  data.publish(false);

  const std::string values_topic = "korvalune/ltbox/telemetry/S1/realtimeData";
  ASSERT_TRUE(probe->wait_on(values_topic, 1));
  ASSERT_TRUE(wait_for([&] { return probe->messages().size() == 5; }));
  const Json agitation = payloads("korvalune/telemetry/S1/dispatcher/agitation/metaData").at(0).at("data");
  EXPECT_EQ(agitation.at("name"), "Agitation");
  EXPECT_EQ(agitation.at("valueType"), "float");
  EXPECT_EQ(agitation.at("engineeringUnit"), "rpm");
  EXPECT_EQ(agitation.at("fractionDigits"), 1);
  EXPECT_EQ(agitation.at("tenantId"), "T1");
  // Pins the key count, so optional fields that were never set (set point, limits) stay out of the
  // description.
  EXPECT_EQ(agitation.size(), 6u);
  const Json bare = payloads("korvalune/telemetry/S1/dispatcher/bare/metaData").at(0).at("data");
  EXPECT_FALSE(bare.contains("valueType"));
  EXPECT_EQ(bare.at("fractionDigits"), 0);
  const Json rh = payloads("korvalune/telemetry/S1/dispatcher/rh/metaData").at(0).at("data");
  EXPECT_EQ(rh.at("setPoint"), true);
  EXPECT_EQ(rh.at("alertLow"), 10);
  EXPECT_EQ(rh.at("alertHigh"), 90);
  EXPECT_FALSE(rh.contains("warnLow"));

  const Json values = payloads(values_topic).at(0);
  EXPECT_EQ(values.at("tenantId"), "T1");
  // Three entries with values, sorted by id: agitation, rh, time. bare is absent for lack of a
  // value.
  ASSERT_EQ(values.at("values").size(), 3u);
  EXPECT_EQ(values.at("values")[0].at("telemetryId"), "agitation");
  EXPECT_EQ(values.at("values")[1].at("telemetryId"), "rh");
  EXPECT_EQ(values.at("values")[1].at("value"), 40);
  // A duration of 90.5 seconds is written as an ISO 8601 duration with three fraction digits.
  EXPECT_EQ(values.at("values")[2].at("value"), "PT90.500S");
  // 300.0 must stay a JSON float even though it has no fractional part, while the int32 40 above
  // stays an integer.
  EXPECT_TRUE(values.at("values")[0].at("value").is_number_float());
  for (const auto& element : values.at("values")) {
    EXPECT_TRUE(im::date_time_from_iso8601_string(element.at("sentAt").get<std::string>()).time_since_epoch().count() > 0);
  }

  // Nothing due: nothing sent. A flagged value goes out alone; then the transfer rate 0 makes
  // every value due; force resends the descriptions too.
  data.publish(false);
  data.entries.at("rh").value = RealTimeValue(std::int32_t(41));
  // Setting value directly does not flag the entry; value_changed marks it due, so only rh goes
  // out.
  data.entries.at("rh").value_changed = true;
  data.publish(false);
  ASSERT_TRUE(probe->wait_on(values_topic, 2));
  EXPECT_EQ(payloads(values_topic).at(1).at("values").size(), 1u);
  data.set_transfer_rate(0);
  data.publish(false);
  ASSERT_TRUE(probe->wait_on(values_topic, 3));
  EXPECT_EQ(payloads(values_topic).at(2).at("values").size(), 3u);
  // 5 from the first publish plus the two values messages sent since; the descriptions were not
  // resent.
  EXPECT_EQ(probe->messages().size(), 7u);
  data.set_transfer_rate(60);
  data.publish(true);
  ASSERT_TRUE(probe->wait_on(values_topic, 4));
  // 7 earlier messages plus four descriptions and one values message from the forced publish make
  // 12.
  ASSERT_TRUE(wait_for([&] { return probe->messages().size() == 12; }));
  EXPECT_EQ(payloads(values_topic).at(3).at("values").size(), 3u);
}

// The document's text is written without a JSON tree: it must be byte for byte the compact
// serialisation of the document (keys in order, numbers, escapes, invalid UTF-8 replaced).
TEST_F(CloudTest, RealTimeDataDocumentIsTheCompactSerialisationOfItsContent) {
  RealTimeData data(SERIAL);
  // The tenant mixes characters that need JSON escapes, a valid two-byte UTF-8 sequence and an
  // invalid byte, which the expected dump replaces.
  const std::string tenant = "T\"1\\ \xC2\xB0 \xFF";
  data.set_tenant_id(tenant);
  // Covers int32 extremes (the minimum spelled as an expression because 2147483648 does not fit an
  // int), both booleans, doubles from tiny to huge, NaN (which nlohmann dumps as null), control
  // characters, broken UTF-8, the empty string, negative durations and pre-epoch time points.
  const std::vector<std::pair<std::string, RealTimeValue>> cases = {
      {"a", RealTimeValue(std::int32_t(-2147483647 - 1))},
      {"b", RealTimeValue(false)},
      {"c", RealTimeValue(true)},
      {"d", RealTimeValue(0.1)},
      {"e", RealTimeValue(22.0)},
      {"f", RealTimeValue(-1e300)},
      {"g", RealTimeValue(5e-324)},
      {"h", RealTimeValue(std::nan(""))},
      {"i", RealTimeValue(std::string("q\"uote\\ \n\t\x01\x1F \x7F \xC2\xB0" "C"))},
      {"j", RealTimeValue(std::string("a\xFF\xFE b \xE2\x82"))},
      {"k", RealTimeValue(std::string())},
      {"l", RealTimeValue(kx::gateway::RealTimeDuration(-90.5))},
      {"m", RealTimeValue(kx::gateway::RealTimeTimePoint(std::chrono::milliseconds(-1500)))},
      {"n \"id\"\t\x01\\ \xC2\xB0", RealTimeValue(std::int32_t(1))},
      {"o\xFF", RealTimeValue(std::int32_t(2))},
  };
  for (const auto& [id, value] : cases) {
    data.add(id, id, std::nullopt, std::nullopt, std::nullopt);
    data.entries.at(id).value = value;
    data.entries.at(id).metadata_changed = false;  // the ids are not valid topic levels
  }
  // An entry without a value must be left out, so the first document holds exactly the 15 cases.
  data.add("p", "no value", std::nullopt, std::nullopt, std::nullopt);
  data.entries.at("p").metadata_changed = false;
  data.publish(false);
  // A single due entry too.
  data.entries.at("d").value_changed = true;
  data.publish(false);

  const std::string values_topic = "korvalune/ltbox/telemetry/S1/realtimeData";
  ASSERT_TRUE(probe->wait_on(values_topic, 2));
  const auto messages = probe->on(values_topic);
  // Both sentAt and createdAt must be UTC with exactly three millisecond digits.
  const std::regex time("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z");
  for (std::size_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string& payload = messages[round].payload;
    const Json received = Json::parse(payload);
    // Round 0 is the full publish with 15 elements; round 1 is the single due entry.
    const std::size_t expected_size = round == 0 ? cases.size() : 1;
    ASSERT_EQ(received.at("values").size(), expected_size);
    Json values = Json::array();
    for (std::size_t i = 0; i < expected_size; ++i) {
      const auto& [id, value] = round == 0 ? cases[i] : cases[3];
      const std::string sent_at = received.at("values").at(i).at("sentAt");
      EXPECT_TRUE(std::regex_match(sent_at, time)) << sent_at;
      // The expected document is rebuilt with nlohmann from the case values, using the timestamps
      // actually received, so only the serialisation is compared.
      values.push_back({{"telemetryId", id}, {"value", kx::gateway::real_time_value_to_json(value)}, {"sentAt", sent_at}});
    }
    const std::string created_at = received.at("createdAt");
    EXPECT_TRUE(std::regex_match(created_at, time)) << created_at;
    const Json expected = {{"values", values}, {"tenantId", tenant}, {"createdAt", created_at}};
    // Compact, no ASCII forcing, invalid UTF-8 replaced, and a trailing newline: the handwritten
    // text must match this byte for byte.
    EXPECT_EQ(payload, expected.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
  }
  // Both publishes cleared their due flags, so nothing is left to collect.
  EXPECT_EQ(data.collect_values(false), std::nullopt);
}

TEST(RealTimeDataEntryTest, SettersStoreAndFlagOnlyADifferentContentOrAlternative) {
  RealTimeDataEntry entry;
  entry.metadata_changed = false;
  entry.value_changed = false;
  // Setters return whether the stored content changed, and set the matching flag only then.
  EXPECT_TRUE(entry.set_value(RealTimeValue(1.0)));
  EXPECT_TRUE(entry.value_changed);
  entry.value_changed = false;
  EXPECT_FALSE(entry.set_value(RealTimeValue(1.0)));
  EXPECT_FALSE(entry.value_changed);
  // A double 1.0 and an int32 1 are different alternatives, so the change is reported. set_value
  // never touches metadata_changed.
  EXPECT_TRUE(entry.set_value(RealTimeValue(std::int32_t(1))));  // same number, other alternative
  EXPECT_FALSE(entry.metadata_changed);

  // For each metadata setter, a new value flags the change, an equal repeat does not, and another
  // value flags it again.
  const auto metadata_setter = [&](auto&& set, auto&& first, auto&& other) {
    entry.metadata_changed = false;
    EXPECT_TRUE(set(first));
    EXPECT_TRUE(entry.metadata_changed);
    entry.metadata_changed = false;
    EXPECT_FALSE(set(first));
    EXPECT_FALSE(entry.metadata_changed);
    EXPECT_TRUE(set(other));
    EXPECT_TRUE(entry.metadata_changed);
  };
  metadata_setter([&](const RealTimeValue& v) { return entry.set_set_point(v); }, RealTimeValue(5.0),
                  RealTimeValue(std::string("5")));
  metadata_setter([&](const RealTimeLimits& v) { return entry.set_alert_limits(v); },
                  RealTimeLimits{1.0, 2.0}, RealTimeLimits{1.0, 3.0});
  metadata_setter([&](const RealTimeLimits& v) { return entry.set_warn_limits(v); },
                  RealTimeLimits{1.0, 2.0}, RealTimeLimits{std::int32_t(1), 2.0});
  metadata_setter([&](bool v) { return entry.set_alerting_enabled(v); }, true, false);
  metadata_setter([&](const std::string& v) { return entry.set_alert_state(v); }, std::string("a"), std::string("b"));
  // An empty string is a distinct value, not a reset.
  metadata_setter([&](const std::string& v) { return entry.set_state(v); }, std::string("a"), std::string(""));
  metadata_setter([&](const std::string& v) { return entry.set_engineering_unit(v); }, std::string("°C"),
                  std::string("K"));
  // A negative duration carries its sign before the P: -0.25 seconds becomes -PT0.250S.
  EXPECT_EQ(kx::gateway::real_time_value_to_json(RealTimeValue(kx::gateway::RealTimeDuration(-0.25))), "-PT0.250S");
  // Time points are written as UTC from the epoch, with milliseconds.
  EXPECT_EQ(kx::gateway::real_time_value_to_json(RealTimeValue(kx::gateway::RealTimeTimePoint(std::chrono::milliseconds(1500)))),
            "1970-01-01T00:00:01.500Z");
}

TEST_F(CloudTest, ServiceWithoutRealTimeDataObjectOrEntryThrows) {
  class Bare : public CloudService {
   public:
    // With real_time_data empty, both the add and the lookup throw runtime_error instead of
    // dereferencing it.
    Bare() { real_time_data.reset(); }
  } bare;
  EXPECT_THROW(bare.add_real_time_data("a", "A", std::nullopt, std::nullopt, std::nullopt), std::runtime_error);
  EXPECT_THROW(bare.get_real_time_data("a"), std::runtime_error);
  CloudService service;
  service.add_real_time_data("a", "A", std::nullopt, std::nullopt, std::nullopt);
  // A second add with the same id keeps the first entry, so its name stays "A".
  service.add_real_time_data("a", "B", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(service.get_real_time_data("a").name, "A");
  try {
    service.get_real_time_data("b");
    FAIL();
  } catch (const std::out_of_range& e) {
    // An unknown id in an existing object throws out_of_range with this exact text.
    EXPECT_STREQ(e.what(), "RealTimeDataEntry does not exist");
  }
}

TEST_F(CloudTest, RemoteConfigurationTakesNumbersAndBooleansInRange) {
  CloudService service;
  // Each case runs against the rate left by the previous one. Numbers and booleans are truncated
  // toward zero (2.9→2, -3.7→-3, true→1). Strings, null, a missing key, a non-object, and values
  // outside the int32 range (1e10, 4294967296, -2147483649) leave the rate unchanged.
  const std::vector<std::pair<std::string, double>> cases = {
      {R"({"transferRate":5})", 5},      {R"({"transferRate":2.9})", 2},     {R"({"transferRate":true})", 1},
      {R"({"transferRate":"30"})", 1},   {R"({"transferRate":null})", 1},    {R"({"rate":7})", 1},
      {R"({"transferRate":-3.7})", -3},  {R"({"transferRate":0})", 0},       {R"({"transferRate":1e10})", 0},
      {R"({"transferRate":4294967296})", 0}, {R"({"transferRate":-2147483649})", 0},
      {R"({"transferRate":2147483647.9})", 2147483647}, {R"([5])", 2147483647}};
  for (const auto& [payload, rate] : cases) {
    SCOPED_TRACE(payload);
    service.on_remote_configuration(Json::parse(payload));
    EXPECT_EQ(service.transfer_rate(), rate);
  }
}

TEST_F(CloudTest, ChangeRequestsAnswerValidCommandIdsAndLeaveTheNamePending) {
  CloudService service;
  service.init(service.get_device_info());
  const auto request = [](const Json& id, const Json& name) {
    return Json{{"commandId", id}, {"deviceInformation", {{"generalInfo", {{"deviceName", name}}}}}};
  };
  service.on_device_information_change_request(request("42", "Lab 3"));
  // The command id becomes a topic level of the response topic.
  const std::string topic = "korvalune/cmd/S1/commandResponse/42/resp";
  ASSERT_TRUE(probe->wait_on(topic, 1));
  const Json response = payloads(topic).at(0);
  EXPECT_EQ(response.at("commandId"), "42");
  EXPECT_EQ(response.at("result"), "success");
  // 24 characters is a UTC timestamp in the form YYYY-MM-DDTHH:MM:SS.mmmZ.
  EXPECT_EQ(response.at("sentAt").get<std::string>().size(), 24u);
  // The accepted name is only held pending; nickname() is not changed by the request.
  EXPECT_EQ(service.pending(), "Lab 3");

  // Ids that are empty, hold the MQTT separator or wildcards, embed NUL, or are not strings are
  // refused. So are non-string names, requests lacking device information, and non-objects. None
  // of them gets a response, and none replaces the pending name.
  for (const Json& bad : {request("", "X"), request("a/b", "X"), request("+", "X"), request("#", "X"),
                          request(std::string("a\0b", 3), "X"), request(42, "X"), request("43", 5),
                          Json{{"commandId", "44"}}, Json::array()}) {
    SCOPED_TRACE(bad.dump());
    service.on_device_information_change_request(bad);
  }
  // This response is published after the refused requests were handled, so once it arrives the
  // count below covers them.
  service.send_command_response("end", false);
  ASSERT_TRUE(probe->wait_on("korvalune/cmd/S1/commandResponse/end/resp", 1));
  EXPECT_EQ(payloads("korvalune/cmd/S1/commandResponse/end/resp").at(0).at("result"), "failure");
  // Only the "42" and "end" responses were sent.
  EXPECT_EQ(probe->messages().size(), 2u);
  EXPECT_EQ(service.pending(), "Lab 3");
}

TEST_F(CloudTest, PersistedValuesAreWrittenAtomicallyAndAppliedAtTheNextActivation) {
  std::filesystem::path file;
  std::int64_t room_time = 0;
  {
    CloudService service;
    service.init(service.get_device_info());
    EXPECT_EQ(service.nickname(), "");
    // The service does not create its persistence directory here; the test creates it so that
    // writes can succeed.
    std::filesystem::create_directories(service.directory());
    file = service.directory() / "im_data.json";
    Model model;
    service.activate_all(model.system);
    EXPECT_FALSE(std::filesystem::exists(file));  // applying nothing writes nothing
    // Activating persistence makes the location room and the device name writable.
    EXPECT_TRUE(model.room().get_writable().value_or(false));
    EXPECT_TRUE(model.name().get_writable().value_or(false));
    model.room().set_value(im::Value("R 101"), im::CALLBACK_RESTRAIN::ALL, false);
    // The file keeps milliseconds.
    room_time = std::chrono::duration_cast<std::chrono::milliseconds>(model.room().get_timestamp().time_since_epoch()).count();
    // The first change writes the file straight away, with a single member for the room.
    const Json one = Json::parse(std::ifstream(file));
    ASSERT_EQ(one.size(), 1u);
    const Json member = one.begin().value();
    EXPECT_EQ(member.at("value"), "R 101");
    for (const char* key : {"valueType", "timestamp", "modified_timestamp"}) {
      EXPECT_TRUE(member.contains(key)) << key;
    }
    model.name().set_value(im::Value("Lab 3"), im::CALLBACK_RESTRAIN::ALL, false);  // a device Name: also the nickname
    // Writing the device Name variable also updates the metadata nickname, and it adds a second
    // member to the same file.
    EXPECT_EQ(service.nickname(), "Lab 3");
    EXPECT_EQ(Json::parse(std::ifstream(file)).size(), 2u);
    for (const auto& entry : std::filesystem::directory_iterator(service.directory())) {
      // The file is written through a temporary that is renamed into place, so only im_data.json
      // remains.
      EXPECT_EQ(entry.path().filename(), "im_data.json");  // no temporary left
    }
  }
  {
    CloudService service;
    service.init(service.get_device_info());
    // init() reads the nickname from the persisted file before any model is activated.
    EXPECT_EQ(service.nickname(), "Lab 3");
    Model model;
    service.activate_all(model.system);
    EXPECT_EQ(model.room().get_value(), im::Value("R 101"));
    // Value and timestamp are restored, the timestamp to the millisecond stored in the file.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(model.room().get_timestamp().time_since_epoch()).count(),
              room_time);
    EXPECT_EQ(model.name().get_value(), im::Value("Lab 3"));
  }
  // A truncated file holds no values; the next change writes a complete document.
  const std::string text = [&] {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // Keeping half of the text leaves invalid JSON.
  std::ofstream(file, std::ios::trunc) << text.substr(0, text.size() / 2);
  {
    CloudService service;
    service.init(service.get_device_info());
    // An unreadable file is treated as empty: no nickname and no restored room.
    EXPECT_EQ(service.nickname(), "");
    Model model;
    service.activate_all(model.system);
    EXPECT_EQ(model.room().get_value(), im::Value(""));
    model.room().set_value(im::Value("R 102"), im::CALLBACK_RESTRAIN::ALL, false);
    const Json rewritten = Json::parse(std::ifstream(file));
    // The rewrite holds only the new room; the unreadable old values are not carried over.
    EXPECT_EQ(rewritten.size(), 1u);
  }
}

TEST_F(CloudTest, WriteRequestsGiveOneResultPerElementInOrder) {
  CloudService service;
  service.init(service.get_device_info());
  Model model;
  service.activate_all(model.system);
  // A fixed future timestamp, newer than the model's own timestamps, so the first write with it is
  // accepted.
  const std::string later = "2100-01-01T00:00:00.000Z";
  const std::string now_text = im::to_iso8601_string(model.variable("Speed").get_timestamp());
  const Json variables = Json::array({
      {{"path", "Speed"}, {"value", {{"value", 7}, {"timestamp", later}, {"quality", "good"}}}},
      {{"path", "Missing"}, {"value", {{"value", 7}, {"timestamp", later}}}},
      {{"path", "Speed"}, {"value", {{"value", 8}, {"timestamp", later}}}},
      {{"path", "Speed"}, {"value", 9}},
      {{"path", "Temperature"}, {"value", {{"value", 1.0}, {"timestamp", later}}}},
      {{"path", "Speed"}, {"value", {{"value", 9}}}},
      {{"path", "Speed"}},
      {{"path", "Speed"}, {"value", {{"value", 9}, {"timestamp", "2101-01-01T00:00:00Z"}, {"quality", "Nope"}}}},
      {{"path", "Speed"}, {"value", {{"value", "nine"}, {"timestamp", "2101-01-01T00:00:00Z"}}}},
      {{"path", "Speed"}, {"value", {{"value", 300}, {"timestamp", "2102-01-01T00:00:00Z"}}}},
      {{"path", "Location"}, {"value", {{"value", 1}, {"timestamp", later}}}},
      {{"value", {{"value", 1}, {"timestamp", later}}}},
  });
  service.process_uvo_write_request(model.system,
                                    Json{{"operationId", 17}, {"UVOIdentity", model.identity()}, {"variables", variables}});
  const std::string topic = "com/korvalune/gateway/cloud/write_uvo_variables_response";
  ASSERT_TRUE(probe->wait_on(topic, 1));
  const Json response = payloads(topic).at(0);
  EXPECT_EQ(response.at("operationId"), 17);
  EXPECT_EQ(response.at("UVOIdentity"), model.identity());
  // Element by element: a full write succeeds, and an unknown path is not found. A repeat with the
  // same timestamp is refused as not newer, a bare number counts as no value, and Temperature is
  // read-only. A value object without a timestamp is refused. A missing value, an unknown quality,
  // or a string for a uint8 is invalid. A later timestamp with 300 is stored but changed. Location
  // is not a variable, and an element without a path is invalid.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Successful", ""},
      {"Failed", "Requested item not found"},
      {"NewerValueAvailable", "Timestamp older than current value"},
      {"Failed", "No value provided"},
      {"Failed", "Not writeable"},
      {"Failed", "No timestamp provided"},
      {"Failed", "Invalid variable write request"},
      {"Failed", "Invalid variable write request"},
      {"Failed", "Invalid variable write request"},
      {"ValueChanged", ""},
      {"Failed", "Requested item is not a variable"},
      {"Failed", "Invalid variable write request"},
  };
  const Json& results = response.at("variables");
  ASSERT_EQ(results.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].at("result"), expected[i].first);
    EXPECT_EQ(results[i].value("message", ""), expected[i].second);
    // Every result echoes its path except the one whose element had none.
    EXPECT_EQ(results[i].contains("path"), i != 11);
  }
  // A successful result echoes the written value, timestamp and quality.
  EXPECT_EQ(results[0].at("value").at("value"), 7);
  EXPECT_EQ(results[0].at("value").at("timestamp"), later);
  EXPECT_EQ(results[0].at("value").at("quality"), "good");
  // 300 mod 256 = 44, which is what the variable then holds, so the result reports ValueChanged.
  EXPECT_EQ(results[9].at("value").at("value"), 44);  // 300 wrapped into a byte
  EXPECT_EQ(model.variable("Speed").get_value(), im::Value(std::uint8_t(44)));
  (void)now_text;

  // A device Name write renames the units too; foreign identities and malformed requests get no answer.
  const std::string name_path = "Name";
  service.process_uvo_write_request(
      model.system, Json{{"operationId", "n"},
                         {"UVOIdentity", model.identity()},
                         {"variables", {{{"path", name_path}, {"value", {{"value", "Lab 4"}, {"timestamp", later}}}}}}});
  ASSERT_TRUE(probe->wait_on(topic, 2));
  EXPECT_EQ(payloads(topic).at(1).at("variables").at(0).at("result"), "Successful");
  // Writing the device Name also renames unit U1 and the nickname.
  EXPECT_EQ((*model.system.get_units()).get_unit(im::Name("U1")).get_name()->get(), "Lab 4");
  EXPECT_EQ(service.nickname(), "Lab 4");
  // Requests with a foreign identity, without an operationId, or with a non-string identity are
  // dropped without a response.
  for (const Json& request : {Json{{"operationId", 1}, {"UVOIdentity", "foreign"}, {"variables", Json::array()}},
                              Json{{"UVOIdentity", model.identity()}, {"variables", Json::array()}},
                              Json{{"operationId", 1}, {"UVOIdentity", 5}, {"variables", Json::array()}}}) {
    service.process_uvo_write_request(model.system, request);
  }
  // This request is answered as the third message, which shows that the three before it produced
  // none. An empty variables array yields an empty result array.
  service.process_uvo_write_request(model.system,
                                    Json{{"operationId", "e"}, {"UVOIdentity", model.identity()}, {"variables", Json::array()}});
  ASSERT_TRUE(probe->wait_on(topic, 3));
  EXPECT_EQ(payloads(topic).at(2).at("operationId"), "e");
  EXPECT_EQ(payloads(topic).at(2).at("variables"), Json::array());
}

}  // namespace
