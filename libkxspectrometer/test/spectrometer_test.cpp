// The spectrometer client against a simulated instrument.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>

#include "kx/device/spectrometer/spectrometer_device.hpp"
#include "spectrometer_simulator.hpp"
#include "xmlrpc_spectrometer.hpp"

using namespace kx::device::spectrometer;
using kx::device::xmlrpc::sim::from_json;

namespace {

using Clock = std::chrono::steady_clock;

// Whole seconds since TimePoint's epoch, truncated by duration_cast; a calibration date of
// 00:01:00 on the epoch day gives 60.
long long seconds(const TimePoint& time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// Each test gets a fresh simulator and a client on its localhost port; simulator must be declared
// before spectrometer, whose initialiser reads simulator.device().port().
class SpectrometerTest : public ::testing::Test {
 protected:
  sim::SpectrometerSimulator simulator;
  SpectrometerDevice spectrometer{"127.0.0.1", simulator.device().port()};

  // Sets the canned reply of one method from JSON; setting the same method again replaces it, so
  // one fixture serves every table row in turn.
  void reply(const std::string& method, const std::string& json) { simulator.device().set(method, from_json(json)); }
};

// One table row: the method whose reply is set, that reply as JSON, the client call that triggers
// it rendered as text, and the text it must yield.
struct Case {
  std::string method;
  std::string reply;
  std::function<std::string(SpectrometerDevice&)> operation;
  std::string expected;
};

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : ",") + t;
  return out;
}

// Worked examples from the table: a selftest-interval reply of 7 gives a count of 168, 24 times
// the reply, and 100000000 gives 2400000000 without overflow; a flash count drops its fraction,
// clamps -3.5 to 0 and saturates 1e30 at the largest 64-bit unsigned value; getSelftestResult and
// getCalibrationDate keep only well-formed name/value pairs; getHWInfo shows its keys in sorted
// order, with the later "Lamp" entry replacing the first.
TEST_F(SpectrometerTest, OperationsConvertTheRepliesOfTheirMethods) {
  const auto type = [](SpectrometerDevice& s) { return s.get_device_type(); };
  // Concatenating both predicates lets one expected string show that exactly one of kinetic and
  // fluorescence holds for a device type.
  const auto kinds = [](SpectrometerDevice& s) {
    return std::string(s.is_kinetic() ? "kinetic" : "") + (s.is_fluorescence() ? "fluorescence" : "");
  };
  const auto version = [](SpectrometerDevice& s) { return s.get_software_version(); };
  const auto interval = [](SpectrometerDevice& s) { return std::to_string(s.get_selftest_interval().count()); };
  const auto flashes = [](SpectrometerDevice& s) { return std::to_string(s.get_flash_count()); };
  const auto selftests = [](SpectrometerDevice& s) {
    std::string out;
    // Each entry is rendered as "name=result;" in the order the client returns them, so the
    // expected text also checks which pairs survived.
    for (const auto& [name, result] : s.get_selftest_result()) out += name + "=" + std::to_string(result) + ";";
    return out;
  };
  const auto calibrations = [](SpectrometerDevice& s) {
    std::string out;
    for (const auto& [name, date] : s.get_calibration_date()) out += name + "@" + std::to_string(seconds(date)) + ";";
    return out;
  };
  const auto hw = [](SpectrometerDevice& s) {
    std::string out;
    // Each key is rendered as "key:item,item;"; an empty reply gives "".
    for (const auto& [key, items] : s.get_hw_info()) out += key + ":" + joined(items) + ";";
    return out;
  };
  const std::vector<Case> cases{
      {"getDeviceType", "3463", type, "3463"},
      {"getDeviceType", "3463", kinds, "kinetic"},
      {"getDeviceType", "3461", kinds, "fluorescence"},
      {"getDeviceType", "-12", type, "-12"},
      {"getSoftwareVersion", "[2,10,0,7]", version, "2.10.0.7"},
      {"getSoftwareVersion", "[1,0,12,5]", version, "1.0.12.5"},
      {"getSoftwareVersion", "[-1,0,0,3]", version, "-1.0.0.3"},
      {"getSelftestInterval", "7", interval, "168"},
      {"getSelftestInterval", "0", interval, "0"},
      {"getSelftestInterval", "100000000", interval, "2400000000"},
      {"getFlashCount", "12345.9", flashes, "12345"},
      {"getFlashCount", "-3.5", flashes, "0"},
      {"getFlashCount", "1e30", flashes, "18446744073709551615"},
      {"getSelftestResult", R"([["Optics",3],["Lamp"],"Filter",["A",1,2],["B","2"]])", selftests, "Optics=3;"},
      {"getCalibrationDate", R"([["Wavelength",{"dateTime":"19700101T00:01:00"}],["Gain",5],["X"]])", calibrations,
       "Wavelength@60;"},
      {"getHWInfo", R"([["Lamp",["L-1"]],["Board",["B-1","rev A"]],["Lamp",["L-2","L-3"]]])", hw,
       "Board:B-1,rev A;Lamp:L-2,L-3;"},
      {"getHWInfo", "[]", hw, ""},
      {"getFluorescenceUnitInfo", "[]", [](SpectrometerDevice& s) { return joined(s.get_fluorescence_info()); }, ""},
      {"getFilterSetNumber", R"(["F1","F2","F3"])",
       [](SpectrometerDevice& s) {
         // The client returns a pair, so of three names only the first two appear.
         const auto set = s.get_filter_set_number();
         return set.first + "," + set.second;
       },
       "F1,F2"},
      {"getUTCOffsetMinutes", "-90", [](SpectrometerDevice& s) { return std::to_string(s.get_utc_offset().count()); },
       "-90"},
      {"getLoadedMethod", R"("Kinetic 12")", [](SpectrometerDevice& s) { return s.get_loaded_method(); }, "Kinetic 12"},
  };
  // Rows run in order on one simulator; each sets its reply just before its call, and SCOPED_TRACE
  // tags a failure with method, reply and expected text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.reply + " -> " + c.expected);
    reply(c.method, c.reply);
    EXPECT_EQ(c.operation(spectrometer), c.expected);
  }
  // After the setter, the getter must match and the simulator's last recorded call must be
  // getUserDefinedName, so the getter goes to the instrument.
  EXPECT_TRUE(spectrometer.set_nickname("Reader 1"));
  EXPECT_EQ(spectrometer.get_nickname(), "Reader 1");
  EXPECT_EQ(simulator.device().calls().back(), "getUserDefinedName");
}

