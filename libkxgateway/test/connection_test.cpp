/*
 * Tests Connection, the process-wide MQTT client, against a test broker. Each test gets its
 * instance through get_instance, and callbacks log into a Journal. A "settle" marker makes sure
 * earlier messages have been dispatched before the journal is checked. Probes made with
 * connect_beside publish or listen from outside the process. The tests cover dispatch order,
 * payload parsing and its limits, changes to the subscription table, the publication text forms,
 * bursts and broker restarts, refused topics and filters, retained message fetches, and settings
 * file and connection errors.
 */
#include "kx/gateway/connection.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include "kx/gateway/exceptions.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/testsupport/connect_beside.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"
#include "kx/testsupport/mqtt_probe.hpp"

namespace kx::gateway {
namespace {

using kx::testsupport::MosquittoBroker;
using kx::testsupport::wait_for;
using nlohmann::json;
using kx::testsupport::MqttProbe;
using namespace std::chrono_literals;

// Records (tag, topic, payload) of every callback call, in call order. The record outlives the
// journal: the process connection may still call a recorder after a test has ended.
class Journal {
 public:
  // The lambda copies the shared_ptr, so the Record lives as long as any callback holding it. Each
  // line is tag, topic and the payload's compact dump, joined by tabs.
  Connection::Callback recorder(const std::string& tag) {
    return [record = record, tag](const std::string& topic, const json& payload) {
      std::lock_guard<std::mutex> lock(record->mutex);
      record->lines.push_back(tag + "\t" + topic + "\t" + payload.dump());
    };
  }
  // This returns a copy taken under the lock, so callers can read it while callbacks keep
  // appending.
  std::vector<std::string> entries() const {
    std::lock_guard<std::mutex> lock(record->mutex);
    return record->lines;
  }
  bool contains(const std::string& line) const {
    // A line matches only if it is exactly equal, including the tab-separated tag and topic.
    const auto all = entries();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

 private:
  struct Record {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Record> record = std::make_shared<Record>();
};

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The broker becomes the root for settings before get_instance, which reads
    // broker.settings_file(). A second call with other arguments returns the same object, as the
    // first test shows.
    broker.use_as_root();
    connection = &Connection::get_instance("conn_test", broker.settings_file());
  }

  // Publishes a marker through the broker and waits until it has been dispatched: every message
  // the listener sent before it has then been dispatched too.
  void settle(MqttProbe& publisher) {
    // A static counter keeps each marker unique in the process, so a marker from an earlier settle
    // cannot satisfy a later wait.
    static int number = 0;
    const std::string marker = "marker " + std::to_string(++number);
    // The subscription exists only during the wait and is removed afterwards, so later messages do
    // not reach the "settle" callback.
    connection->add_subscription("settle", journal.recorder("settle"));
    publisher.publish("settle", "\"" + marker + "\"");
    ASSERT_TRUE(wait_for([&] { return journal.contains("settle\tsettle\t\"" + marker + "\""); }));
    connection->remove_subscription("settle");
  }

  // A probe connected while the connection has traffic, so that it connects at once (see
  // connect_beside).
  MqttProbe beside(const std::vector<std::string>& filters) {
    return kx::testsupport::connect_beside(
        [this] { connection->publish(kx::testsupport::CONNECT_BESIDE_TOPIC, json::object()); },
        [&] { return MqttProbe(broker, filters); });
  }

  std::vector<std::string> entries_without_markers() const {
    std::vector<std::string> result;
    for (const auto& line : journal.entries()) {
      // rfind(prefix, 0) == 0 is a starts-with test: it removes the marker lines that settle
      // added.
      if (line.rfind("settle\t", 0) != 0) {
        result.push_back(line);
      }
    }
    return result;
  }

