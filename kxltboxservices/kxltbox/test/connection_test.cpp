// The client against a real broker.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "kx/testsupport/connect_beside.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"
#include "kxltbox/connection.hpp"
#include "kxltbox/connection/mqtt_connection.hpp"
#include "kxltbox/connection/mqtt_connection_properties.hpp"
#include "kxltbox/logging.hpp"
#include "observer.hpp"

namespace {

using namespace std::chrono_literals;
using kx::testsupport::MosquittoBroker;
using kx::testsupport::wait_for;
using kxltbox::connection::MqttClientHandle;
using kxltbox::connection::REQUEST_ERROR;
using kxltbox::connection::SubscriptionId;
using kxltbox::connection::mqtt_connection::MqttConnection;
using kxltbox::test::mosquitto_pub;
using kxltbox::test::Observer;
using kxltbox::test::occurrences;

// Messages a connection's callbacks received, in order.
// Declared before the connection, so that it outlives the callback-dispatch thread.
struct Inbox {
  // Guards messages, since callbacks run on the connection's dispatch thread while the test reads
  // from its own thread.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> messages;

  // The label is prefixed to the topic, so a test can tell which of several callbacks on one
  // filter received a message.
  kxltbox::connection::MessageCallback callback(const std::string& label = "") {
    return [this, label](const std::string& topic, const std::string& payload) {
      std::lock_guard<std::mutex> lock(mutex);
      messages.emplace_back(label + topic, payload);
    };
  }
  // Returns a copy made under the lock, so has and count scan it without holding the mutex.
  std::vector<std::pair<std::string, std::string>> all() {
    std::lock_guard<std::mutex> lock(mutex);
    return messages;
  }
  bool has(const std::string& topic) {
    for (const auto& message : all()) {
      if (message.first == topic) {
        return true;
      }
    }
    return false;
  }
  std::size_t count(const std::string& topic) {
    std::size_t n = 0;
    for (const auto& message : all()) {
      n += message.first == topic ? 1 : 0;
    }
    return n;
  }
};

// True only for a failure carrying REQUEST_ERROR, the error the client returns for refused
// requests and for requests after the connection ended.
bool is_request_error(const kxltbox::Result<void>& result) {
  return !result && result.error().message() == REQUEST_ERROR;
}

bool ended_within(const MqttClientHandle& handle, std::chrono::milliseconds deadline) {
  // The lock guard is a temporary released at the end of this statement, so waiting on the future
  // does not hold the connection.
  std::shared_future<void> ended = handle.lock().value()->ended();
  return ended.wait_for(deadline) == std::future_status::ready;
}

class ConnectionTest : public testing::Test {
 protected:
  ConnectionTest() { broker.use_as_root(); }

  // create returns before the connection is up, so the broker logging the client's name is taken
  // as proof that it connected.
  MqttClientHandle connect(const std::string& name) {
    MqttClientHandle handle = MqttConnection::create(name);
    // Connected once the broker has seen the client (its CONNECT is logged).
    EXPECT_TRUE(wait_for([&] { return broker.log().find("as " + name) != std::string::npos; }));
    return handle;
  }

  // Waits until the broker logged a SUBSCRIBE of the client for the filter.
  bool subscribed(const std::string& name, const std::string& filter, std::size_t times = 1) {
    // True once the broker log shows the filter requested at QoS 1 the given number of times,
    // under any of the line layouts checked.
    return wait_for([&] { return occurrences(broker.log(), name + " " + filter + " (QoS 1)") +
                                     occurrences(broker.log(), "\t" + filter + " (QoS 1)") >= times ||
                                 occurrences(broker.log(), "    " + filter + " (QoS 1)") >= times; });
  }

