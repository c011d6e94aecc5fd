/*
 * Tests the manager against a real broker whose temporary root also holds the configuration and
 * data directory, so the paths the manager builds resolve under it. Each test writes
 * persistence.conf and sometimes a data file, builds the manager and drives it with retained
 * messages published by probes. Results are checked through the data file's exact text, its inode,
 * which changes whenever the file is replaced, and messages on the live log topics. A second suite
 * reads the shipped configuration.
 */
#include "kx/kxpersistencemanager/persistence_manager.hpp"

#include <set>

#include "kx/kxpersistencemanager/persistence_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kx/gateway/exceptions.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/testsupport/connect_beside.hpp"
#include "kx/testsupport/error_text.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"

namespace kx::gateway {
namespace {

using kx::testsupport::MqttProbe;
using kx::testsupport::read_file;
using kx::testsupport::wait_for;

const std::string ROOT = "com/korvalune/gateway";
const std::string REGISTRATION = ROOT + "/cloud/registration_state";
const std::string TENANT = ROOT + "/cloud/tenant_id";
const std::string RECENT = ROOT + "/devices/recent";

class PersistenceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Makes the broker's directory the root, so configuration and data paths of the manager
    // resolve under it.
    broker.use_as_root();
    std::filesystem::create_directories(data_directory());
    // The logger must exist before a manager logs; it is created while the waker keeps the client
    // library awake.
    kx::testsupport::connect_beside(waker, [] { MqttLogger::create("persistence_manager"); });
  }

  /// A probe of the test, connected while the waker keeps the client library's receive thread awake.
  MqttProbe probe_of(const std::vector<std::string>& filters) {
    return kx::testsupport::connect_beside(waker, [&] { return MqttProbe(broker, filters); });
  }

  // Matches the directory the tests pass to the manager, so data_file() names the file it writes.
  std::string data_directory() const { return broker.root() + "/data"; }
  std::string data_file() const { return data_directory() + "/persistence_data.json"; }
  void configure(const std::string& text) const {
    std::filesystem::create_directories(broker.root() + "/etc/korvalune/gateway");
    std::ofstream(broker.root() + "/etc/korvalune/gateway/persistence.conf") << text;
  }
  void configure_topics(const std::string& topics) const {
    configure(R"({"persisted_topics":[)" + topics + "]}");
  }
  void write_data(const std::string& text) const { std::ofstream(data_file()) << text; }
  // Returns 0 when the file is absent, so a comparison against an earlier inode still works before
  // the first write.
  ino_t data_inode() const {
    struct stat status {};
    return ::stat(data_file().c_str(), &status) == 0 ? status.st_ino : 0;
  }

  kx::testsupport::MosquittoBroker broker;
  // The first client of the process: the others connect while it publishes (connect_beside).
  MqttProbe waker{broker, {}};
};

// Only names that are the data file's temporary prefix plus exactly six characters go; other
// suffix lengths, other prefixes, the .bad file and a directory stay, and the data file keeps its
// content.
TEST_F(PersistenceManagerTest, StaleTemporariesOfTheDataFileAreRemovedAtStart) {
  configure_topics("\"" + TENANT + "\"");
  write_data("{\"" + TENANT + "\": {\"tenant_id\": \"T1\"}}\n");
  const std::string stale[] = {".persistence_data.json.aB3xYz", ".persistence_data.json.000000"};
  const std::string kept[] = {".persistence_data.json.bad", ".persistence_data.json.1234567", ".other.json.aB3xYz",
                              "persistence_data.json.bad"};
  for (const auto& name : stale) std::ofstream(data_directory() + "/" + name) << "{";
  for (const auto& name : kept) std::ofstream(data_directory() + "/" + name) << "{";
  std::filesystem::create_directory(data_directory() + "/.persistence_data.json.dir123");
  PersistenceManager manager(data_directory());
  for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(data_directory() + "/" + name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(data_directory() + "/" + name)) << name;
  EXPECT_TRUE(std::filesystem::is_directory(data_directory() + "/.persistence_data.json.dir123"));
  EXPECT_NE(read_file(data_file()).find("T1"), std::string::npos);
}