  MosquittoBroker broker;
  Connection* connection = nullptr;
  Journal journal;
};

TEST_F(ConnectionTest, ConnectsWithServiceIdAndProcessIdAsClientId) {
  // get_id returns the service id alone; the process id is added only to the MQTT client id.
  EXPECT_EQ(connection->get_id(), "conn_test");
  EXPECT_EQ(&Connection::get_instance("other", "/nonexistent"), connection);
  const std::string client_id = "conn_test_" + std::to_string(::getpid());
  // The broker logs each connection with " as <client id> (", which makes this exact client id
  // visible.
  EXPECT_TRUE(wait_for([&] { return broker.log().find(" as " + client_id + " (") != std::string::npos; }));
}

TEST_F(ConnectionTest, DispatchesInFilterOrderThenRegistrationOrder) {
  // The filters sort as "a/#" < "a/+/c" < "a/b/c", because '#' comes before '+' and '+' before
  // letters. Two callbacks on "a/#" keep their registration order.
  ASSERT_TRUE(connection->add_subscription("a/#", journal.recorder("h1")));
  ASSERT_TRUE(connection->add_subscription("a/#", journal.recorder("h2")));
  ASSERT_TRUE(connection->add_subscription("a/+/c", journal.recorder("p")));
  ASSERT_TRUE(connection->add_subscription("a/b/c", journal.recorder("x")));
  MqttProbe publisher = beside({});
  publisher.publish("a", R"({"n":1})");
  publisher.publish("a/b/c", R"({"n":2})");
  publisher.publish("a//c", R"({"n":3})");
  // The unparsable payload produces no entry. The empty payload reaches the callbacks as null.
  publisher.publish("a/q", "not json");
  publisher.publish("a/q", "");
  settle(publisher);
  const std::vector<std::string> expected = {
      "h1\ta/b/c\t{\"n\":2}", "h2\ta/b/c\t{\"n\":2}", "p\ta/b/c\t{\"n\":2}", "x\ta/b/c\t{\"n\":2}",
      "h1\ta//c\t{\"n\":3}",  "h2\ta//c\t{\"n\":3}",  "h1\ta/q\tnull",       "h2\ta/q\tnull",
  };
  EXPECT_EQ(entries_without_markers(), expected);
  // Every add_subscription asks the broker, also for a filter it already has (and once more for
  // the settle marker).
  const std::string log = broker.log();
  const std::string request = "Received SUBSCRIBE from conn_test_" + std::to_string(::getpid());
  std::size_t requests = 0;
  // Each match starts the next search one byte later, so every occurrence is counted once. 5 is
  // the four add_subscription calls plus settle's own.
  for (auto at = log.find(request); at != std::string::npos; at = log.find(request, at + 1)) {
    ++requests;
  }
  EXPECT_EQ(requests, 5U) << log;
}

TEST_F(ConnectionTest, UnparsablePayloadIsLoggedAtDebugAndDropped) {
  auto logger = MqttLogger::create("conn_test");
  // Both the logger and its first sink must let debug through, or the parse failures would not
  // reach the live log topic.
  logger->set_level(spdlog::level::debug);
  logger->sinks().front()->set_level(spdlog::level::debug);
  MqttProbe log_listener = beside({"com/korvalune/gateway/log/live/debug/conn_test"});
  ASSERT_TRUE(connection->add_subscription("j/#", journal.recorder("j")));
  MqttProbe publisher = beside({});
  // Comments are errors: the parser is strict.
  for (const std::string payload : {"not json", "{\"a\":1", "// c\n{}", "\xff"}) {
    publisher.publish("j/bad", payload);
  }
  publisher.publish("j/good", "[1]");
  settle(publisher);
  // Only the valid "[1]" reaches the callback. Its payload is re-dumped from the parsed value, not
  // copied from the wire.
  EXPECT_EQ(entries_without_markers(), std::vector<std::string>{"j\tj/good\t[1]"});
  ASSERT_TRUE(log_listener.wait_for_count(4));
  for (const auto& message : log_listener.messages()) {
    const json record = json::parse(message.payload);
    EXPECT_EQ(record["message"].get<std::string>().rfind("can not parse message: ", 0), 0U)
        << message.payload;
    EXPECT_EQ(record["severity"], "debug");
  }
}

TEST_F(ConnectionTest, PayloadNestedTooDeeplyIsDroppedWithOneWarningNamingTheTopic) {
  MqttLogger::create("conn_test");
  MqttProbe log_listener = beside({"com/korvalune/gateway/log/live/#"});
  ASSERT_TRUE(connection->add_subscription("d/#", journal.recorder("d")));
  MqttProbe publisher = beside({});
  const auto nested = [](std::size_t levels, char open, char close) {
    return std::string(levels, open) + std::string(levels, close);
  };
  // 128 levels pass; one more, or 100,000 (whose copy by a callback would overflow the stack), do not.
  publisher.publish("d/array128", nested(128, '[', ']'));
  publisher.publish("d/array129", nested(129, '[', ']'));
  std::string objects;
  // 129 repetitions of {"k": around the value 1, closed by 129 braces, make an object nested 129
  // levels deep.
  for (int i = 0; i < 129; ++i) objects += "{\"k\":";
  publisher.publish("d/object129", objects + "1" + std::string(129, '}'));
  publisher.publish("d/deep", nested(100000, '[', ']'));
  settle(publisher);
  const auto entries = entries_without_markers();
  // Only d/array128 passes; each of the three too-deep messages gives one warning, in publish
  // order.
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].rfind("d\td/array128\t[[", 0), 0U);
  ASSERT_TRUE(log_listener.wait_for_count(3));
  std::vector<std::string> texts;
  for (const auto& message : log_listener.messages()) {
    const json record = json::parse(message.payload);
    EXPECT_EQ(record["severity"], "warning") << message.payload;
    texts.push_back(record["message"]);
  }
  const std::string reason = "': JSON document nested deeper than 128 levels";
  EXPECT_EQ(texts, (std::vector<std::string>{"dropping the message on 'd/array129" + reason,
                                             "dropping the message on 'd/object129" + reason,
                                             "dropping the message on 'd/deep" + reason}));
}

