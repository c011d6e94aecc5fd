/*
 * Tests of the resource store that keeps discovered devices per kind in network_data.json, and of
 * the rule that merges entries without duplicates. The fixture starts a broker, connects the MQTT
 * logger beside a probe on the discovery's log topics, and gives each store a temporary directory,
 * so a test can check both the loaded or written entries and the log records the store sent.
 * Entries are compared as compact JSON strings built by kinds_of. The last test forks writers and
 * kills them mid-write to check that the file on disk always parses whole.
 */
#include "kx/kxdisnetwork/resource_store.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kx/gateway/mqtt_logger.hpp"
#include "kx/kxdisnetwork/resource_entry.hpp"
#include "kx/testsupport/connect_beside.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"

namespace kx::gateway {
namespace {

namespace fs = std::filesystem;
using kx::testsupport::read_file;
using kx::testsupport::wait_for;

// The + level matches every log level, so warnings, errors and the test's own info marker all
// reach the probe.
const std::string STORE_LOGS = "com/korvalune/gateway/log/live/+/network_discovery";

// nlohmann::json sorts object keys, so the text lists the kinds alphabetically, and an empty list
// still shows as [] rather than vanishing.
std::string kinds_of(const ResourceMap& resources) {
  nlohmann::json shown = nlohmann::json::object();
  for (const auto& [kind, list] : resources) {
    shown[kind] = nlohmann::json::array();
    for (const auto& entry : list) shown[kind].push_back(entry.to_json());
  }
  return shown.dump();
}

class ResourceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker.use_as_root();
    kx::testsupport::connect_beside(probe, [] { return MqttLogger::create("network_discovery"); });
  }
  std::string file() const { return dir.file("network_data.json"); }
  /// The log records (level and message) that arrived so far.
  std::vector<std::string> records() const {
    std::vector<std::string> texts;
    for (const auto& message : probe.messages()) {
      // The rest of the topic is "level/network_discovery"; cutting at the first slash keeps the
      // level, e.g. ".../live/warning/network_discovery" gives "warning".
      const auto level = message.topic.substr(std::string("com/korvalune/gateway/log/live/").size());
      texts.push_back(level.substr(0, level.find('/')) + ": " +
                      nlohmann::json::parse(message.payload).at("message").get<std::string>());
    }
    return texts;
  }

  kx::testsupport::MosquittoBroker broker;
  kx::testsupport::MqttProbe probe{broker, {STORE_LOGS}};
  kx::testsupport::TempDir dir;
};

TEST_F(ResourceStoreTest, LoadsWhatHasTheFileShapeAndReportsTheRest) {
  const std::string good = R"({"resource":["127.0.0.1","4711"],"serial_number":"SPM000000001"})";
  const std::string other = R"({"resource":["127.0.0.2","4711"],"serial_number":"SPM000000002"})";
  // record is matched as a prefix, so parse errors whose wording comes from the JSON library only
  // need their fixed start.
  struct Case {
    std::optional<std::string> content;  // none: no file
    std::string loaded;   // the entries per kind afterwards
    std::string record;   // the one log record; empty: none
  };
  const std::vector<Case> cases = {
      {std::nullopt, "{}", ""},
      {"", "{}", "error: could not load persisted data: "},
      {"{\"spectrometer\": [", "{}", "error: could not load persisted data: "},
      {"[1,2]", "{}", "warning: ignoring persisted entry [1,2]"},
      {R"({"cycler":5})", "{}", R"(warning: ignoring persisted entry {"cycler":5})"},
      {R"({"cycler":5,"spectrometer":[)" + good + "," + good + "," + other + "]}",
       R"({"spectrometer":[)" + good + "," + other + "]}", R"(warning: ignoring persisted entry {"cycler":5})"},
      // Elements that are no entry: a wrong type in "resource", three arguments, no serial
      // number, a member too many.
      {R"({"incubator":[{"resource":["h",1],"serial_number":"s"},{"resource":["h","1","x"],"serial_number":"s"},)"
       R"({"resource":["h","1"]},{"resource":["h","1"],"serial_number":"s","x":1},)" + good + "]}",
       R"({"incubator":[)" + good + "]}", "warning: ignoring persisted entry ["},
      {R"({"cycler":[],"spectrometer":[)" + good + "]}", R"({"cycler":[],"spectrometer":[)" + good + "]}", ""},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.content.value_or("no file"));
    // Removing the file first makes the no-file case real, and clearing the probe keeps each
    // case's records apart.
    fs::remove(file());
    if (each.content) std::ofstream(file()) << *each.content;
    probe.clear();
    ResourceStore store(dir.path());
    EXPECT_EQ(kinds_of(store.get_resources()), each.loaded);
    // A record, if any, arrives before this marker.
    MqttLogger::get()->info("marker");
    // Once the marker is the last record, everything logged during loading has been counted.
    ASSERT_TRUE(wait_for([&] { return !records().empty() && records().back() == "info: marker"; }));
    const auto logged = records();
    if (each.record.empty()) {
      // Only the marker: loading logged nothing.
      EXPECT_EQ(logged.size(), 1u);
    } else {
      ASSERT_EQ(logged.size(), 2u);
      // rfind at position 0 returns 0 only when the record starts with the expected text.
      EXPECT_EQ(logged.front().rfind(each.record, 0), 0u) << logged.front();
    }
  }
}

