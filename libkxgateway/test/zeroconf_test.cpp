#include "kx/gateway/zeroconf.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kx/gateway/mqtt_logger.hpp"
#include "kx/testsupport/avahi_rig.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"
#include "zeroconf_names.hpp"

namespace kx::gateway {
namespace {

using kx::testsupport::AvahiRig;
using kx::testsupport::BrowsedService;
using kx::testsupport::services_named;
using Side = AvahiRig::Side;
using namespace std::chrono_literals;

constexpr const char* JSON_TYPE = "_ai-json._tcp";
constexpr const char* OPCXML_TYPE = "_ai-opcxml._tcp";

bool valid_utf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                               : (lead >> 3) == 0x1E                ? 4
                                                                    : 0;
    if (length == 0 || i + length > text.size()) {
      return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

std::string repeat(const std::string& piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) {
    text += piece;
  }
  return text;
}

TEST(ZeroconfNames, NextServiceNameCountsOnFromTheLastNumber) {
  const std::string e_acute = "\xC3\xA9";  // é, two bytes
  const struct {
    std::string name;
    std::string next;
  } rows[] = {
      {"Lab", "Lab #1"},
      {"Lab #1", "Lab #2"},
      {"Lab #3", "Lab #4"},
      {"Lab #9", "Lab #10"},
      {"Lab#2", "Lab#3"},
      {"Lab#", "Lab#1"},
      {"Lab ##2", "Lab ##3"},
      {"#5", "#5 #1"},
      {"kxDevice (SN #1)", "kxDevice (SN #1) #1"},
      {"Lab #007", "Lab #8"},
      // A number too large to count on restarts instead of ending the Avahi thread.
      {"Lab #99999999999999999999999", "Lab #1"},
      {"Lab #18446744073709551615", "Lab #1"},
      {"Lab #18446744073709551614", "Lab #18446744073709551615"},
      // The result still fits in one label; the prefix is cut at a character boundary.
      {repeat("x", 63), repeat("x", 60) + " #1"},
      {repeat("x", 59) + " #99", repeat("x", 59) + "#100"},
      {repeat(e_acute, 31) + "a", repeat(e_acute, 30) + " #1"},
      {"a" + repeat(e_acute, 31), "a" + repeat(e_acute, 29) + " #1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string name = row.name;
    zeroconf_names::next_service_name(name);
    EXPECT_EQ(name, row.next);
    EXPECT_LE(name.size(), zeroconf_names::MAX_NAME_BYTES);
    EXPECT_TRUE(valid_utf8(name));
  }
}

TEST(ZeroconfNames, LongNamesAreShortenedAtACharacterBoundaryLeavingRoomForARename) {
  const std::string euro = "\xE2\x82\xAC";          // €, three bytes
  const std::string emoji = "\xF0\x9F\x94\xAC";     // microscope, four bytes
  const struct {
    std::string name;
    std::string shortened;
  } rows[] = {
      {"kxDevice (SN-1)", "kxDevice (SN-1)"},
      {"", ""},
      {repeat("a", 63), repeat("a", 63)},
      {repeat("a", 64), repeat("a", 59)},
      {repeat(euro, 22), repeat(euro, 19)},            // 66 bytes -> 57
      {"ab" + repeat(emoji, 16), "ab" + repeat(emoji, 14)},  // 66 bytes -> 58
      {repeat("a", 58) + euro + "bbbb", repeat("a", 58)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string shortened = zeroconf_names::shorten_service_name(row.name);
    EXPECT_EQ(shortened, row.shortened);
    EXPECT_TRUE(valid_utf8(shortened));
    if (row.name.size() > zeroconf_names::MAX_NAME_BYTES) {
      // The first rename keeps the whole shortened prefix.
      std::string renamed = shortened;
      zeroconf_names::next_service_name(renamed);
      EXPECT_EQ(renamed, shortened + " #1");
    }
  }
}

/// Collects the messages the process logger writes.
class CapturedLog : public spdlog::sinks::base_sink<std::mutex> {
 public:
  bool contains(spdlog::level::level_enum level, const std::string& part) {
    std::lock_guard<std::mutex> lock(this->mutex_);
    for (const auto& [record_level, text] : records) {
      if (record_level == level && text.find(part) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  std::string all() {
    std::lock_guard<std::mutex> lock(this->mutex_);
    std::string text;
    for (const auto& record : records) {
      text += record.second + "\n";
    }
    return text;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    records.emplace_back(message.level, std::string(message.payload.data(), message.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::pair<spdlog::level::level_enum, std::string>> records;
};

/// The process logger on a real broker, with a capturing sink beside its own.
class LoggedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker.use_as_root();
    MqttLogger::get()->sinks().push_back(captured);
  }

  kx::testsupport::MosquittoBroker broker;
  std::shared_ptr<CapturedLog> captured = std::make_shared<CapturedLog>();
};

using ZeroconfWithoutDaemon = LoggedTest;

TEST_F(ZeroconfWithoutDaemon, CreateServiceReturnsFalseAndLogsAvahisReason) {
  kx::testsupport::TempDir dir;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.file("no-bus.sock")).c_str(), 1);
  auto zeroconf = Zeroconf::getInstance();
  EXPECT_EQ(zeroconf, Zeroconf::getInstance());

  const std::vector<ZeroconfService> services{{"Lab", 8081, {}, JSON_TYPE}};
  EXPECT_FALSE(zeroconf->createService(services));
  EXPECT_TRUE(captured->contains(spdlog::level::err, "Daemon not running")) << captured->all();
  // Nothing is left behind: the next attempt fails the same way instead of throwing.
  EXPECT_FALSE(zeroconf->createService(services));
  EXPECT_FALSE(zeroconf->createService({}));
}

/// A Zeroconf of this process announcing on host A of a private two-host link.
class ZeroconfOnLink : public LoggedTest {
 protected:
  void SetUp() override {
    const std::string reason = AvahiRig::unavailable_reason();
    if (!reason.empty()) {
      GTEST_SKIP() << reason;
    }
    LoggedTest::SetUp();
    rig = std::make_unique<AvahiRig>();
    rig->use_bus(Side::A);
    zeroconf = Zeroconf::getInstance();
  }

  void TearDown() override {
    if (zeroconf) {
      zeroconf->createService({});  // end the loop before the daemons go
    }
  }

  /// How host B is asked: its daemon's cache of what it received (at once), or a query on the
  /// link (about a second a time), which also hears every host that answers for a name.
  enum class View { cache, query };

  /// Browses from host B until the services seen under name match the wanted port
  /// (0: no service of that name may be seen).
  std::vector<BrowsedService> seen_from_b(const std::string& type, const std::string& name,
                                          std::uint16_t port, View view = View::cache) {
    return seen_from_b(type, {{name, port}}, view).front();
  }

  /// The same for several names of one type at once, by one browse a time; the services seen
  /// under each name, in the order given.
  std::vector<std::vector<BrowsedService>> seen_from_b(
      const std::string& type, const std::vector<std::pair<std::string, std::uint16_t>>& wanted,
      View view = View::cache) {
    const auto matches = [&](const std::vector<BrowsedService>& services) {
      for (const auto& [name, port] : wanted) {
        const auto named = services_named(services, name);
        if (port == 0 ? !named.empty() : named.size() != 1 || named[0].port != port) {
          return false;
        }
      }
      return true;
    };
    const auto services = view == View::cache ? rig->browse_cache_until(Side::B, type, matches)
                                              : rig->browse_until(Side::B, type, matches);
    std::vector<std::vector<BrowsedService>> seen;
    for (const auto& entry : wanted) {
      seen.push_back(services_named(services, entry.first));
    }
    return seen;
  }

  std::unique_ptr<AvahiRig> rig;
  std::shared_ptr<Zeroconf> zeroconf;
};

TEST_F(ZeroconfOnLink, AnnouncesEveryServiceWithItsTypePortAndTxtToTheOtherHost) {
  ASSERT_TRUE(zeroconf->createService({{"Lab", 8081, {{"a", "b"}, {"c", "d"}, {"e", ""}}, JSON_TYPE},
                                       {"Lab", 8080, {}, OPCXML_TYPE}}));

  const auto json = seen_from_b(JSON_TYPE, "Lab", 8081);
  ASSERT_EQ(json.size(), 1u) << rig->daemon_log(Side::A) << captured->all();
  EXPECT_EQ(json[0].address, AvahiRig::address(Side::A));
  EXPECT_EQ(json[0].host, rig->host_name(Side::A) + ".local");
  EXPECT_EQ(json[0].txt, (std::vector<std::string>{"a=b", "c=d", "e="}));

  const auto opcxml = seen_from_b(OPCXML_TYPE, "Lab", 8080);
  ASSERT_EQ(opcxml.size(), 1u);
  EXPECT_TRUE(opcxml[0].txt.empty());
}

TEST_F(ZeroconfOnLink, NamesTakenOnThisHostMoveToTheNextNumber) {
  const pid_t lab = rig->publish(Side::A, "Lab", JSON_TYPE, 9000);
  const pid_t cell = rig->publish(Side::A, "Cell#2", JSON_TYPE, 9001);
  ASSERT_EQ(rig->wait_established(lab), "Lab");
  ASSERT_EQ(rig->wait_established(cell), "Cell#2");

  ASSERT_TRUE(zeroconf->createService({{"Lab", 8081, {{"a", "b"}}, JSON_TYPE},
                                       {"Cell#2", 8082, {}, JSON_TYPE},
                                       {"Lab", 8080, {}, OPCXML_TYPE}}));

  const struct {
    std::string type;
    std::string name;
    std::uint16_t port;
  } rows[] = {
      {JSON_TYPE, "Lab", 9000},      {JSON_TYPE, "Lab #1", 8081}, {JSON_TYPE, "Cell#2", 9001},
      {JSON_TYPE, "Cell#3", 8082},   {OPCXML_TYPE, "Lab", 8080},  // no collision for this type
      {OPCXML_TYPE, "Lab #1", 0},
  };
  // Names that collide, and one that must never appear: asked on the link, not taken from a cache
  // that an announcement may not have reached yet.
  for (const std::string type : {JSON_TYPE, OPCXML_TYPE}) {
    std::vector<std::pair<std::string, std::uint16_t>> wanted;
    for (const auto& row : rows) {
      if (row.type == type) {
        wanted.emplace_back(row.name, row.port);
      }
    }
    const auto seen = seen_from_b(type, wanted, View::query);
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      SCOPED_TRACE(type + " " + wanted[i].first);
      const std::uint16_t port = wanted[i].second;
      EXPECT_EQ(seen[i].size(), port == 0 ? 0u : 1u) << captured->all();
      if (port != 0 && seen[i].size() == 1) {
        EXPECT_EQ(seen[i][0].port, port);
      }
    }
  }
}

TEST_F(ZeroconfOnLink, NameTakenByAnotherHostMovesToTheNextNumber) {
  const pid_t other = rig->publish(Side::B, "Lab", JSON_TYPE, 9000);
  ASSERT_EQ(rig->wait_established(other), "Lab");

  ASSERT_TRUE(zeroconf->createService({{"Lab", 8081, {}, JSON_TYPE}}));

  // Both hosts answer for their names: asked on the link.
  const auto seen = seen_from_b(JSON_TYPE, {{"Lab #1", 8081}, {"Lab", 9000}}, View::query);
  const auto& ours = seen[0];
  ASSERT_EQ(ours.size(), 1u) << rig->daemon_log(Side::A) << captured->all();
  EXPECT_EQ(ours[0].address, AvahiRig::address(Side::A));
  const auto& theirs = seen[1];
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0].address, AvahiRig::address(Side::B));
  EXPECT_TRUE(captured->contains(spdlog::level::warn, "'Lab #1'")) << captured->all();
}

TEST_F(ZeroconfOnLink, EachCallReplacesTheSetAndAnEmptySetWithdrawsEverything) {
  ASSERT_TRUE(zeroconf->createService({{"Lab", 8081, {}, JSON_TYPE}, {"Lab", 8080, {}, OPCXML_TYPE}}));
  ASSERT_EQ(seen_from_b(JSON_TYPE, "Lab", 8081).size(), 1u);
  ASSERT_EQ(seen_from_b(OPCXML_TYPE, "Lab", 8080).size(), 1u);

  ASSERT_TRUE(zeroconf->createService({{"Other", 8082, {}, JSON_TYPE}}));
  const auto seen = seen_from_b(JSON_TYPE, {{"Other", 8082}, {"Lab", 0}});
  EXPECT_EQ(seen[0].size(), 1u);
  EXPECT_TRUE(seen[1].empty());
  EXPECT_TRUE(seen_from_b(OPCXML_TYPE, "Lab", 0).empty());

  EXPECT_FALSE(zeroconf->createService({}));
  EXPECT_TRUE(seen_from_b(JSON_TYPE, "Other", 0).empty());
}

TEST_F(ZeroconfOnLink, AfterTheDaemonRestartsTheNextCallRegistersAgain) {
  ASSERT_TRUE(zeroconf->createService({{"Lab", 8081, {}, JSON_TYPE}}));
  ASSERT_EQ(seen_from_b(JSON_TYPE, "Lab", 8081).size(), 1u);

  rig->stop_daemon(Side::A);
  // The loop ends by itself and says why.
  EXPECT_TRUE(kx::testsupport::wait_for(
      [&] { return captured->contains(spdlog::level::err, "zeroconf: avahi client failure"); }))
      << captured->all();
  EXPECT_TRUE(seen_from_b(JSON_TYPE, "Lab", 0).empty());

  rig->start_daemon(Side::A);
  EXPECT_TRUE(zeroconf->createService({{"Lab", 8083, {}, JSON_TYPE}}));
  EXPECT_EQ(seen_from_b(JSON_TYPE, "Lab", 8083).size(), 1u) << captured->all();
}

TEST_F(ZeroconfOnLink, TooLongNameIsAnnouncedShortenedAtACharacterBoundary) {
  const std::string euro = "\xE2\x82\xAC";
  const std::string name = "kxDevice (" + repeat(euro, 20) + ")";  // 71 bytes
  ASSERT_TRUE(zeroconf->createService({{name, 8081, {}, JSON_TYPE}}));

  const std::string shortened = "kxDevice (" + repeat(euro, 16);  // 58 bytes
  EXPECT_EQ(seen_from_b(JSON_TYPE, shortened, 8081).size(), 1u) << captured->all();
}

TEST_F(ZeroconfOnLink, ARegistrationTheDaemonRefusesIsLoggedAtErrorWithAvahisText) {
  EXPECT_TRUE(zeroconf->createService({{"Lab", 8081, {}, "no-service-type"}}));
  EXPECT_TRUE(kx::testsupport::wait_for([&] {
    return captured->contains(spdlog::level::err, "zeroconf: could not add service 'Lab'") &&
           captured->contains(spdlog::level::err, "Invalid service type");
  })) << captured->all();
  // The set is released: the next call announces normally.
  EXPECT_TRUE(zeroconf->createService({{"Lab", 8081, {}, JSON_TYPE}}));
  EXPECT_EQ(seen_from_b(JSON_TYPE, "Lab", 8081).size(), 1u);
}

}  // namespace
}  // namespace kx::gateway