TEST_F(ConnectionTest, SubscriptionTableOperations) {
  Journal other;
  ASSERT_TRUE(connection->add_subscription("s/1", journal.recorder("first")));
  ASSERT_TRUE(connection->add_subscription("s/1", journal.recorder("second")));
  ASSERT_TRUE(connection->add_subscription("s/2", journal.recorder("two")));
  // A callback of another callable type leaves the filter's callbacks in place.
  EXPECT_TRUE(connection->remove_subscription("s/1", [](const std::string&, const json&) {}));
  // An unknown filter returns false, with or without a callback.
  EXPECT_FALSE(connection->remove_subscription("s/none"));
  EXPECT_FALSE(connection->remove_subscription("s/none", journal.recorder("x")));
  MqttProbe publisher = beside({});
  publisher.publish("s/1", "1");
  publisher.publish("s/2", "2");
  settle(publisher);
  EXPECT_EQ(entries_without_markers(),
            (std::vector<std::string>{"first\ts/1\t1", "second\ts/1\t1", "two\ts/2\t2"}));

  // Same callable type: both callbacks of s/1 go, and the filter is unsubscribed.
  EXPECT_TRUE(connection->remove_subscription("s/1", journal.recorder("any")));
  // s/1 has already lost all its callbacks, so there is nothing left to remove.
  EXPECT_FALSE(connection->remove_subscription("s/1"));
  EXPECT_TRUE(connection->remove_subscription("s/2"));
  publisher.publish("s/1", "3");
  publisher.publish("s/2", "4");
  settle(publisher);
  // The count stays at 3: neither message published after the removals reached a callback.
  EXPECT_EQ(entries_without_markers().size(), 3U);
}