TEST_F(ResourceStoreTest, WritesEveryChangeInTheFileFormat) {
  ResourceStore store(dir.path());
  // Saving an empty store still writes a file, holding just {}.
  EXPECT_TRUE(store.save());
  EXPECT_EQ(read_file(file()), "{}");
  EXPECT_TRUE(store.add("127.0.0.1", "4711", "spectrometer", "SPM000000001"));
  // The file is written tab-indented with a final line feed.
  EXPECT_EQ(read_file(file()),
            "{\n\t\"spectrometer\": [\n\t\t{\n\t\t\t\"resource\": [\n\t\t\t\t\"127.0.0.1\",\n\t\t\t\t\"4711\"\n"
            "\t\t\t],\n\t\t\t\"serial_number\": \"SPM000000001\"\n\t\t}\n\t]\n}\n");
  // Repeated adds of two devices never grow the lists; the second device follows the first.
  for (int round = 0; round < 2; ++round) {
    store.add("h1", "1", "cycler", "A");
    store.add("h2", "1", "cycler", "B");
    store.add("h1", "1", "incubator", "A");
  }
  const std::string both = R"({"cycler":[{"resource":["h1","1"],"serial_number":"A"},)"
                           R"({"resource":["h2","1"],"serial_number":"B"}],)"
                           R"("incubator":[{"resource":["h1","1"],"serial_number":"A"}],)"
                           R"("spectrometer":[{"resource":["127.0.0.1","4711"],"serial_number":"SPM000000001"}]})";
  EXPECT_EQ(kinds_of(store.get_resources()), both);
  // Parsing and dumping the file removes its layout, so it can be compared with the compact text.
  EXPECT_EQ(nlohmann::json::parse(read_file(file())).dump(), both);
  // Removing what matches nothing rewrites the same; a resource under two kinds leaves both,
  // which stay as empty lists.
  EXPECT_TRUE(store.remove(nlohmann::json::array({"h9", "1"})));
  EXPECT_EQ(nlohmann::json::parse(read_file(file())).dump(), both);
  EXPECT_TRUE(store.remove(nlohmann::json::array({"h1", "1"})));
  // A second store reads the file afresh, so this checks what was persisted rather than what is
  // held in memory.
  EXPECT_EQ(kinds_of(ResourceStore(dir.path()).get_resources()),
            R"({"cycler":[{"resource":["h2","1"],"serial_number":"B"}],"incubator":[],)"
            R"("spectrometer":[{"resource":["127.0.0.1","4711"],"serial_number":"SPM000000001"}]})");
}

TEST_F(ResourceStoreTest, AnUnwritableDirectoryKeepsTheEntriesForTheNextSave) {
  // The directory does not exist yet, so the first add cannot save and returns false, but its
  // entry stays in memory; after the directory appears the next add writes both.
  const std::string missing = dir.file("later");
  ResourceStore store(missing);
  EXPECT_FALSE(store.add("h1", "1", "cycler", "A"));
  fs::create_directory(missing);
  EXPECT_TRUE(store.add("h2", "1", "cycler", "B"));
  EXPECT_EQ(kinds_of(ResourceStore(missing).get_resources()),
            R"({"cycler":[{"resource":["h1","1"],"serial_number":"A"},{"resource":["h2","1"],"serial_number":"B"}]})");
}

