// The cycler client against a simulated master with one secondary cycler.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <tuple>

#include "cycler_simulator.hpp"
#include "kx/device/cycler/cycler_device.hpp"

using namespace kx::device::cycler;
using kx::device::xmlrpc::sim::from_json;

namespace {

// The fixture's simulator lists MASTER with blocks 0 and 1 and SECONDARY with block 0.
constexpr const char* MASTER = "CYC000000001";
constexpr const char* SECONDARY = "CYC000000002";

// Joins the values with commas and gives nothing for an empty vector, e.g. {3,0,7} gives "3,0,7".
template <typename T>
std::string text(const std::vector<T>& values) {
  std::ostringstream out;
  for (std::size_t i = 0; i < values.size(); ++i) out << (i ? "," : "") << values[i];
  return out.str();
}

// Writes the cyclers in the list's iteration order as id:blocks joined by ";", e.g. "A:1,2;B:"
// where B has no blocks.
std::string text(const CyclerList& list) {
  std::string out;
  for (const auto& [id, blocks] : list) out += (out.empty() ? "" : ";") + id + ":" + text(blocks);
  return out;
}

// Whole seconds since the epoch, truncated toward zero.
long long seconds(const TimePoint& time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

class CyclerTest : public ::testing::Test {
 protected:
  sim::CyclerSimulator simulator{{{MASTER, {0, 1}}, {SECONDARY, {0}}}};
  // Each test gets a fresh simulator and a device connected to its local port.
  CyclerDevice cycler{"127.0.0.1", simulator.device().port()};

  // Replaces one method's reply, given as JSON; a "dateTime" object stands for a dateTime value.
  void reply(const std::string& method, const std::string& json) { simulator.device().set(method, from_json(json)); }
};

// One operation: the reply to install, the call under test, and its result as text.
struct Case {
  std::string method;
  std::string reply;
  std::function<std::string(CyclerDevice&)> operation;
  std::string expected;
};

TEST_F(CyclerTest, OperationsConvertTheRepliesOfTheirMethods) {
  // All three state getters read getStatus; they differ only in the mapping applied.
  const auto state = [](CyclerDevice& c) { return std::to_string(c.get_cycler_state(SECONDARY, 0)); };
  const auto program = [](CyclerDevice& c) { return std::to_string(c.get_active_program_state(SECONDARY, 0)); };
  const auto process = [](CyclerDevice& c) { return std::to_string(c.get_process_state(SECONDARY, 0)); };
  const auto type = [](CyclerDevice& c) { return c.get_device_type(MASTER); };
  // Traced: 19 is index 19 of the state table, giving 1, and gives active-program state 3. 20 and
  // -1 lie outside both mappings, giving 4 and 0. The process state is the raw number. The
  // cycler-list reply names B first, yet the expected text puts A first.
  const std::vector<Case> cases{
      {"getStatus", "19", state, "1"},
      {"getStatus", "19", program, "3"},
      {"getStatus", "19", process, "19"},
      {"getStatus", "20", state, "4"},
      {"getStatus", "20", program, "0"},
      {"getStatus", "20", process, "20"},
      {"getStatus", "-1", state, "4"},
      {"getStatus", "-1", program, "0"},
      {"getStatus", "-1", process, "-1"},
      {"getStatus", "9", program, "2"},
      {"getDeviceType", "3664", type, "3664"},
      {"getDeviceType", "-7", type, "-7"},
      {"getCyclerList", R"({"B":[],"A":[1,2]})", [](CyclerDevice& c) { return text(c.get_cycler_list()); }, "A:1,2;B:"},
      {"getProgramStatus", "[3,0,7]", [](CyclerDevice& c) { return text(c.get_program_status(MASTER, 1)); }, "3,0,7"},
      {"getProgramList", "[]", [](CyclerDevice& c) { return text(c.get_program_list()); }, ""},
      {"getProgramList", R"(["A","B"])", [](CyclerDevice& c) { return text(c.get_program_list()); }, "A,B"},
      {"getLidTemperature", "104.5", [](CyclerDevice& c) { return std::to_string(c.get_lid_temperature(MASTER, 0)); },
       "104.500000"},
      {"getRemainingStepRuntime", R"("1:02:03.5")", [](CyclerDevice& c) { return c.get_remaining_step_runtime(MASTER, 0); },
       "1:02:03.5"},
      {"getBlockRunStatus", "6", [](CyclerDevice& c) { return std::to_string(c.get_block_controller_status(MASTER, 0)); },
       "6"},
      {"getSerialNumber", R"("CYC000000009")", [](CyclerDevice& c) { return c.get_serial_number(); }, "CYC000000009"},
  };
  // Each case installs its reply before calling, so a later case for the same method replaces the
  // earlier reply.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.reply + " -> " + c.expected);
    reply(c.method, c.reply);
    EXPECT_EQ(c.operation(cycler), c.expected);
  }
  EXPECT_NE(std::find(MODELS.begin(), MODELS.end(), "3664"), MODELS.end());
}

TEST(CyclerStateTable, EveryStatusNumberMapsToItsStates) {
  // Cycler state by raw number, as the firmware's states are grouped; outside 0..19: 4.
  const std::map<int, std::vector<int>> cycler_states{
      {0, {1, 7, 12, 14}}, {1, {8, 19}}, {2, {9}}, {3, {10, 18}}, {4, {11, 13, 16, 20, -1, 1000}},
      {5, {0, 2, 3, 4, 5, 6, 15, 17}}};
  // Every raw number absent from the active-program switch, such as 0, 7, 11, 18, 20 or -1, gives
  // 0.
  const std::map<int, std::vector<int>> program_states{{1, {8}}, {2, {9, 10}}, {3, {19}}, {0, {0, 7, 11, 18, 20, -1}}};
  sim::CyclerSimulator simulator;
  CyclerDevice cycler{"127.0.0.1", simulator.device().port()};
  for (const auto& [expected, raws] : cycler_states)
    for (const int raw : raws) {
      // One reply for every getStatus, whatever cycler and block are asked for.
      simulator.device().set("getStatus", raw);
      EXPECT_EQ(cycler.get_cycler_state(MASTER, 0), expected) << raw;
    }
  for (const auto& [expected, raws] : program_states)
    for (const int raw : raws) {
      simulator.device().set("getStatus", raw);
      EXPECT_EQ(cycler.get_active_program_state(MASTER, 0), expected) << raw;
    }
}

TEST_F(CyclerTest, RequestsCarryTheIdentifierAndBlock) {
  // This reply holds only for this cycler and block; other parameters get the simulator's default,
  // which the next check expects to be 0.
  simulator.device().set("getStatus", {SECONDARY, "0"}, 19);
  EXPECT_EQ(cycler.get_process_state(SECONDARY, 0), 19);
  EXPECT_EQ(cycler.get_process_state(MASTER, 1), 0);
  EXPECT_TRUE(cycler.set_nickname(SECONDARY, "left block"));
  EXPECT_EQ(cycler.get_nickname(SECONDARY), "left block");
  (void)cycler.get_device_type();
  // The simulator records each call as the method and its parameters joined by spaces; the empty
  // identifier of get_device_type() leaves a trailing space.
  const auto calls = simulator.device().calls();
  EXPECT_EQ(calls, (std::vector<std::string>{"getStatus CYC000000002 0", "getStatus CYC000000001 1",
                                             "setUserDefinedName CYC000000002 left block",
                                             "getUserDefinedName CYC000000002", "getDeviceType "}));
}

TEST_F(CyclerTest, WrongTypesAndFaultsGiveTheFamilysExceptions) {
  // A string where an int is expected: execute's kind check throws with the bare message.
  reply("getDeviceType", R"("3664")");
  try {
    cycler.get_device_type(MASTER);
    FAIL() << "no exception";
  } catch (const CyclerResponseException& error) {
    EXPECT_STREQ(error.what(), "received unexpected response from device");
  }
  // A fault reply throws the connection exception, not a response one; get_serial_number is
  // master-wide, so no list read follows.
  simulator.device().fault("getSerialNumber");
  try {
    cycler.get_serial_number();
    FAIL() << "no exception";
  } catch (const CyclerConnectionException& error) {
    EXPECT_STREQ(error.what(), "device disconnected or did not respond");
  }
}

TEST_F(CyclerTest, ListElementsOfTheWrongKindAreLeftOutAndToldOncePerFieldAndCause) {
  std::vector<std::string> warnings;
  // A second device whose refusals are collected in warnings.
  CyclerDevice told(open_cycler("127.0.0.1", simulator.device().port(), std::chrono::seconds(10),
                                [&](const std::string& text) { warnings.push_back(text); }));
  const auto list = [](CyclerDevice& c) { return text(c.get_cycler_list()); };
  const auto programs = [](CyclerDevice& c) { return text(c.get_program_list()); };
  const auto status = [](CyclerDevice& c) { return text(c.get_program_status(MASTER, 0)); };
  const auto errors = [](CyclerDevice& c) {
    std::string ids;
    for (const auto& error : c.get_error_list()) ids += (ids.empty() ? "" : ",") + std::to_string(error.get_id());
    return ids;
  };
  // Each case holds the method, reply, operation, expected result and first warning. Traced:
  // {"A":[0,"1"]} stops at "1", so A is dropped whole and the list is empty. In the last case the
  // first entry fails on Timestamp and the second on BlockId; both are dropped, and the Timestamp
  // warning comes first.
  const std::vector<std::tuple<std::string, std::string, std::function<std::string(CyclerDevice&)>, std::string,
                               std::string>>
      cases{
          {"getCyclerList", R"({"A":5,"B":[1]})", list, "B:1", "ignoring getCyclerList block list: an int instead of an array"},
          {"getCyclerList", R"({"A":[0,"1"]})", list, "", "ignoring getCyclerList block number: a string instead of an int"},
          {"getProgramList", R"(["A",1,"B"])", programs, "A,B", "ignoring getProgramList element: an int instead of a string"},
          {"getProgramStatus", R"([3,2.5])", status, "3", "ignoring getProgramStatus element: a double instead of an int"},
          {"getErrorList", R"([5,{"ErrorId":"7"}])", errors, "7", "ignoring getErrorList entry: an int instead of a struct"},
          {"getErrorList", R"([{"ErrorId":"6","ErrorCode":1451},{"ErrorId":"7"}])", errors, "7",
           "ignoring getErrorList \"ErrorCode\": an int instead of a string"},
          {"getErrorList", R"([{"ErrorId":"6","Timestamp":"now"},{"ErrorId":"8","BlockId":true}])", errors, "",
           "ignoring getErrorList \"Timestamp\": a string instead of a dateTime"},
      };
  for (const auto& [method, body, operation, expected, warning] : cases) {
    SCOPED_TRACE(method + " " + body);
    reply(method, body);
    // Cleared for each case, so the front is this case's first warning.
    warnings.clear();
    EXPECT_EQ(operation(told), expected);
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.front(), warning);
    // Told once per transport.
    warnings.clear();
    // The same reply gives the same result again, and every text is already in warned, so nothing
    // is told.
    EXPECT_EQ(operation(told), expected);
    EXPECT_TRUE(warnings.empty());
  }
}