TEST_F(ConnectionTest, CallbacksMayChangeSubscriptionsWhileDispatching) {
  MqttProbe publisher = beside({});
  // The first callback on "c/#" adds "c/+" on "c/add" and removes the whole "c/#" filter on
  // "c/remove".
  ASSERT_TRUE(connection->add_subscription("c/#", [this](const std::string& topic, const json&) {
    if (topic == "c/add") {
      connection->add_subscription("c/+", journal.recorder("added"));
    } else if (topic == "c/remove") {
      connection->remove_subscription("c/#");
    }
  }));
  // "after" is registered second on the same filter, so it runs after the table-changing callback
  // for each message.
  ASSERT_TRUE(connection->add_subscription("c/#", journal.recorder("after")));
  publisher.publish("c/add", "1");
  publisher.publish("c/remove", "2");
  publisher.publish("c/last", "3");
  settle(publisher);
  // The table changes take effect from the next message; "c/#" sorts before "c/+".
  EXPECT_EQ(entries_without_markers(),
            (std::vector<std::string>{"after\tc/add\t1", "after\tc/remove\t2", "added\tc/remove\t2",
                                      "added\tc/last\t3"}));
}

TEST_F(ConnectionTest, ThrowingCallbackIsLoggedAndDispatchGoesOn) {
  MqttLogger::create("conn_test");
  MqttProbe log_listener = beside({"com/korvalune/gateway/log/live/error/conn_test"});
  ASSERT_TRUE(connection->add_subscription(
      "e/#", [](const std::string&, const json&) { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(connection->add_subscription("e/#", journal.recorder("next")));
  ASSERT_TRUE(connection->add_subscription("e/x", journal.recorder("other")));
  // throw 7 is not a std::exception; its log record says "unknown exception" instead of a what()
  // text.
  ASSERT_TRUE(connection->add_subscription("e/y", [](const std::string&, const json&) { throw 7; }));
  MqttProbe publisher = beside({});
  publisher.publish("e/x", "1");
  publisher.publish("e/y", "2");
  publisher.publish("e/x", "3");
  settle(publisher);
  // Each throw skips only the callback that threw: "next" and "other" still run for every message.
  EXPECT_EQ(entries_without_markers(),
            (std::vector<std::string>{"next\te/x\t1", "other\te/x\t1", "next\te/y\t2", "next\te/x\t3",
                                      "other\te/x\t3"}));
  ASSERT_TRUE(log_listener.wait_for_count(4));
  std::vector<std::string> texts;
  for (const auto& message : log_listener.messages()) {
    texts.push_back(json::parse(message.payload)["message"]);
  }
  // For e/y, "e/#" sorts before "e/y", so boom is logged before the unknown exception. That gives
  // four records for three messages.
  EXPECT_EQ(texts, (std::vector<std::string>{"unexpected failure in callback for 'e/#': boom",
                                             "unexpected failure in callback for 'e/#': boom",
                                             "unexpected failure in callback for 'e/y': unknown exception",
                                             "unexpected failure in callback for 'e/#': boom"}));
}

TEST_F(ConnectionTest, PayloadTextForms) {
  MqttProbe listener = beside({"t/#"});
  struct Case {
    const char* topic;
    json value;
    std::string bytes;
  };
  // Objects are written with keys in order and a trailing newline, and non-ASCII text is written
  // as raw UTF-8. A null value goes out as "{}" with no newline. The invalid byte is replaced by
  // the three-byte replacement character.
  const std::vector<Case> cases = {
      {"t/object", json::parse(R"({"b":1,"a":"\u00fc"})"), "{\"a\":\"\xc3\xbc\",\"b\":1}\n"},
      {"t/null", json(), "{}"},
      {"t/text", json("x"), "\"x\"\n"},
      {"t/nested", json::parse(R"({"k":[1,2.5,true,null]})"), "{\"k\":[1,2.5,true,null]}\n"},
      // invalid UTF-8 is replaced, not thrown
      {"t/bad-utf8", json{{"s", "a\xff"}}, "{\"s\":\"a\xef\xbf\xbd\"}\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(connection->publish(c.topic, c.value)) << c.topic;
  }
  ASSERT_TRUE(listener.wait_for_count(cases.size()));
  const auto messages = listener.messages();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].topic);
    EXPECT_EQ(messages[i].topic, cases[i].topic);
    EXPECT_EQ(messages[i].payload, cases[i].bytes);
    EXPECT_FALSE(messages[i].retained);
  }
  // A std::string payload is sent as is, without the JSON newline; the third argument is passed as
  // false.
  EXPECT_TRUE(connection->publish("t/raw", std::string("r"), false));
  // With no payload, the topic gets an empty message.
  EXPECT_TRUE(connection->publish("t/empty"));
  ASSERT_TRUE(listener.wait_for_count(cases.size() + 2));
  EXPECT_EQ(listener.messages()[cases.size()].payload, "r");
  EXPECT_EQ(listener.messages()[cases.size() + 1].payload, "");
  EXPECT_TRUE(connection->flush());
}

// Publications beyond those in flight wait in the connection and go out in order as earlier ones
// complete; one refused because the queue is full is the only kind that is missing.
TEST_F(ConnectionTest, BurstBeyondTheMessagesInFlightArrivesWholeAndInOrder) {
  MqttProbe listener = beside({"burst/#"});
  // Nothing of before in flight, so that the burst has every place.
  ASSERT_TRUE(connection->flush());
  std::vector<int> accepted;
  // Refused publications are left out of accepted; only the accepted ones are expected at the
  // listener.
  for (int i = 0; i < 400; ++i) {
    if (connection->publish("burst/n", json(i))) {
      accepted.push_back(i);
    }
  }
  // More than the queue holds: the rest went in flight (a completion may still be on its way).
  ASSERT_GT(accepted.size(), 100u);
  // Hundreds of acknowledged messages through the broker to the listener: room for a busy machine.
  ASSERT_TRUE(wait_for([&] { return connection->flush(); }, 30s));
  ASSERT_TRUE(listener.wait_for_count(accepted.size(), 30s));
  const auto messages = listener.messages();
  ASSERT_EQ(messages.size(), accepted.size());
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    // Each accepted number arrives as its JSON text plus newline, in acceptance order with no
    // gaps.
    ASSERT_EQ(messages[i].payload, std::to_string(accepted[i]) + "\n") << i;
  }
}