// Entries are the same only when host, port and serial number all are; the first of equal ones
// stays where it is, also when the file is read into a store that holds entries already.
TEST(ResourceEntries, AppendsOnlyEntriesNotHeldYetInTheirOrder) {
  // Each of b, c and d differs from a in exactly one field.
  const ResourceEntry a{"h1", "1", "A"}, b{"h2", "1", "A"}, c{"h1", "2", "A"}, d{"h1", "1", "B"};
  // All three would give the same text if the fields were simply joined, so equality must compare
  // each field.
  const ResourceEntry split1{"ab", "c", "d"}, split2{"a", "bc", "d"}, split3{"a", "b", "cd"};
  struct Case {
    std::vector<ResourceEntry> list, entries, expected;
  };
  const std::vector<Case> cases = {
      {{}, {}, {}},
      {{}, {a, b, a, c, b, d, a}, {a, b, c, d}},
      {{b, a}, {a, c, b, c}, {b, a, c}},
      {{split1}, {split2, split3, split1, split2}, {split1, split2, split3}},
  };
  // Each case starts from a copy of its list; expected keeps the held entries first, then new ones
  // in their order of first appearance.
  for (const auto& each : cases) {
    std::vector<ResourceEntry> list = each.list;
    append_new_entries(list, each.entries);
    EXPECT_EQ(list, each.expected);
  }
  // Many entries, each listed twice and a few held before, in file order.
  std::vector<ResourceEntry> many;
  // Distinct hosts from the index, e.g. i = 300 gives 10.0.1.44.
  for (int i = 0; i < 5000; ++i) {
    many.push_back({"10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), "4711", "S"});
  }
  std::string text = "{\"cycler\":[";
  for (int round = 0; round < 2; ++round) {
    for (const auto& entry : many) text += entry.to_json().dump() + ",";
  }
  // Replaces the trailing comma left by the loop with the closing bracket.
  text.back() = ']';
  text += "}";
  // Each entry appears twice in the text, but only its first appearance is kept.
  EXPECT_EQ(read_store_file(text).resources.at("cycler"), many);
  kx::testsupport::TempDir dir;
  std::ofstream(dir.file(ResourceStore::FILE_NAME)) << text;
  ResourceStore store(dir.path());
  // The constructor already read this file, so loading it again must add nothing.
  EXPECT_TRUE(store.load());
  EXPECT_EQ(store.get_resources().at("cycler"), many);
}

// A process killed at any moment of its adds leaves a file that loads completely.
TEST(ResourceStoreCrash, KilledDuringRepeatedAddsLeavesAReadableFile) {
  kx::testsupport::TempDir dir;
  for (int round = 0; round < 5; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child adds forever and never returns; only the parent's SIGKILL ends it.
    if (child == 0) {
      ResourceStore store(dir.path());
      for (int number = 0;; ++number) {
        // Each number gives a new port and serial, so each add makes a new entry and rewrites the
        // file.
        store.add("127.0.0." + std::to_string(number % 200), std::to_string(number), "cycler", "S" + std::to_string(number));
      }
    }
    // The kill is delayed until the first write exists, then by a delay that grows each round to
    // land at different moments.
    const bool written = wait_for([&] { return fs::exists(dir.file("network_data.json")); });
    ::usleep(static_cast<useconds_t>(2000 + round * 3000));
    ::kill(child, SIGKILL);
    ASSERT_TRUE(written);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string text = read_file(dir.file("network_data.json"));
    StoreFileContent content;
    // Whatever moment the kill hit, the file must parse completely.
    ASSERT_NO_THROW(content = read_store_file(text)) << text.size();
    // No part of the file was set aside as malformed.
    EXPECT_TRUE(content.skipped.empty());
    EXPECT_FALSE(content.resources["cycler"].empty());
  }
}

}  // namespace
}  // namespace kx::gateway