TEST_F(PersistenceManagerTest, DataFileNestedTooDeeplyIsKeptAsideLikeAnUnparsableOne) {
  configure_topics("\"" + TENANT + "\"");
  // A hundred thousand nested arrays exceed the depth bound, which the logged reason expects to be
  // 128 levels.
  const std::string deep = "{\"" + TENANT + "\": " + std::string(100000, '[') + std::string(100000, ']') + "}\n";
  write_data(deep);
  MqttProbe probe = probe_of({ROOT + "/log/live/error/persistence_manager"});
  {
    PersistenceManager manager(data_directory());
    ASSERT_TRUE(probe.wait_for_count(1));
    EXPECT_EQ(nlohmann::json::parse(probe.messages().front().payload)["message"],
              "could not load persisted data: JSON document nested deeper than 128 levels");
    MqttProbe publisher = probe_of({});
    // The first change triggers the first write, which must move the deep file aside before
    // replacing it.
    publisher.publish(TENANT, R"({"tenant_id":"T2"})", true);
    ASSERT_TRUE(wait_for([&] { return read_file(data_file()).find("T2") != std::string::npos; }));
  }
  // Checked after the manager is gone: the renamed file keeps the original text byte for byte.
  EXPECT_EQ(read_file(data_directory() + "/persistence_data.json.bad"), deep);
}

TEST_F(PersistenceManagerTest, WritesTheTabIndentedFileInTopicOrder) {
  configure_topics("\"" + REGISTRATION + "\",\"" + RECENT + "\",\"" + TENANT + "\"");
  PersistenceManager manager(data_directory());
  // Without a data file nothing is stored, so the constructor has nothing to write.
  EXPECT_FALSE(std::filesystem::exists(data_file()));  // nothing stored, nothing written

  MqttProbe probe = probe_of({});
  probe.publish(REGISTRATION, R"({"registered":true})", true);
  // Members follow key order, not arrival order: registration_state sorts before devices/recent
  // because "cloud" sorts before "devices".
  const std::string first = "{\n\t\"" + REGISTRATION + "\": {\n\t\t\"registered\": true\n\t}\n}\n";
  ASSERT_TRUE(wait_for([&] { return read_file(data_file()) == first; })) << read_file(data_file());

  // The escaped non-ASCII bytes are expected back verbatim in the file, not as escape sequences.
  probe.publish(RECENT, "[\"HB4N8CD2LP6S\",\"\xC2\xB5-device\"]", true);
  const std::string second = "{\n\t\"" + REGISTRATION + "\": {\n\t\t\"registered\": true\n\t},\n\t\"" +
                             RECENT + "\": [\n\t\t\"HB4N8CD2LP6S\",\n\t\t\"\xC2\xB5-device\"\n\t]\n}\n";
  ASSERT_TRUE(wait_for([&] { return read_file(data_file()) == second; })) << read_file(data_file());

  // The same payload again causes no write (the file would be replaced, with a new inode).
  const ino_t before = data_inode();
  probe.publish(REGISTRATION, R"({"registered":true})", true);
  probe.publish(TENANT, "", true);  // a cleared topic is stored as null
  // The cleared tenant topic lands between the other two members by key order.
  const std::string third = "{\n\t\"" + REGISTRATION + "\": {\n\t\t\"registered\": true\n\t},\n\t\"" +
                            TENANT + "\": null,\n\t\"" + RECENT +
                            "\": [\n\t\t\"HB4N8CD2LP6S\",\n\t\t\"\xC2\xB5-device\"\n\t]\n}\n";
  ASSERT_TRUE(wait_for([&] { return read_file(data_file()) == third; })) << read_file(data_file());
  // Proves only that the tenant change was written; the repeated registration payload caused no
  // write of its own.
  EXPECT_NE(data_inode(), before);
  const ino_t after_clear = data_inode();
  // These four publications differ from the stored state only in RECENT: the null repeat and the
  // equal registration object write nothing, and the unconfigured topic is never subscribed.
  probe.publish(TENANT, "", true);
  probe.publish(REGISTRATION, R"({ "registered" : true })", true);  // equal as JSON
  probe.publish(TENANT + "/x", "1", true);                          // not configured: a sentinel
  probe.publish(RECENT, "[]", true);
  // Waiting for RECENT's empty array means the earlier messages have been handled, since they
  // arrive in order.
  ASSERT_TRUE(wait_for([&] { return read_file(data_file()).find("\": []") != std::string::npos; }));
  EXPECT_EQ(read_file(data_file()).find("tenant_id/x"), std::string::npos);
  EXPECT_NE(data_inode(), after_clear);
}

