/*
 * Unit tests for PortPool that write its configuration and port map files directly under a local
 * broker root and construct pools from them. Results are checked through the packed return value,
 * the saved map file and the error log topic. Eviction scenarios start from a full default map of
 * ten entries, so a new serial always triggers eviction. Configuration tests compare the exception
 * text, or its absence, for valid and invalid inputs.
 */
#include "kx/kxdevicecontroller/port_pool.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "kx/gateway/exceptions.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/testsupport/connect_beside.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/temp_dir.hpp"

namespace kx::gateway {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using kx::testsupport::MqttProbe;
using kx::testsupport::read_file;

const std::string ERROR_LOG = "com/korvalune/gateway/log/live/error/device_controller";

// Mirrors the packing of get_ports: REST in the high 16 bits, OPC in the low.
std::uint32_t packed(std::uint16_t opc, std::uint16_t rest) { return std::uint32_t{rest} << 16 | opc; }

class PortPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker.use_as_root();
    fs::create_directories(broker.root() + "/data");
    kx::testsupport::connect_beside(probe, [] { MqttLogger::create("device_controller"); });
    // An empty object takes the defaults: start 9100, 20 ports, 10 pairs.
    configure("{}");
  }

  void configure(const std::string& text) const {
    std::ofstream(broker.root() + "/etc/korvalune/gateway/devicecontroller.conf") << text;
  }
  std::string map_path() const { return broker.root() + "/data/port_map.json"; }
  // Uses the same layout as the pool's own save.
  void write_map(const json& map) const { std::ofstream(map_path()) << map.dump(1, '\t'); }
  json read_map() const { return json::parse(read_file(map_path())); }

  // A full default map: serials D0..D9 on the pairs 9100..9119, D0 asking first.
  json full_map() const {
    json map = json::object();
    for (int i = 0; i < 10; ++i) {
      map["D" + std::to_string(i)] = {
          {"last_request", "20260101T00000" + std::to_string(i)},
          {"ports", {{"opc", 9100 + 2 * i}, {"rest", 9101 + 2 * i}}}};
    }
    return map;
  }

  // Returns the exception text, or an empty string when construction succeeds.
  std::string configuration_error(const std::string& config) {
    configure(config);
    try {
      PortPool pool;
    } catch (const ConfigurationException& e) {
      return e.what();
    }
    return "";
  }

  kx::testsupport::MosquittoBroker broker;
  MqttProbe probe{broker, {ERROR_LOG}};
};

TEST_F(PortPoolTest, FirstDeviceGetsTheFirstPairAndTheFileHasItsFormat) {
  PortPool pool;
  EXPECT_FALSE(fs::exists(map_path()));  // nothing written at construction
  // 9101 << 16 | 9100.
  EXPECT_EQ(pool.get_ports("S01"), 596452236u);
  const std::string text = read_file(map_path());
  EXPECT_EQ(text.back(), '}');
  // One tab of indentation per level.
  EXPECT_NE(text.find("\n\t\"S01\": {\n\t\t\"last_request\": \""), std::string::npos) << text;
  const json map = json::parse(text);
  EXPECT_EQ(map["S01"]["ports"], json::parse(R"({"opc":9100,"rest":9101})"));
  EXPECT_TRUE(std::regex_match(map["S01"]["last_request"].get<std::string>(),
                               std::regex("[0-9]{8}T[0-9]{6}(\\.[0-9]{6})?")));
  // The atomic write leaves no temporary file behind.
  EXPECT_FALSE(fs::exists(map_path() + ".tmp"));
}

TEST_F(PortPoolTest, KnownDeviceKeepsItsPairAndTheEleventhTakesTheOldestPair) {
  {
    PortPool pool;
    // S9 asks first and gets 9100/9101; S0 asks last and gets 9118/9119.
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(pool.get_ports("S" + std::to_string(9 - i)), packed(9100 + 2 * i, 9101 + 2 * i));
    }
    // The known S9 keeps its pair, and its refreshed time leaves S8 as the oldest.
    EXPECT_EQ(pool.get_ports("S9"), packed(9100, 9101));
  }
  // The map survives a restart; S8 now asked least recently.
  PortPool pool;
  EXPECT_EQ(pool.get_ports("S10"), packed(9102, 9103));
  json map = read_map();
  EXPECT_FALSE(map.contains("S8"));
  EXPECT_EQ(map.size(), 10u);
  // The evicted device is new again and displaces the then oldest, S7.
  EXPECT_EQ(pool.get_ports("S8"), packed(9104, 9105));
  EXPECT_FALSE(read_map().contains("S7"));
  // Keys are written in sorted order.
  const std::string text = read_file(map_path());
  // Sorting is by string, so "S10" comes before "S8".
  EXPECT_LT(text.find("\"S10\""), text.find("\"S8\""));
}