TEST_F(CyclerTest, AFailedCallForAVanishedCyclerIsAnIxuLoss) {
  // The simulator no longer lists SECONDARY, so a call naming it fails and the list read finds it
  // gone.
  simulator.remove(SECONDARY);
  try {
    cycler.get_lid_status(SECONDARY, 0);
    FAIL() << "no exception";
  } catch (const IxuConnectionException& error) {
    EXPECT_STREQ(error.what(), "ixu device disconnected or did not respond");
  }
  // Exactly one list read followed the failed call.
  EXPECT_EQ(simulator.device().count("getCyclerList"), 1);
  // Still listed: the call's own exception.
  simulator.device().fault("getLidStatus");
  // This faulted call for MASTER makes the second list read.
  EXPECT_THROW(cycler.get_lid_status(MASTER, 0), CyclerConnectionException);
  // The list cannot be read either: its exception.
  simulator.device().fault("getCyclerList");
  // SECONDARY's call fails, and the faulted list read throws in its place.
  EXPECT_THROW(cycler.get_validation_info(SECONDARY), CyclerConnectionException);
  // One list read for each of the three failed calls.
  EXPECT_EQ(simulator.device().count("getCyclerList"), 3);
}

// Saves TZ before each test and restores or unsets it afterwards, calling tzset so that local time
// follows the change.
class DateTest : public CyclerTest {
 protected:
  void SetUp() override {
    const char* zone = std::getenv("TZ");
    saved = zone ? zone : "";
    had_zone = zone != nullptr;
  }
  void TearDown() override {
    if (had_zone)
      setenv("TZ", saved.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // Sets the local zone in which dateTime values are read.
  void zone(const char* name) {
    setenv("TZ", name, 1);
    tzset();
  }
  std::string saved;
  bool had_zone = false;
};

TEST_F(DateTest, DatesAreTheInstantTheirTextNamesInLocalTime) {
  // EET-2 is a POSIX zone two hours ahead of UTC, so its 07:08:09 is 05:08:09 UTC, 7200 seconds
  // earlier; a 1969 date is negative and clamps to 0.
  const std::vector<std::tuple<const char*, const char*, long long>> cases{
      {"UTC", "20240506T07:08:09", 1714979289},
      {"EET-2", "20240506T07:08:09", 1714979289 - 7200},
      {"UTC", "19700101T00:00:00", 0},
      {"UTC", "19690101T00:00:00", 0},
      {"UTC", "99991231T23:59:59", 0},  // beyond a nanosecond count of 64 bits
  };
  for (const auto& [name, date, expected] : cases) {
    SCOPED_TRACE(std::string(name) + " " + date);
    zone(name);
    // The same text goes through both getDate and getProgramStartTime, and both must read it
    // alike.
    reply("getDate", std::string(R"({"dateTime":")") + date + "\"}");
    EXPECT_EQ(seconds(cycler.get_date()), expected);
    reply("getProgramStartTime", std::string(R"({"dateTime":")") + date + "\"}");
    EXPECT_EQ(seconds(cycler.get_program_start_time(MASTER, 0)), expected);
  }
  // One nanosecond before the epoch becomes the epoch; five nanoseconds after it are kept exactly.
  EXPECT_EQ(cycler.clamp_to_epoch_min(TimePoint(std::chrono::nanoseconds(-1))), TimePoint{});
  EXPECT_EQ(cycler.clamp_to_epoch_min(TimePoint(std::chrono::nanoseconds(5))).time_since_epoch().count(), 5);
}

TEST_F(DateTest, ErrorListKeepsReadableEntriesInOrder) {
  zone("UTC");
  // Builds an entry with every member of the right kind, varying only in its ErrorId member.
  const auto entry = [](const std::string& id_member) {
    return from_json(R"({"Timestamp":{"dateTime":"20240506T07:08:09"},"ErrorSource":2,"ErrorCode":"1017",)"
                     R"("SerialNumber":"CYC000000002","BlockId":1)" +
                     id_member + "}");
  };
  EXPECT_TRUE(cycler.get_error_list().empty());
  // Kept: "100", "42x" read as 42, and " -5" read as -5. Dropped: "abc", the absent id, and the
  // 20-digit id beyond 64 bits.
  for (const char* id : {R"(,"ErrorId":"100")", R"(,"ErrorId":"abc")", "", R"(,"ErrorId":"42x")",
                         R"(,"ErrorId":"99999999999999999999")", R"(,"ErrorId":" -5")"})
    simulator.add_error(entry(id));
  // Only ErrorId is present: the other members read as defaults, and this entry comes last.
  simulator.add_error(from_json(R"({"ErrorId":"7"})"));
  const auto errors = cycler.get_error_list();
  // Three of the six ids, plus the bare entry.
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0].get_id(), 100);
  EXPECT_EQ(errors[1].get_id(), 42);
  EXPECT_EQ(errors[2].get_id(), -5);
  EXPECT_EQ(errors[0].get_source(), 2);
  EXPECT_EQ(errors[0].get_code(), "1017");
  EXPECT_EQ(errors[0].get_serial(), "CYC000000002");
  EXPECT_EQ(errors[0].get_block_id(), 1);
  EXPECT_EQ(seconds(errors[0].get_timestamp()), 1714979289);
  // Absent members read as defaults; no timestamp is the epoch.
  EXPECT_EQ(errors[3].get_id(), 7);
  EXPECT_EQ(errors[3].get_code(), "");
  EXPECT_EQ(errors[3].get_timestamp(), TimePoint{});
  // An entry of the wrong kind is left out.
  simulator.add_error(XmlRpc::XmlRpcValue(5));
  EXPECT_EQ(cycler.get_error_list().size(), 4u);
}