TEST_F(PersistenceManagerTest, StartRepublishesConfiguredTopicsAndDropsTheOthers) {
  configure_topics("\"" + REGISTRATION + "\",\"" + TENANT + "\"");
  // The old topic matches no filter, so it must be dropped from both the republishing and the
  // rewritten file.
  write_data("{\"" + ROOT + "/old/topic\": 5, \"" + TENANT + "\": null, \"" + REGISTRATION +
             "\": {\"registered\": false}}");
  PersistenceManager manager(data_directory());

  MqttProbe probe = probe_of({ROOT + "/#"});
  ASSERT_TRUE(probe.wait_for_message(REGISTRATION));
  ASSERT_TRUE(probe.wait_for_message(TENANT));
  EXPECT_EQ(probe.on(REGISTRATION).front().payload, "{\"registered\":false}\n");
  EXPECT_TRUE(probe.on(REGISTRATION).front().retained);
  // A stored null goes out retained with "{}" as its payload.
  EXPECT_EQ(probe.on(TENANT).front().payload, "{}");  // stored null goes out as "{}"
  EXPECT_TRUE(probe.on(ROOT + "/old/topic").empty());

  // The dropped member is gone from the file, and the broker's "{}" for the cleared topic comes back
  // through the subscription as an empty object.
  const std::string expected = "{\n\t\"" + REGISTRATION + "\": {\n\t\t\"registered\": false\n\t},\n\t\"" +
                               TENANT + "\": {}\n}\n";
  // The start-up rewrite drops the old member; the later write stores the broker's "{}" for the
  // tenant as an empty object.
  ASSERT_TRUE(wait_for([&] { return read_file(data_file()) == expected; })) << read_file(data_file());
}

TEST_F(PersistenceManagerTest, RewritesAFileOnlyWhenSomethingWasDropped) {
  configure_topics("\"" + REGISTRATION + "\",\"" + TENANT + "\"");
  {
    // An empty object is rewritten at start because nothing is copied and the null in memory
    // differs from it.
    write_data("{}");
    const ino_t before = data_inode();
    PersistenceManager manager(data_directory());
    EXPECT_EQ(read_file(data_file()), "{}");
    EXPECT_NE(data_inode(), before);
  }
  const std::string unordered = "{ \"" + TENANT + "\": {\"tenant_id\": \"t\"},\n  \"" + REGISTRATION +
                                "\": {\"registered\": true} }";
  // Same members as the stored ones, only in another order and spacing, so the start must not
  // rewrite.
  write_data(unordered);
  const ino_t before = data_inode();
  PersistenceManager manager(data_directory());
  MqttProbe probe = probe_of({TENANT});
  // The manager republishes the tenant at start, so its arrival shows the start has run.
  ASSERT_TRUE(probe.wait_for_message(TENANT));
  EXPECT_EQ(read_file(data_file()), unordered);
  EXPECT_EQ(data_inode(), before);
}

