/*
 * Tests the TXT serial-number lookup, the ordering of ServiceKey and how ServiceCache turns
 * resolution results into resource commands. The fixture gives the cache two callbacks: a
 * publisher that records each message and a clock that the test sets. The helpers found and failed
 * pass results to handle_resolution, and take collects the commands published since its last call.
 * Across the tests, an add_resource command is expected once for each new address or port of a
 * name, and a remove_resource command once for each loss of something already sent. A command
 * whose publish failed counts as not sent. One broker serves the whole suite.
 */
#include "kx/kxdiszeroconf/service_cache.hpp"

#include <gtest/gtest.h>

#include <avahi-common/address.h>
#include <avahi-common/strlst.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kx/kxdiszeroconf/resource_disposer.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"

namespace kx::gateway {
namespace {

using nlohmann::json;

// The fixture's publisher checks that every message the cache sends goes to this topic.
const std::string COMMAND_TOPIC = "com/korvalune/gateway/resources/cmd";

/// A TXT list built from its entries (nullptr for none); freed with the holder.
class Txt {
 public:
  // Each entry is added as arbitrary bytes with its explicit size, so an entry holding a NUL byte
  // is kept whole.
  explicit Txt(const std::vector<std::string>& entries) {
    for (const auto& entry : entries) {
      list = avahi_string_list_add_arbitrary(
          list, reinterpret_cast<const std::uint8_t*>(entry.data()), entry.size());
    }
  }
  ~Txt() { avahi_string_list_free(list); }
  // Copying is deleted because two holders would otherwise free the same list.
  Txt(const Txt&) = delete;
  Txt& operator=(const Txt&) = delete;
  AvahiStringList* get() const { return list; }

 private:
  AvahiStringList* list = nullptr;
};

// Parses IPv4 text. A failed parse is recorded as a test failure, but the zeroed address is still
// returned so the test can go on.
AvahiAddress address(const std::string& text) {
  AvahiAddress parsed{};
  EXPECT_NE(avahi_address_parse(text.c_str(), AVAHI_PROTO_INET, &parsed), nullptr) << text;
  return parsed;
}

// The expected add command has the parameter [host, port], and the serial is appended only when it
// is non-empty, so an empty serial means the command carries none. The port is text, for example
// "8080".
json add(const std::string& host, const std::string& port, const std::string& serial = "") {
  json parameter = json::array({host, port});
  if (!serial.empty()) {
    parameter.push_back(serial);
  }
  return {{"command", "add_resource"}, {"parameter", parameter}};
}

json remove(const std::string& host, const std::string& port) {
  return {{"command", "remove_resource"}, {"parameter", json::array({host, port})}};
}

// Expected rule: take the text after the last "=" of the entry whose key matches serial_number,
// ignoring case. For example, "serial_number=a=b" gives "b", and an entry without "=" gives "".
TEST(ZeroconfTxtSerialNumber, TextAfterTheLastEqualsSignOfTheSerialEntry) {
  const struct {
    std::vector<std::string> entries;
    std::string serial;
  } rows[] = {
      {{"serial_number=3164ABCDEFGH"}, "3164ABCDEFGH"},
      {{"foo=1", "serial_number=S1", "bar"}, "S1"},
      {{"serial_number=a=b"}, "b"},
      {{"serial_number=a="}, ""},
      {{"serial_number="}, ""},
      {{"serial_number"}, ""},
      {{"foo=1"}, ""},
      {{"serial_numberx=1"}, ""},
      {{"Serial_Number=X"}, "X"},  // keys are case-insensitive
      {{std::string("serial_number=A\0B", 17)}, std::string("A\0B", 3)},
  };
  for (const auto& row : rows) {
    // Labels any failure with the row's first entry.
    SCOPED_TRACE(row.entries.front());
    Txt txt(row.entries);
    EXPECT_EQ(get_txt_serial_number(txt.get()), row.serial);
  }
  // A null list yields an empty serial.
  EXPECT_EQ(get_txt_serial_number(nullptr), "");
}

// The cache and disposer on a recording publisher and a clock the test sets; no Avahi client, so
// refreshes start no resolvers. The logger's broker is real.
class ZeroconfServiceCacheTest : public ::testing::Test {
 protected:
  // The broker is created before the first test of the suite and released after the last one.
  static void SetUpTestSuite() {
    broker = std::make_unique<kx::testsupport::MosquittoBroker>();
    broker->use_as_root();
  }
  static void TearDownTestSuite() { broker.reset(); }