TEST_F(DateTest, ValidationRecordsReadTheirPartsAsTheyAreSwitched) {
  zone("UTC");
  struct Record {
    const char* json;
    int result;
    const char* interval;
    long long last_date;
    bool programs;
    int program_interval;
    std::size_t ran;
  };
  // Traced: {} has no LastResult, which reads 0 and gives result 1, and no Date, so the defaults
  // PT0S and epoch stay. LastResult 0 or 2 leaves LastDate unread; only LastResult 1 with Date
  // enabled reads it, giving 1704067200. An enabled Date without Interval reads the empty string.
  // Disabled Programs ignore their members; enabled ones read Interval 9, two RanPrograms, and an
  // absent RanProgramsAt as empty.
  const std::vector<Record> records{
      {"{}", 1, "PT0S", 0, false, 0, 0},
      {R"({"LastResult":0,"Date":{"Enabled":true,"Interval":"P6M","LastDate":{"dateTime":"20240101T00:00:00"}}})", 1,
       "P6M", 0, false, 0, 0},
      {R"({"LastResult":2,"Date":{"Enabled":true,"Interval":"P6M","LastDate":{"dateTime":"20240101T00:00:00"}}})", 0,
       "P6M", 0, false, 0, 0},
      {R"({"LastResult":1,"Date":{"Enabled":true,"Interval":"P6M","LastDate":{"dateTime":"20240101T00:00:00"}}})", 2,
       "P6M", 1704067200, false, 0, 0},
      {R"({"LastResult":1,"Date":{"Enabled":false,"Interval":"P6M","LastDate":{"dateTime":"20240101T00:00:00"}}})", 2,
       "PT0S", 0, false, 0, 0},
      {R"({"LastResult":1,"Date":{"Enabled":true}})", 2, "", 0, false, 0, 0},
      {R"({"Programs":{"Enabled":false,"Interval":9,"RanPrograms":{"A":1}}})", 1, "PT0S", 0, false, 0, 0},
      {R"({"Programs":{"Enabled":true,"Interval":9,"RanPrograms":{"A":1,"B":2},"RanProgramsTotal":{"A":5}}})", 1,
       "PT0S", 0, true, 9, 2},
  };
  for (const auto& r : records) {
    SCOPED_TRACE(r.json);
    const ValidationInfo info = cycler.make_info_tuple(from_json(r.json));
    EXPECT_EQ(info.result, r.result);
    EXPECT_EQ(info.date.interval, r.interval);
    EXPECT_EQ(seconds(info.date.last_date), r.last_date);
    EXPECT_EQ(info.programs.enabled, r.programs);
    EXPECT_EQ(info.programs.interval, r.program_interval);
    EXPECT_EQ(info.programs.ran_programs.size(), r.ran);
    if (r.programs) {
      EXPECT_EQ(info.programs.ran_programs.at("B"), 2);
      EXPECT_TRUE(info.programs.ran_programs_at.empty());
      EXPECT_EQ(info.programs.ran_programs_total.at("A"), 5);
    }
  }
  // Over the network: the simulator's self-test record.
  const ValidationInfo selftest = cycler.get_selftest_info(SECONDARY);
  EXPECT_EQ(selftest.result, 2);
  EXPECT_EQ(selftest.programs.ran_programs_total.at("PCR standard"), 120);
}