TEST_F(PortPoolTest, EvictionRules) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    std::set<std::string> spared;
    std::vector<std::string> evicted;
    std::uint32_t pair;
  };
  // Each case starts from the full map, so a new serial always evicts; the file then holds 11
  // minus the evicted count.
  const std::vector<Case> cases{
      {"oldest", [](json&) {}, {}, {"D0"}, packed(9100, 9101)},
      {"equal times all go, lower pair taken",
       [](json& m) { m["D3"]["last_request"] = m["D0"]["last_request"]; }, {}, {"D0", "D3"}, packed(9100, 9101)},
      {"running device spared", [](json&) {}, {"D0"}, {"D1"}, packed(9102, 9103)},
      {"all spared: oldest goes", [](json&) {}, {"D0", "D1", "D2", "D3", "D4", "D5", "D6", "D7", "D8", "D9"},
       {"D0"}, packed(9100, 9101)},
      {"malformed time counts as oldest", [](json& m) { m["D5"]["last_request"] = "yesterday"; }, {}, {"D5"},
       packed(9110, 9111)},
      {"missing time counts as oldest", [](json& m) { m["D6"].erase("last_request"); }, {}, {"D6"},
       packed(9112, 9113)},
  };
  for (const auto& c : cases) {
    json map = full_map();
    c.edit(map);
    write_map(map);
    PortPool pool;
    EXPECT_EQ(pool.get_ports("NEW", c.spared), c.pair) << c.name;
    const json after = read_map();
    for (const auto& serial : c.evicted) {
      EXPECT_FALSE(after.contains(serial)) << c.name << " " << serial;
    }
    // Ten entries plus NEW, minus the evicted ones.
    EXPECT_EQ(after.size(), 11 - c.evicted.size()) << c.name;
  }
}

TEST_F(PortPoolTest, PairsOutsideTheRangeAndUnreadableEntries) {
  // Four entries stay below the capacity of 10, so no eviction happens.
  json map = json::object();
  map["A"] = {{"last_request", "20260101T000000"}, {"ports", {{"opc", 9100}, {"rest", 9101}}}};
  map["B"] = {{"last_request", "20260101T000001"}, {"ports", "broken"}};
  map["C"] = {{"last_request", "20260101T000002"}, {"ports", {{"opc", 9102}, {"rest", 9103}}}};
  map["OLD"] = {{"last_request", "20260101T000003"}, {"ports", {{"opc", 4000}, {"rest", 4001}}}};
  write_map(map);
  PortPool pool;
  // The entry after the unreadable one still binds its pair.
  EXPECT_EQ(pool.get_ports("D"), packed(9104, 9105));
  ASSERT_TRUE(probe.wait_for_text(ERROR_LOG, "could not get bound ports: "));
  // A known serial keeps a pair outside the range.
  EXPECT_EQ(pool.get_ports("OLD"), packed(4000, 4001));
  // A known device whose entry cannot be read gets an error, and nothing changes.
  EXPECT_THROW(pool.get_ports("B"), json::exception);
}

TEST_F(PortPoolTest, LoweredRangeEvictsUntilAPairIsFree) {
  write_map(full_map());
  // Eight ports give four pairs, 9100..9107, and a capacity of 4, so every new serial evicts.
  configure(R"({"max_device_ports":8})");
  PortPool pool;
  EXPECT_EQ(pool.get_ports("NEW"), packed(9100, 9101));
  EXPECT_EQ(pool.get_ports("NEW2"), packed(9102, 9103));
  // Each new device evicts the oldest entry, which held the next pair of the range.
  EXPECT_EQ(pool.get_ports("NEW3"), packed(9104, 9105));
  EXPECT_FALSE(read_map().contains("D2"));
}