  // Keys differ only by name and, where a test passes one, by interface; the service type and
  // domain stay fixed.
  ServiceKey key(const std::string& name, int interface = 2, int protocol = AVAHI_PROTO_INET) const {
    return ServiceKey{interface, protocol, name, "_kxdevice._tcp", "local"};
  }
  // The default TXT carries serial 3164ABCDEFGH, so an add command includes it unless a test
  // passes other entries.
  void found(const ServiceKey& service, const std::string& host, std::uint16_t port,
             const std::vector<std::string>& txt = {"serial_number=3164ABCDEFGH"}) {
    const AvahiAddress resolved = address(host);
    Txt list(txt);
    cache.handle_resolution(service, true, &resolved, port, list.get());
  }
  void failed(const ServiceKey& service) { cache.handle_resolution(service, false, nullptr, 0, nullptr); }
  // Swapping empties the record, so each expectation sees only the commands published by its own
  // steps.
  std::vector<json> take() {
    std::vector<json> result;
    result.swap(sent);
    return result;
  }

  static inline std::unique_ptr<kx::testsupport::MosquittoBroker> broker;
  std::vector<json> sent;
  // When false, the publisher records nothing and returns false, which lets tests see how the
  // cache handles a command it could not send.
  bool publish_works = true;
  // Nanoseconds; tests advance this value to drive expiry in refresh.
  std::int64_t now_ns = 1'000'000'000'000;
  // The cache is declared after sent, publish_works and now_ns, so the state its callbacks use is
  // constructed before it.
  ServiceCache cache{[this](const std::string& topic, const json& message) {
                       EXPECT_EQ(topic, COMMAND_TOPIC);
                       if (publish_works) {
                         sent.push_back(message);
                       }
                       return publish_works;
                     },
                     [this] { return now_ns; }};
};

TEST_F(ZeroconfServiceCacheTest, OneAddPerAddressChangeAndOneRemovePerLoss) {
  const ServiceKey incub1 = key("incub1");
  cache.add_service(incub1);
  EXPECT_TRUE(take().empty());
  found(incub1, "192.0.2.2", 8080);
  // The same address and port a second time publishes nothing.
  found(incub1, "192.0.2.2", 8080);
  EXPECT_EQ(take(), (std::vector<json>{add("192.0.2.2", "8080", "3164ABCDEFGH")}));
  // A new address or port: one add, no remove of the old one.
  found(incub1, "192.0.2.7", 8080);
  found(incub1, "192.0.2.7", 8081);
  EXPECT_EQ(take(), (std::vector<json>{add("192.0.2.7", "8080", "3164ABCDEFGH"),
                                       add("192.0.2.7", "8081", "3164ABCDEFGH")}));
  // A failed resolution removes what was last sent, once.
  failed(incub1);
  failed(incub1);
  EXPECT_EQ(take(), (std::vector<json>{remove("192.0.2.7", "8081")}));
  EXPECT_FALSE(cache.entries().at(incub1).resolved);
  // This TXT has no serial entry, so the add carries only host and port.
  found(incub1, "192.0.2.7", 8081, {"foo=1"});
  EXPECT_EQ(take(), (std::vector<json>{add("192.0.2.7", "8081")}));
  // Returns true because a remove was sent; the key's entry is dropped with it.
  EXPECT_TRUE(cache.remove_service(incub1));
  EXPECT_EQ(take(), (std::vector<json>{remove("192.0.2.7", "8081")}));
  EXPECT_TRUE(cache.entries().empty());

  // Never resolved: neither a withdrawal nor a failure sends anything.
  const ServiceKey other = key("other");
  cache.add_service(other);
  failed(other);
  // Returns false because nothing had been sent; the second call, on a key already gone, is false
  // as well.
  EXPECT_FALSE(cache.remove_service(other));
  EXPECT_FALSE(cache.remove_service(other));
  EXPECT_TRUE(take().empty());
}

TEST_F(ZeroconfServiceCacheTest, ResultsWithoutAddressFailAndWithoutTxtSucceedWithoutSerial) {
  const ServiceKey incub1 = key("incub1");
  cache.add_service(incub1);
  // A successful result with a null address is treated like a failure and leaves resolved false.
  cache.handle_resolution(incub1, true, nullptr, 8080, nullptr);
  EXPECT_TRUE(take().empty());
  EXPECT_FALSE(cache.entries().at(incub1).resolved);
  const AvahiAddress resolved = address("192.0.2.2");
  // A null TXT still succeeds; the add then carries no serial.
  cache.handle_resolution(incub1, true, &resolved, 8080, nullptr);
  EXPECT_EQ(take(), (std::vector<json>{add("192.0.2.2", "8080")}));
  EXPECT_TRUE(cache.entries().at(incub1).resolved);
  // Once resolved, a result without address is a loss.
  cache.handle_resolution(incub1, true, nullptr, 8080, nullptr);
  EXPECT_EQ(take(), (std::vector<json>{remove("192.0.2.2", "8080")}));
}

TEST_F(ZeroconfServiceCacheTest, OneNameOnTwoKeysSharesOneStoredAddress) {
  const ServiceKey first = key("incub1", 2);
  const ServiceKey second = key("incub1", 3);
  cache.add_service(first);
  cache.add_service(second);
  found(first, "192.0.2.2", 8080);
  // The stored address belongs to the name, not the key, so the second key's identical result
  // sends nothing.
  found(second, "192.0.2.2", 8080);
  EXPECT_EQ(take(), (std::vector<json>{add("192.0.2.2", "8080", "3164ABCDEFGH")}));
  // Removing one key withdraws the name, even though the second key is still cached.
  EXPECT_TRUE(cache.remove_service(first));
  EXPECT_EQ(take(), (std::vector<json>{remove("192.0.2.2", "8080")}));
  // The remaining key's next resolution brings the name back.
  found(second, "192.0.2.2", 8080);
  EXPECT_EQ(take(), (std::vector<json>{add("192.0.2.2", "8080", "3164ABCDEFGH")}));
  EXPECT_EQ(cache.entries().size(), 1u);
}

TEST_F(ZeroconfServiceCacheTest, AnnouncementClearsResolvedSoAFollowingFailureSendsNothing) {
  const ServiceKey incub1 = key("incub1");
  cache.add_service(incub1);
  found(incub1, "192.0.2.2", 8080);
  take();
  // Announcing a known key again clears resolved. The failure that follows then sends no remove,
  // and the same address sends no add because the name still holds it.
  cache.add_service(incub1);
  EXPECT_FALSE(cache.entries().at(incub1).resolved);
  failed(incub1);
  found(incub1, "192.0.2.2", 8080);
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(cache.entries().at(incub1).resolved);
}

TEST_F(ZeroconfServiceCacheTest, CommandsThatCouldNotBeSentAreRepeatedByTheNextResult) {
  const ServiceKey incub1 = key("incub1");
  cache.add_service(incub1);
  publish_works = false;
  // The add cannot be published, so no address is stored for the name.
  found(incub1, "192.0.2.2", 8080);
  // Nothing stored: a withdrawal has nothing to remove.
  failed(incub1);
  publish_works = true;
  EXPECT_TRUE(take().empty());
  found(incub1, "192.0.2.2", 8080);
  EXPECT_EQ(take(), (std::vector<json>{add("192.0.2.2", "8080", "3164ABCDEFGH")}));
  // A remove that could not be sent stays due.
  publish_works = false;
  // This remove fails to publish, so the address stays stored and the remove stays due.
  failed(incub1);
  // False because the remove still cannot be sent.
  EXPECT_FALSE(cache.remove_service(incub1));
  publish_works = true;
  cache.add_service(incub1);
  // After the key is re-announced, the remove that was due is sent, and the call returns true.
  EXPECT_TRUE(cache.remove_service(incub1));
  EXPECT_EQ(take(), (std::vector<json>{remove("192.0.2.2", "8080")}));
}

TEST_F(ZeroconfServiceCacheTest, KeysExpireTwoHoursAfterTheirLastSightingWithoutACommand) {
  constexpr std::int64_t TWO_HOURS_NS = 7'200'000'000'000;
  const ServiceKey incub1 = key("incub1");
  const ServiceKey quiet = key("quiet");
  cache.add_service(incub1);
  cache.add_service(quiet);
  found(incub1, "192.0.2.2", 8080);
  take();
  now_ns += TWO_HOURS_NS;
  // Exactly two hours after the last sighting, both keys are still kept.
  cache.refresh();
  EXPECT_EQ(cache.entries().size(), 2u);
  // One microsecond past the two hours, both keys are due to expire.
  now_ns += 1000;
  failed(incub1);  // a failure keeps last_seen
  cache.refresh();
  // Both keys expire; only incub1 had sent an add, so only its remove appears.
  EXPECT_TRUE(cache.entries().empty());
  EXPECT_EQ(take(), (std::vector<json>{remove("192.0.2.2", "8080")}));
  // The name keeps nothing after that remove; a result for an uncached key creates it again.
  found(incub1, "192.0.2.2", 8080);
  EXPECT_EQ(take(), (std::vector<json>{add("192.0.2.2", "8080", "3164ABCDEFGH")}));
  ASSERT_EQ(cache.entries().count(incub1), 1u);
  EXPECT_TRUE(cache.entries().at(incub1).resolved);
  // An expired key whose name is still stored: the same address later sends nothing.
  now_ns += TWO_HOURS_NS + 1;
  cache.refresh();
  EXPECT_TRUE(cache.entries().empty());
  found(incub1, "192.0.2.2", 8080);
  EXPECT_TRUE(take().empty());
  EXPECT_FALSE(cache.resolve(incub1));  // no client
}

TEST(ZeroconfServiceKeyOrder, InterfaceProtocolThenNamesBytewise) {
  const ServiceKey a{1, 1, "b", "t", "d"};
  // Interface 1 equals a's, and protocol 0 < 1 decides before the names: "z" never gets compared.
  EXPECT_TRUE((ServiceKey{1, 0, "z", "t", "d"} < a));
  // Interface 0 < 1 decides before protocol 9 > 1.
  EXPECT_TRUE((ServiceKey{0, 9, "z", "t", "d"} < a));
  EXPECT_TRUE((ServiceKey{1, 1, "a", "t", "d"} < a));
  EXPECT_TRUE((ServiceKey{1, 1, "", "t", "d"} < ServiceKey{1, 1, "\xC3", "t", "d"}));
  // A domain that is a prefix of the other orders first.
  EXPECT_TRUE((ServiceKey{1, 1, "b", "t", "d"} < ServiceKey{1, 1, "b", "t", "d."}));
  // "B" (0x42) is below 0xC3 only because std::string compares bytes as unsigned char.
  EXPECT_TRUE((ServiceKey{1, 1, "B", "t", "d"} < ServiceKey{1, 1, "\xC3", "t", "d"}));
  EXPECT_FALSE(a < a);
}

}  // namespace
}  // namespace kx::gateway