TEST_F(PersistenceManagerTest, FiltersMatchWholeLevels) {
  // "+" matches one level, "#" the level and everything below, and a plain filter only itself.
  configure_topics("\"" + ROOT + "/a/+\",\"" + ROOT + "/b/#\",\"" + ROOT + "/b/c\"");
  PersistenceManager manager(data_directory());
  struct Case {
    std::string topic;
    bool persisted;
  };
  const Case cases[] = {
      {ROOT + "/a/b", true},  {ROOT + "/a/b/c", false}, {ROOT + "/a", false},
      {ROOT + "/b/c", true},  {ROOT + "/b/c/d", true},  {ROOT + "/b", false},
      {ROOT + "/c/a/b", false},
  };
  MqttProbe probe = probe_of({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    EXPECT_EQ(manager.is_persisted(c.topic), c.persisted);
    // Every case is published; only matching topics reach the manager, since it subscribes only to
    // its filters.
    probe.publish(c.topic, "\"" + c.topic + "\"", true);
  }
  // A sentinel published last: once it is stored, every earlier message has been handled.
  probe.publish(ROOT + "/a/end", "0", true);
  ASSERT_TRUE(wait_for([&] { return read_file(data_file()).find("/a/end") != std::string::npos; }));
  const auto stored = nlohmann::json::parse(read_file(data_file()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    EXPECT_EQ(stored.contains(c.topic), c.persisted);
  }
}

TEST_F(PersistenceManagerTest, UnusableConfigurationIsAConfigurationError) {
  const std::string expected = "Erroneous configuration: could not load persistence manager config file " +
                               broker.root() + "/etc/korvalune/gateway/persistence.conf";
  // Without a configuration file the message is the same as for an unusable one.
  EXPECT_EQ(kx::testsupport::error_of<ConfigurationException>([&] { PersistenceManager m(data_directory()); }),
            expected);
  // Empty and truncated text fail to parse, an array and a string are no objects, "{}" lacks the
  // key, an object or a string is no array, and 5 is no text.
  const char* contents[] = {
      "",
      "{",
      "[\"a\"]",
      "\"text\"",
      "{}",
      R"({"persisted_topics": {"a": 1}})",
      R"({"persisted_topics": "com/korvalune/gateway/#"})",
      R"({"persisted_topics": ["com/korvalune/gateway/a", 5]})",
  };
  for (const char* text : contents) {
    SCOPED_TRACE(text);
    configure(text);
    EXPECT_EQ(kx::testsupport::error_of<ConfigurationException>([&] { PersistenceManager m(data_directory()); }),
              expected);
  }
  // Text after the first value is not read.
  configure(R"({"persisted_topics": [], "other": 1} trailing)");
  // parse_first reads one value; the extra member and the trailing word are ignored.
  EXPECT_NO_THROW(PersistenceManager m(data_directory()));
}

TEST_F(PersistenceManagerTest, UnparsableDataFileIsKeptAsideBeforeTheFirstWrite) {
  configure_topics("\"" + REGISTRATION + "\"");
  MqttProbe probe = probe_of({ROOT + "/log/live/error/#"});
  // The first text is cut off mid-member; the second parses but is an array, not an object.
  for (const std::string& broken : {"{\"" + REGISTRATION + "\": {\"regis", std::string("[1, 2]")}) {
    SCOPED_TRACE(broken);
    // Removed each round so the check below sees this round's renamed text.
    std::filesystem::remove(data_directory() + "/persistence_data.json.bad");
    write_data(broken);
    probe.clear();
    PersistenceManager manager(data_directory());
    ASSERT_TRUE(probe.wait_for_text(ROOT + "/log/live/error/persistence_manager", "could not load persisted data: "));
    // Until a change arrives the broken file stays in place, untouched.
    EXPECT_EQ(read_file(data_file()), broken);

    // Called directly rather than through the broker, so the write happens before the next line.
    manager.on_message(REGISTRATION, nlohmann::json{{"registered", true}});
    EXPECT_EQ(read_file(data_directory() + "/persistence_data.json.bad"), broken);
    EXPECT_EQ(read_file(data_file()), "{\n\t\"" + REGISTRATION + "\": {\n\t\t\"registered\": true\n\t}\n}\n");
  }
}

}  // namespace
}  // namespace kx::gateway

namespace kx::gateway {
namespace {

// The shipped filters must be exactly the listed state topics, and none may hold a wildcard.
TEST(ShippedPersistenceConfigurationTest, CoversTheStateTopicsAndNoFastTopic) {
  std::ifstream file(KX_SHIPPED_PERSISTENCE_CONF);
  ASSERT_TRUE(file);
  const auto configuration = persistence::read_configuration(file, KX_SHIPPED_PERSISTENCE_CONF);
  std::set<std::string> topics;
  for (const auto& filter : configuration["persisted_topics"]) {
    topics.insert(filter.get<std::string>());
    // A "+" or "#" would let busy topics match and make every message rewrite the file.
    EXPECT_EQ(filter.get<std::string>().find_first_of("+#"), std::string::npos) << filter;
  }
  const std::set<std::string> expected{
      "com/korvalune/gateway/cloud/registration_state", "com/korvalune/gateway/cloud/tenant_id",
      "com/korvalune/gateway/cloud/environment",        "com/korvalune/gateway/devices/recent",
      "com/korvalune/gateway/devices/selected",         "com/korvalune/gateway/settings/general"};
  EXPECT_EQ(topics, expected);
}

}  // namespace
}  // namespace kx::gateway