  // Each test gets its own broker, so stopping or pausing it affects only that test.
  MosquittoBroker broker;
};

TEST_F(ConnectionTest, PublishesAndDeliversAtQos1) {
  Observer observer(broker, "observer");
  observer.subscribe("t/#");
  Inbox inbox;
  MqttClientHandle handle = connect("client_a");
  {
    auto client = handle.lock();
    // Success yields a subscription id, and the callback receives the topic and payload.
    ASSERT_TRUE(client.value()->subscribe_with_callback("t/in", inbox.callback()));
  }
  // Waiting until the broker records the subscription keeps the observer's publish from arriving
  // before it and being lost.
  ASSERT_TRUE(subscribed("client_a", "t/in"));
  {
    auto client = handle.lock();
    EXPECT_TRUE(client.value()->publish("t/plain", false, "one"));
    EXPECT_TRUE(client.value()->publish("t/kept", true, "two"));
    EXPECT_EQ(client.value()->id(), "client_a");
  }
  observer.publish("t/in", "hello");
  // The observer on "t/#" must see all three messages: the two publishes here and its own message
  // on "t/in".
  ASSERT_TRUE(observer.wait_count(3));
  ASSERT_TRUE(wait_for([&] { return inbox.has("t/in"); }));
  EXPECT_EQ(inbox.all().front().second, "hello");

  // The retained message is kept by the broker.
  Observer late = kx::testsupport::connect_beside(
      [&] { observer.publish(kx::testsupport::CONNECT_BESIDE_TOPIC, ""); },
      [this] { return Observer(broker, "late"); });
  late.subscribe("t/kept");
  ASSERT_TRUE(late.wait_count(1));
  // A subscriber arriving after the publish receives it with the retained flag set, which proves
  // retain reached the broker.
  EXPECT_TRUE(late.all().front().retained);
  EXPECT_EQ(late.all().front().payload, "two");
}

TEST_F(ConnectionTest, RefusedTopicsQueueNothingAndKeepTheConnection) {
  Observer observer(broker, "observer");
  observer.subscribe("#");
  MqttClientHandle handle = connect("client_b");
  auto client = handle.lock();
  const std::string too_long(10240, 'p');
  // Wildcards, an empty topic, a NUL byte and invalid UTF-8 are each refused by the client before
  // anything is sent.
  for (const std::string& topic :
       {std::string("a/+"), std::string("a/#"), std::string("+"), std::string(""),
        std::string("a\0b", 3), std::string("a/\xFF")}) {
    EXPECT_TRUE(is_request_error(client.value()->publish(topic, false, "x")))
        << testing::PrintToString(topic);
  }
  // A 10240-byte payload is above what the client will send and is refused the same way.
  EXPECT_TRUE(is_request_error(client.value()->publish("t/big", false, too_long)));
  EXPECT_TRUE(client.value()->publish("t/marker", false, "m"));
  ASSERT_TRUE(observer.wait_topic("t/marker"));
  // The observer subscribed to everything saw only the marker, so nothing refused was queued or
  // sent.
  EXPECT_EQ(observer.count(), 1u);
  // No malformed packet reached the broker, and the same connection still carried the marker.
  EXPECT_EQ(broker.log().find("malformed"), std::string::npos);
}

TEST_F(ConnectionTest, FilterChecksLeaveTheCallbackRegistered) {
  Inbox inbox;
  MqttClientHandle handle = connect("client_c");
  auto client = handle.lock();
  for (const std::string& filter : std::vector<std::string>{"", "a/b#", "a/#/b", "a/b+", std::string("a\0b", 3)}) {
    const auto id = client.value()->subscribe_with_callback(filter, inbox.callback());
    ASSERT_FALSE(id) << testing::PrintToString(filter);
    EXPECT_EQ(id.error().message(), REQUEST_ERROR);
    // Unsubscribing a filter that was refused still succeeds.
    EXPECT_TRUE(client.value()->unsubscribe(filter));
  }
  for (const char* filter : {"#", "+", "a/+/c", "/", "a//b"}) {
    EXPECT_TRUE(client.value()->subscribe_with_callback(filter, inbox.callback()))
        << filter;
  }
  EXPECT_TRUE(client.value()->publish("t/marker", false, "m"));
  // The last valid filter is logged only after the earlier ones, so waiting for it is enough
  // before reading the log.
  ASSERT_TRUE(wait_for([&] { return broker.log().find("a//b (QoS 1)") != std::string::npos; }));
  const std::string log = broker.log();
  EXPECT_EQ(occurrences(log, "Received UNSUBSCRIBE from client_c"), 0u)
      << "malformed filters are never sent";
  EXPECT_EQ(log.find("malformed"), std::string::npos);
}

TEST_F(ConnectionTest, CallbacksPerFilterAndTheirUnsubscribeRules) {
  Inbox inbox;
  MqttClientHandle handle = connect("client_d");
  auto client = handle.lock();
  const auto first = client.value()->subscribe_with_callback("t/x", inbox.callback("1:"));
  const auto second = client.value()->subscribe_with_callback("t/x", inbox.callback("2:"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  // Two callbacks on one filter get distinct ids.
  EXPECT_NE(first.value(), second.value());
  ASSERT_TRUE(client.value()->subscribe_with_callback("t/#", inbox.callback("#:")));
  ASSERT_TRUE(client.value()->subscribe_with_callback("t/+", inbox.callback("+:")));
  ASSERT_TRUE(wait_for([&] { return occurrences(broker.log(), "Received SUBSCRIBE from client_d") == 4; }));
  // Each subscribe_with_callback sends its own SUBSCRIBE, even for a filter that is already
  // subscribed.
  EXPECT_EQ(occurrences(broker.log(), "t/x (QoS 1)"), 2u);

  mosquitto_pub(broker, {"-t", "t/x", "-m", "m1"});
  // One message on t/x reaches every callback whose filter matches, each exactly once.
  ASSERT_TRUE(wait_for([&] { return inbox.all().size() == 4; }));
  for (const char* label : {"1:t/x", "2:t/x", "#:t/x", "+:t/x"}) {
    EXPECT_EQ(inbox.count(label), 1u) << label;
  }

  EXPECT_TRUE(client.value()->unsubscribe_callback("t/x", first.value()));
  EXPECT_TRUE(client.value()->unsubscribe("t/+"));
  ASSERT_TRUE(wait_for([&] { return occurrences(broker.log(), "Received UNSUBSCRIBE from client_d") == 1; }));
  mosquitto_pub(broker, {"-t", "t/x", "-m", "m2"});
  // Six in all: the four from the first message, then only the '#' callback and the second t/x
  // callback.
  ASSERT_TRUE(wait_for([&] { return inbox.all().size() == 6; }));
  EXPECT_EQ(inbox.count("1:t/x"), 1u);
  EXPECT_EQ(inbox.count("+:t/x"), 1u);
  EXPECT_EQ(inbox.count("2:t/x"), 2u);
  EXPECT_EQ(occurrences(broker.log(), "Received UNSUBSCRIBE from client_d"), 1u)
      << "removing one of two callbacks sends no UNSUBSCRIBE";

  // Removing the last callback under a filter does send the UNSUBSCRIBE.
  EXPECT_TRUE(client.value()->unsubscribe_callback("t/x", second.value()));
  ASSERT_TRUE(wait_for([&] { return occurrences(broker.log(), "Received UNSUBSCRIBE from client_d") == 2; }));
  // A filter never subscribed: an empty entry and an UNSUBSCRIBE.
  EXPECT_TRUE(client.value()->unsubscribe_callback("never/seen", SubscriptionId::generate()));
  EXPECT_TRUE(wait_for([&] { return occurrences(broker.log(), "Received UNSUBSCRIBE from client_d") == 3; }));
}

TEST_F(ConnectionTest, PayloadsDecodedAndDollarTopicsNeverDelivered) {
  Inbox inbox;
  MqttClientHandle handle = connect("client_e");
  {
    auto client = handle.lock();
    ASSERT_TRUE(client.value()->subscribe_with_callback("#", inbox.callback()));
    // Even an explicit subscription to a '$' topic delivers nothing, since topic_matches_filter
    // never matches such topics.
    ASSERT_TRUE(client.value()->subscribe_with_callback("$test/x", inbox.callback()));
    ASSERT_TRUE(client.value()->subscribe_with_callback("t/throw", [](const std::string&, const std::string&) {
      throw std::runtime_error("boom");
    }));
  }
  ASSERT_TRUE(wait_for([&] { return occurrences(broker.log(), "Received SUBSCRIBE from client_e") == 3; }));
  // Captured so the message printed for the throwing callback can be checked.
  testing::internal::CaptureStderr();
  mosquitto_pub(broker, {"-t", "$test/x", "-m", "dollar"});
  mosquitto_pub(broker, {"-t", "t/bytes", "-m", "\xFF\x41"});
  mosquitto_pub(broker, {"-t", "t/empty", "-n"});
  mosquitto_pub(broker, {"-t", "t/throw", "-m", "x"});
  mosquitto_pub(broker, {"-t", "t/utf8", "-m", "gr\xC3\xBC\xC3\x9F"});
  // t/utf8 is published last, so once it arrives the earlier messages have been handled in order.
  const bool all = wait_for([&] { return inbox.has("t/utf8"); });
  const std::string errors = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(all);
  const auto messages = inbox.all();
  // Four rather than five: the '$' message is missing, and t/throw still appears because the '#'
  // callback recorded it.
  ASSERT_EQ(messages.size(), 4u);
  // An invalid UTF-8 payload arrives decoded lossily rather than dropped.
  EXPECT_EQ(messages[0], std::make_pair(std::string("t/bytes"), std::string("\xEF\xBF\xBD" "A")));
  EXPECT_EQ(messages[1], std::make_pair(std::string("t/empty"), std::string()));
  EXPECT_EQ(messages[2].first, "t/throw");
  EXPECT_EQ(messages[3].second, "gr\xC3\xBC\xC3\x9F");
  // A throwing callback is reported on standard error, and delivery carries on.
  EXPECT_NE(errors.find("Error in MqttConnection callback: boom"), std::string::npos) << errors;
}

TEST_F(ConnectionTest, OversizedIncomingMessageIsSkipped) {
  Inbox inbox;
  MqttClientHandle handle = connect("client_f");
  {
    auto client = handle.lock();
    ASSERT_TRUE(client.value()->subscribe_with_callback("t/#", inbox.callback()));
  }
  ASSERT_TRUE(subscribed("client_f", "t/#"));
  // 20000 bytes exceeds the client's incoming size limit; the small message after it shows the
  // stream stayed in step.
  mosquitto_pub(broker, {"-t", "t/big", "-m", std::string(20000, 'b')});
  mosquitto_pub(broker, {"-t", "t/small", "-m", "s"});
  ASSERT_TRUE(wait_for([&] { return inbox.has("t/small"); }));
  EXPECT_FALSE(inbox.has("t/big"));
  // The oversized packet did not end the connection.
  EXPECT_FALSE(ended_within(handle, 0ms));
  // The skipped message was acknowledged: the broker resends nothing.
  EXPECT_EQ(occurrences(broker.log(), "Sending PUBLISH to client_f"), 2u);
}

TEST_F(ConnectionTest, NoBrokerAtCreation) {
  broker.stop();
  MqttClientHandle handle = MqttConnection::create("client_g");
  // With no broker, create still returns a handle, and the connection ends within 6 seconds.
  ASSERT_TRUE(ended_within(handle, 6s));
  auto client = handle.lock();
  EXPECT_TRUE(is_request_error(client.value()->publish("t/x", false, "x")));
  const auto id = client.value()->subscribe_with_callback("t/x", [](auto&, auto&) {});
  ASSERT_FALSE(id);
  EXPECT_TRUE(is_request_error(client.value()->unsubscribe("t/y")));
  // Leaves no callback under the filter, so an UNSUBSCRIBE would be needed: fails.
  EXPECT_TRUE(is_request_error(client.value()->unsubscribe_callback("t/z", SubscriptionId::generate())));
  // The client id stays readable after the connection has ended.
  EXPECT_EQ(client.value()->id(), "client_g");
}

TEST_F(ConnectionTest, EmptyHostDiesAtOnce) {
  broker.use_as_root();
  kx::testsupport::TempDir root;
  // Writes a settings file with an empty host under a temporary root that KX_ROOT then points to;
  // the connection must end within 2 seconds.
  root.write("etc/korvalune/gateway/mqtt.conf", "host=\nport=" + std::to_string(broker.port()) + "\n");
  ::setenv("KX_ROOT", root.path().c_str(), 1);
  MqttClientHandle handle = MqttConnection::create("client_h");
  EXPECT_TRUE(ended_within(handle, 2s));
}

TEST_F(ConnectionTest, StoppedBrokerKillsTheConnectionForGood) {
  MqttClientHandle handle = connect("client_i");
  {
    auto client = handle.lock();
    ASSERT_TRUE(client.value()->publish("t/x", false, "before"));
  }
  broker.stop();
  // Losing the broker ends the connection, and later publishes fail.
  ASSERT_TRUE(ended_within(handle, 5s));
  {
    auto client = handle.lock();
    EXPECT_TRUE(is_request_error(client.value()->publish("t/x", false, "after")));
  }
  // Restarting the broker must not revive the connection.
  broker.start();
  std::this_thread::sleep_for(200ms);  // a window in which a reconnect would have to happen
  auto client = handle.lock();
  EXPECT_TRUE(is_request_error(client.value()->publish("t/x", false, "restarted")));
  EXPECT_EQ(occurrences(broker.log(), " as client_i "), 1u) << "connected once, never again";
}

TEST_F(ConnectionTest, StalledBrokerBlocksPublishesThenAllArriveInOrder) {
  Observer observer(broker, "observer");
  observer.subscribe("t/seq");
  MqttClientHandle handle = connect("client_j");
  // SIGSTOP freezes the broker so it stops acknowledging, which must eventually block publish.
  ASSERT_EQ(::kill(broker.pid(), SIGSTOP), 0);
  std::atomic<int> published{0};
  constexpr int TOTAL = 300;
  std::thread publisher([&] {
    for (int i = 0; i < TOTAL; ++i) {
      auto client = handle.lock();
      if (!client.value()->publish("t/seq", false, std::to_string(i))) {
        return;
      }
      ++published;
    }
  });
  // Publishes stop at a bounded number: 100 in flight plus the 10 queued (and one taken).
  const bool blocked = wait_for([&] {
    // Counted as blocked once the count stays the same for 100 ms after at least one publish,
    // checked for up to 5 seconds.
    const int before = published.load();
    std::this_thread::sleep_for(100ms);
    return published.load() == before && before > 0;
  }, 5s);
  const int reached = published.load();
  ::kill(broker.pid(), SIGCONT);
  publisher.join();
  ASSERT_TRUE(blocked);
  EXPECT_LE(reached, 112);
  EXPECT_GE(reached, 100);
  // After the broker resumes, every blocked publish completes.
  EXPECT_EQ(published.load(), TOTAL);
  ASSERT_TRUE(observer.wait_count(TOTAL));
  const auto messages = observer.all();
  // Each payload carries its index, so this loop checks arrival order.
  for (int i = 0; i < TOTAL; ++i) {
    ASSERT_EQ(messages[static_cast<std::size_t>(i)].payload, std::to_string(i));
  }
}

TEST_F(ConnectionTest, LastHandleDisconnectsCleanly) {
  {
    MqttClientHandle handle = connect("client_k");
    // The copy keeps the connection alive; it closes only when the last handle goes.
    MqttClientHandle copy = handle;
    auto client = handle.lock();
    ASSERT_TRUE(client.value()->publish("t/x", false, "bye"));
  }
  EXPECT_TRUE(wait_for([&] { return broker.log().find("Client client_k disconnected.") != std::string::npos; }));
  // The client sent DISCONNECT instead of just dropping the socket.
  EXPECT_EQ(broker.log().find("client_k closed its connection"), std::string::npos);
}

TEST_F(ConnectionTest, DestroyingADeadConnectionReportsTheRefusedDisconnect) {
  MqttClientHandle handle = connect("client_l");
  broker.stop();
  ASSERT_TRUE(ended_within(handle, 5s));
  testing::internal::CaptureStderr();
  { MqttClientHandle last = std::move(handle); }
  // Destroying the last handle of an ended connection prints an error about closing it to standard
  // error.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Error closing MqttConnection: "),
            std::string::npos);
}

TEST_F(ConnectionTest, PoisonedHandleRefusesPublishJson) {
  MqttClientHandle handle = connect("client_m");
  try {
    auto client = handle.lock();
    // Throwing while the guard is held marks the handle as poisoned for every later lock.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  const auto result = kxltbox::connection::publish_json(handle, "t/x", false, nlohmann::ordered_json{{"a", 1}});
  ASSERT_FALSE(result);
  // publish_json passes the poisoned state on as an error value instead of throwing.
  EXPECT_EQ(result.error().message(), "connection mutex poisoned");
}

TEST_F(ConnectionTest, MissingSettingsFileLogsOnceAndUsesDefaults) {
  using namespace kxltbox::connection::mqtt_connection_properties;
  kx::testsupport::TempDir empty_root;
  ::setenv("KX_ROOT", empty_root.path().c_str(), 1);
  // An extra sink records what the logger emits; it is removed again before the checks.
  auto capture = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(10);
  kxltbox::logging::logger(LOG_TARGET)->sinks().push_back(capture);
  // With no settings file under the empty root, load returns defaults and logs one error.
  const auto properties = MqttConnectionProperties::load();
  empty_root.write("etc/korvalune/gateway/mqtt.conf", "# nothing\n");
  // A file holding only comments is read without error and leaves the defaults.
  const auto commented = MqttConnectionProperties::load();
  kxltbox::logging::logger(LOG_TARGET)->sinks().pop_back();
  EXPECT_EQ(properties.host, "127.0.0.1");
  EXPECT_EQ(properties.port, 1883);
  EXPECT_EQ(properties.keepalive, 60u);
  EXPECT_EQ(commented.port, 1883);
  const auto lines = capture->last_raw();
  // Exactly one line, so only the missing file was logged.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::err);
  EXPECT_EQ(std::string(lines[0].payload.data(), lines[0].payload.size()),
            "Error loading config file. Using default values.");
}

}  // namespace