// Replies of the wrong type, the wrong count of elements or elements of the wrong kind must each
// raise SpectrometerResponseException whose message names the method.
TEST_F(SpectrometerTest, MalformedRepliesAreResponseFailuresOfTheirMethod) {
  const std::vector<std::tuple<const char*, const char*, std::function<void(SpectrometerDevice&)>>> cases{
      {"getDeviceType", R"("3463")", [](SpectrometerDevice& s) { s.get_device_type(); }},
      {"getTemperature", "30", [](SpectrometerDevice& s) { s.get_temperature(); }},
      {"getSoftwareVersion", "[1,0,12]", [](SpectrometerDevice& s) { s.get_software_version(); }},
      {"getSoftwareVersion", "[1,0,12,5,9]", [](SpectrometerDevice& s) { s.get_software_version(); }},
      {"getSoftwareVersion", R"([1,"0",12,5])", [](SpectrometerDevice& s) { s.get_software_version(); }},
      {"getFluorescenceUnitInfo", R"(["FU-1",2])", [](SpectrometerDevice& s) { s.get_fluorescence_info(); }},
      {"getHWInfo", R"([["Lamp",["L-1"]],["Board"]])", [](SpectrometerDevice& s) { s.get_hw_info(); }},
      {"getHWInfo", R"([["Lamp","L-1"]])", [](SpectrometerDevice& s) { s.get_hw_info(); }},
      {"getFilterSetNumber", R"(["F1"])", [](SpectrometerDevice& s) { s.get_filter_set_number(); }},
      // Elements of the wrong kind.
      {"getFilterSetNumber", R"(["F1",2])", [](SpectrometerDevice& s) { s.get_filter_set_number(); }},
      {"getHWInfo", R"([[7,["L-1"]]])", [](SpectrometerDevice& s) { s.get_hw_info(); }},
      {"getHWInfo", R"([["Lamp",["L-1",{"a":1}]]])", [](SpectrometerDevice& s) { s.get_hw_info(); }},
  };
  for (const auto& [method, body, operation] : cases) {
    SCOPED_TRACE(std::string(method) + " " + body);
    reply(method, body);
    try {
      operation(spectrometer);
      // ADD_FAILURE rather than FAIL keeps the loop running, so the later rows are still checked.
      ADD_FAILURE() << "no exception";
    } catch (const SpectrometerResponseException& error) {
      EXPECT_EQ(std::string(error.what()), std::string("received unexpected response from device (method: ") + method + ")");
    }
  }
  // A number read only by its leading digits.
  simulator.device().raw_body(
      "<methodResponse><params><param><value><double>1x0.0</double></value></param></params></methodResponse>");
  // A double whose text merely begins with digits must be rejected as a whole, not read as 1.
  EXPECT_THROW(spectrometer.get_temperature(), SpectrometerResponseException);
}