// Publications in flight when the broker goes away do not keep their places: after the
// reconnection a further burst goes out, more than the messages in flight, and what was taken
// arrives.
TEST_F(ConnectionTest, PublicationsFlowAgainAfterTheBrokerRestarts) {
  // These 60 publications may be lost in the restart; the test asks only that the connection works
  // again afterwards.
  for (int i = 0; i < 60; ++i) {
    connection->publish("again/before", json(i));
  }
  broker.restart();
  MqttProbe listener = beside({"again/after"});
  int sent = 0;
  // Publishing -1 until the listener gets one shows that the connection has reconnected before the
  // counted burst begins.
  ASSERT_TRUE(wait_for(
      [&] {
        connection->publish("again/after", json(-1));
        return listener.wait_for_count(1, 100ms);
      },
      30s));
  const std::size_t before = listener.messages().size();
  for (int i = 0; i < 100; ++i) {
    // sent counts only accepted publications, and every one of them must arrive within 10 s.
    sent += connection->publish("again/after", json(i)) ? 1 : 0;
  }
  EXPECT_GT(sent, 40);
  EXPECT_TRUE(listener.wait_for_count(before + static_cast<std::size_t>(sent), 10s));
}

TEST_F(ConnectionTest, RefusesTopicsTheBrokerWouldDropTheConnectionFor) {
  // These are the empty topic, wildcards, a '+' inside a level, an embedded NUL, and 70000 bytes,
  // which is more than the 65535 bytes an MQTT topic can hold.
  const std::vector<std::string> topics = {"", "a/+", "a/#", "+", "a+b", std::string("a\0b", 3),
                                           std::string(70000, 'x')};
  for (const auto& topic : topics) {
    SCOPED_TRACE(topic.substr(0, 20));
    EXPECT_FALSE(connection->publish(topic, json{{"k", 1}}));
    EXPECT_FALSE(connection->publish_retained(topic));
  }
  // Malformed filters: the callback is kept, but no subscribe request goes out.
  const std::vector<std::string> filters = {"a+", "a/#/b", "a/b#", "#a", std::string("a\0", 2)};
  for (const auto& filter : filters) {
    SCOPED_TRACE(filter);
    EXPECT_FALSE(connection->add_subscription(filter, journal.recorder("bad")));
    EXPECT_FALSE(connection->unsubscribe(filter));
  }
  // The connection is still the first one and still delivers.
  ASSERT_TRUE(connection->add_subscription("ok", journal.recorder("ok")));
  MqttProbe publisher = beside({});
  publisher.publish("ok", "1");
  ASSERT_TRUE(wait_for([&] { return journal.contains("ok\tok\t1"); }));
  const std::string client_id = "conn_test_" + std::to_string(::getpid());
  const std::string log = broker.log();
  EXPECT_EQ(log.find("Client " + client_id + " disconnected"), std::string::npos) << log;
  const std::string connected = "as " + client_id + " (";
  // find equals rfind only when the connection line appears exactly once, so no refused request
  // caused a reconnection.
  EXPECT_EQ(log.find(connected), log.rfind(connected)) << "connected more than once:\n" << log;
}