TEST_F(CyclerTest, AValidationRecordWithAMemberOfTheWrongKindIsAResponseFailureNamingIt) {
  // Each wrong-kind member throws naming its part and member. A bad count in RanPrograms uses the
  // count wording, and a LastResult string is caught only after both parts, by the final member
  // read.
  const std::vector<std::pair<const char*, const char*>> cases{
      {R"({"Date":{"Enabled":1}})", "validation date \"Enabled\" is an int instead of a boolean"},
      {R"({"Date":5})", "validation record \"Date\" is an int instead of a struct"},
      {R"({"Date":{"Enabled":true,"Interval":6}})", "validation date \"Interval\" is an int instead of a string"},
      {R"({"LastResult":1,"Date":{"Enabled":true,"LastDate":"x"}})",
       "validation date \"LastDate\" is a string instead of a dateTime"},
      {R"({"Programs":{"Enabled":true,"Interval":"9"}})", "validation programs \"Interval\" is a string instead of an int"},
      {R"({"Programs":{"Enabled":true,"RanPrograms":[1]}})",
       "validation programs \"RanPrograms\" is an array instead of a struct"},
      {R"({"Programs":{"Enabled":true,"RanPrograms":{"A":"x"}}})",
       "a count of \"RanPrograms\" is a string instead of an int"},
      {R"({"LastResult":"1"})", "validation record \"LastResult\" is a string instead of an int"},
  };
  for (const auto& [json, detail] : cases) {
    SCOPED_TRACE(json);
    reply("getValidationInfo", json);
    try {
      cycler.get_validation_info(SECONDARY);
      ADD_FAILURE() << "no exception";
    } catch (const CyclerResponseException& error) {
      // what() is the fixed message, then ": ", then the detail built by wrong_kind.
      EXPECT_EQ(std::string(error.what()), std::string("received unexpected response from device: ") + detail);
    }
  }
}

}  // namespace