// A fault reply surfaces as a connection exception, not a response one, and the client stays
// usable: the next call still returns the simulator's serial number.
TEST_F(SpectrometerTest, AFaultIsReportedLikeALostInstrument) {
  simulator.device().fault("getLoadedMethod");
  try {
    spectrometer.get_loaded_method();
    FAIL() << "no exception";
  } catch (const SpectrometerConnectionException& error) {
    EXPECT_STREQ(error.what(), "device disconnected or did not respond (method: getLoadedMethod)");
  }
  EXPECT_EQ(spectrometer.get_serial_number(), "SPM000000001");
}

// The client is built on an explicit transport with a 1 s deadline; against a silent simulator the
// call must fail no sooner than 50 ms before the deadline and no later than 1.5 s after it.
TEST(SpectrometerCallTest, ASilentInstrumentFailsTheCallAtTheDeadline) {
  // The deadline's production value (the shared call's 10 s) is sat through by the cycler
  // library's call test; here a shorter one of the same transport.
  constexpr auto deadline = std::chrono::seconds(1);
  sim::SpectrometerSimulator simulator;
  SpectrometerDevice spectrometer(
      std::make_unique<XmlRpcSpectrometer>("127.0.0.1", simulator.device().port(), deadline));
  simulator.device().silent(true);
  const auto start = Clock::now();
  EXPECT_THROW(spectrometer.get_serial_number(), SpectrometerConnectionException);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, deadline - std::chrono::milliseconds(50));
  EXPECT_LE(waited, deadline + std::chrono::milliseconds(1500));
}

// With the simulator down, the temperature range and maximum flash count come back without
// contacting it, and the device-type call fails within 2 s with the connection message.
TEST(SpectrometerCallTest, AnUnreachableInstrumentFailsAtOnceAndTheConstantsNeedNoCall) {
  sim::SpectrometerSimulator simulator;
  SpectrometerDevice spectrometer("127.0.0.1", simulator.device().port());
  simulator.device().down();
  EXPECT_EQ(spectrometer.get_temperature_range(), std::make_pair(20.0, 42.0));
  EXPECT_EQ(spectrometer.get_max_flashes(), 1000000000u);
  const auto start = Clock::now();
  try {
    spectrometer.get_device_type();
    FAIL() << "no exception";
  } catch (const SpectrometerConnectionException& error) {
    EXPECT_STREQ(error.what(), "device disconnected or did not respond (method: getDeviceType)");
  }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  // No recorded calls shows that neither the constants nor the failed call reached the simulator.
  EXPECT_EQ(simulator.device().calls().size(), 0u);
}

// Two bodies: a value of 2 << 20 = 2,097,152 digits and 100,000 nested, unclosed arrays; both must
// count as a lost instrument rather than be parsed.
TEST_F(SpectrometerTest, OverLongAndDeepRepliesAreALostInstrument) {
  std::string deep = "<methodResponse><params><param>";
  for (int i = 0; i < 100000; ++i) deep += "<value><array><data>";
  for (const std::string& body :
       {"<methodResponse><params><param><value>" + std::string(2 << 20, '7') + "</value></param></params></methodResponse>",
        deep}) {
    simulator.device().raw_body(body);
    EXPECT_THROW(spectrometer.get_serial_number(), SpectrometerConnectionException);
  }
}

// TZ is forced to UTC so that local-time dates equal UTC instants: 20240506T07:08:09 is
// 1714979289, a date 365 days before the epoch is -31536000, and a date past the range of a 64-bit
// nanosecond count is expected as -1.
TEST_F(SpectrometerTest, DatesAreTheInstantTheirTextNamesInLocalTime) {
  const char* zone = std::getenv("TZ");
  const std::string saved = zone ? zone : "";
  setenv("TZ", "UTC", 1);
  // tzset makes the C library re-read TZ after setenv; without it the old zone could stay in use.
  tzset();
  const std::vector<std::pair<const char*, long long>> cases{
      {"20240506T07:08:09", 1714979289},
      {"19690101T00:00:00", -31536000},
      {"99991231T23:59:59", -1},  // beyond a nanosecond count of 64 bits
  };
  for (const auto& [date, expected] : cases) {
    SCOPED_TRACE(date);
    reply("getDate", std::string(R"({"dateTime":")") + date + "\"}");
    EXPECT_EQ(seconds(spectrometer.get_date()), expected);
    reply("getSelftestDate", std::string(R"({"dateTime":")") + date + "\"}");
    EXPECT_EQ(seconds(spectrometer.get_selftest_date()), expected);
  }
  // Restores the caller's TZ, or removes it if it was unset, so later tests see the original zone.
  if (zone)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