TEST_F(ConnectionTest, RetainedMessageRetrieval) {
  const std::string topic = "com/korvalune/gateway/cloud/tenant_id";
  ASSERT_TRUE(connection->publish_retained(topic, json{{"tenant_id", "t-1"}}));
  // Both variants return the retained value, with a 5 second limit.
  EXPECT_EQ(connection->get_retained_message(topic, 5.0), (json{{"tenant_id", "t-1"}}));
  EXPECT_EQ(connection->get_retained_message_option(topic, 5.0), (json{{"tenant_id", "t-1"}}));
  // The temporary subscription is gone.
  EXPECT_FALSE(connection->remove_subscription(topic));

  // With no payload, publish_retained clears the retained value, so a later fetch receives
  // nothing.
  ASSERT_TRUE(connection->publish_retained(topic));  // clears it
  MqttProbe check = beside({});
  const auto start = std::chrono::steady_clock::now();
  try {
    connection->get_retained_message(topic, 0.5);
    ADD_FAILURE() << "no time-out";
  } catch (const RetainedMessageTimeoutException& e) {
    // The exception text names the topic that timed out.
    EXPECT_STREQ(e.what(),
                 "Timeout while trying to receive retained message (com/korvalune/gateway/cloud/tenant_id)");
  }
  // The 0.5 s limit is waited out in full before the exception is thrown.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  // The option variant reports the same timeout as nullopt instead of throwing.
  EXPECT_EQ(connection->get_retained_message_option(topic, 0.3), std::nullopt);
  EXPECT_FALSE(connection->remove_subscription(topic));
}

TEST_F(ConnectionTest, RetainedFetchKeepsOtherCallbacksOfTheTopic) {
  const std::string topic = "r/value";
  ASSERT_TRUE(connection->add_subscription(topic, journal.recorder("kept")));
  ASSERT_TRUE(connection->publish_retained(topic, json(5)));
  // The fetch's own temporary callback goes away, but "kept", registered earlier on the same
  // topic, still receives later messages.
  EXPECT_EQ(connection->get_retained_message(topic, 5.0), json(5));
  MqttProbe publisher = beside({});
  publisher.publish(topic, "6");
  ASSERT_TRUE(wait_for([&] { return journal.contains("kept\tr/value\t6"); }));
}