TEST_F(PortPoolTest, SmallRanges) {
  // One port still gives one pair, and 20000.7 is truncated to 20000. Capacity 0 means B evicts A
  // and takes the same pair.
  configure(R"({"max_device_ports":1, "device_port_range_start": 20000.7})");
  {
    PortPool pool;
    EXPECT_EQ(pool.get_ports("A"), packed(20000, 20001));
    EXPECT_EQ(pool.get_ports("B"), packed(20000, 20001));
    EXPECT_EQ(read_map().size(), 1u);
  }
  fs::remove(map_path());
  // 21 ports give 11 pairs but a capacity of 10.
  configure(R"({"max_device_ports":21})");
  PortPool pool;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(pool.get_ports("S" + std::to_string(i)), packed(9100 + 2 * i, 9101 + 2 * i));
  }
  // Capacity 10: the eleventh evicts S0; both S0's pair and (9120, 9121) are free, the lower wins.
  EXPECT_EQ(pool.get_ports("X"), packed(9100, 9101));
  EXPECT_EQ(pool.get_ports("Y"), packed(9102, 9103));
}

TEST_F(PortPoolTest, ConfigurationErrors) {
  const std::string path = broker.root() + "/etc/korvalune/gateway/devicecontroller.conf";
  const std::string invalid = "Erroneous configuration: invalid device port range in device controller config file " + path;
  // An empty file does not parse.
  EXPECT_EQ(configuration_error(""),
            "Erroneous configuration: could not parse device controller config file " + path);
  EXPECT_EQ(configuration_error("{\"max_device_ports\":"),
            "Erroneous configuration: could not parse device controller config file " + path);
  for (const char* config :
       {R"({"device_port_range_start":65535})", R"({"max_device_ports":0})", R"({"max_device_ports":false})",
        R"({"device_port_range_start":65530,"max_device_ports":8})", R"({"device_port_range_start":70000})",
        R"({"max_device_ports":-2})", R"({"max_device_ports":1e20})", R"({"device_port_range_start":65536.0})"}) {
    EXPECT_EQ(configuration_error(config), invalid) << config;
  }
  // 65516 with 20 ports ends exactly at 65535; null and [1] take the defaults; true counts as one
  // port.
  for (const char* config : {R"({"device_port_range_start":65516,"max_device_ports":20})", "null", "[1]",
                             R"({"max_device_ports":true})"}) {
    EXPECT_EQ(configuration_error(config), "") << config;
  }
  // A string value is not wrapped as a ConfigurationException; nlohmann's type error 302 escapes
  // as it is.
  configure(R"({"max_device_ports":"20"})");
  try {
    PortPool pool;
    FAIL() << "no type error";
  } catch (const json::type_error& e) {
    EXPECT_EQ(e.id, 302);
  }
  fs::remove(path);
  try {
    PortPool pool;
    FAIL() << "no error";
  } catch (const ConfigurationException& e) {
    EXPECT_EQ(std::string(e.what()), "Erroneous configuration: could not open device manager config file " + path);
  }
}

TEST_F(PortPoolTest, UnparsableMapIsKeptAsideAndTheMapStartsEmpty) {
  // An empty file, a truncated object and an array; each is moved to .bad with its content intact.
  for (const std::string broken : {"", "{\"S01\": {\"ports\"", "[1, 2]"}) {
    std::ofstream(map_path()) << broken;
    PortPool pool;
    EXPECT_EQ(read_file(map_path() + ".bad"), broken);
    EXPECT_EQ(pool.get_ports("S02"), packed(9100, 9101));
    EXPECT_EQ(read_map().size(), 1u);
    fs::remove(map_path());
  }
  EXPECT_TRUE(probe.wait_for_text(ERROR_LOG, "could not parse device port map file " + map_path() +
                                                 ", starting with an empty map"));
}

TEST_F(PortPoolTest, UnwritableMapStillGivesThePair) {
  PortPool pool;
  // Without the data directory the save fails, but the pair is still returned.
  fs::remove_all(broker.root() + "/data");
  EXPECT_EQ(pool.get_ports("S01"), packed(9100, 9101));
  EXPECT_TRUE(probe.wait_for_text(ERROR_LOG, "could not open device port map file " + map_path()));
  fs::create_directories(broker.root() + "/data");
  // The map in memory kept S01, so S02 takes the next pair and the save now writes both.
  EXPECT_EQ(pool.get_ports("S02"), packed(9102, 9103));
  EXPECT_EQ(read_map().size(), 2u);
}

}  // namespace
}  // namespace kx::gateway