TEST_F(ConnectionTest, SubscriptionsAreRenewedAfterTheBrokerRestarts) {
  ASSERT_TRUE(connection->add_subscription("k/#", journal.recorder("k")));
  broker.restart();
  // The client library reconnects by itself; nothing is called by the program.
  MqttProbe publisher(broker, {});
  int sent = 0;
  // Publishing again each round, with a rising counter, covers the time until the connection has
  // reconnected and renewed "k/#". Messages sent before that are simply lost.
  const bool received = wait_for(
      [&] {
        publisher.publish("k/1", "{\"after\":" + std::to_string(++sent) + "}");
        const auto entries = journal.entries();
        return !entries.empty();
      },
      30s);
  ASSERT_TRUE(received);
  EXPECT_EQ(journal.entries().front().rfind("k\tk/1\t{\"after\":", 0), 0U);
  const std::string client_id = "conn_test_" + std::to_string(::getpid());
  const std::string log = broker.log();
  // Two different SUBSCRIBE positions in the log show the subscription was sent again after the
  // restart.
  EXPECT_NE(log.find("Received SUBSCRIBE from " + client_id), log.rfind("Received SUBSCRIBE from " + client_id));
  // The renewal is logged as a warning.
  EXPECT_TRUE(wait_for([&] {
    // The warning is published on this topic, which is how the broker log shows it.
    return broker.log().find("'com/korvalune/gateway/log/live/warning/conn_test'") != std::string::npos;
  }));
}

TEST(ConnectionSetupTest, SettingsFileErrorsAndRetry) {
  kx::testsupport::TempDir dir;
  struct Case {
    const char* name;
    std::string text;
  };
  // Every case should fail with the same ConfigurationException text, which names the file path: a
  // port out of range or not a number, a missing key, keys inside a section, or text that is not
  // INI.
  const std::vector<Case> cases = {
      {"port above 65535", "host=127.0.0.1\nport=70000\nkeepalive=30\n"},
      {"keepalive missing", "host=127.0.0.1\nport=1883\n"},
      {"host missing", "port=1883\nkeepalive=30\n"},
      {"port not a number", "host=127.0.0.1\nport=abc\nkeepalive=30\n"},
      {"negative port", "host=127.0.0.1\nport=-1\nkeepalive=30\n"},
      {"keepalive not a number", "host=127.0.0.1\nport=1883\nkeepalive=30s\n"},
      {"keys inside a section", "[mqtt]\nhost=127.0.0.1\nport=1883\nkeepalive=30\n"},
      {"not ini", "host=127.0.0.1\n[unclosed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write(std::string(c.name) + ".conf", c.text);
    try {
      Connection::get_instance("setup", path);
      ADD_FAILURE() << "no exception";
    } catch (const ConfigurationException& e) {
      EXPECT_EQ(e.what(), "Erroneous configuration: could not parse mqtt config file '" + path + "'");
    }
  }
  const std::string missing = dir.file("missing.conf");
  // A file that does not exist fails with the same exception type.
  EXPECT_THROW(Connection::get_instance("setup", missing), ConfigurationException);

  // A failed construction leaves no instance: the next call tries again.
  MosquittoBroker broker;
  Connection& connection = Connection::get_instance("setup", broker.settings_file());
  EXPECT_EQ(connection.get_id(), "setup");
}

TEST(ConnectionSetupTest, NoBrokerListening) {
  kx::testsupport::TempDir dir;
  // Nothing listens on the free port, so the connection attempt is refused.
  const auto port = kx::testsupport::free_port();
  const std::string path =
      dir.write("closed.conf", "host=127.0.0.1\nport=" + std::to_string(port) + "\nkeepalive=30\n");
  const auto start = std::chrono::steady_clock::now();
  try {
    Connection::get_instance("setup", path);
    ADD_FAILURE() << "no exception";
  } catch (const ConnectionException& e) {
    // The error names the host and port from the settings file.
    EXPECT_EQ(e.what(), "Connection error: could not connect to server 127.0.0.1:" + std::to_string(port));
  }
  // The attempt fails within 11 s instead of retrying without end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 11s);
}

}  // namespace
}  // namespace kx::gateway
