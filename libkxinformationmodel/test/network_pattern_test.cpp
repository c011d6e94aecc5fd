/*
 * Checks the network patterns. A Network holds RemoteAccess, which holds Services, a collection of
 * Service elements. Each Service has an Enabled flag and a list of URLs. Services keeps an int
 * DomainVersion counter that puts and removals raise, including some calls that then fail. The
 * tests check the stored documents, the notifications on writes, the counter across replacements,
 * rejected names and wrap-around, and which wraps check the pattern type while which failures
 * appear only in accessors.
 */
#include "kx/information_model/pattern/network.hpp"
#include "kx/information_model/pattern/services.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kx/information_model/serialization/serialization_handler.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/information_model.hpp"
#include "kx/testsupport/error_text.hpp"

#include "pattern_test_support.hpp"

namespace kx::information_model::pattern {
namespace {

using kx::information_model::test::document_of;
using kx::information_model::test::version_of;
using kx::testsupport::error_of;
using nlohmann::json;

// DESCRIPTION|PATTERN_TYPE|VALUE_TYPE|VALUE|IDENTITY
constexpr std::uint32_t DOCUMENT = 262171;

// stored_services stores a new Network under "Network" and returns the Services of the stored
// copy, so that services_domain() reads the same domain the returned object writes.
class NetworkPatternTest : public ::testing::Test {
protected:
  NetworkPatternTest() : model(Domain(pattern_type::SYSTEM, "", std::nullopt), nullptr) {}
  Domain& tree() { return model.get_information_tree(); }
  Services stored_services() {
    Domain& network = tree().put_domain("Network", Network().get_domain(), std::nullopt);
    return Network(network).get_remote_access().get_services();
  }
  Domain& services_domain() { return tree().get_domain("Network/RemoteAccess/Services"); }
  InformationModel model;
};

TEST_F(NetworkPatternTest, NewNetworkIsThreeLevelsWithAnEmptyCollection) {
  Network network;
  EXPECT_EQ(document_of(network.get_domain(), DOCUMENT), json::parse(R"({
    "/": {"type": "domain", "description": "", "patternType": "common.Any"},
    "/RemoteAccess": {"type": "domain", "description": "", "patternType": "common.Any"},
    "/RemoteAccess/Services": {"type": "domain", "description": "", "patternType": "common.Collection[common.Any]"},
    "/RemoteAccess/Services/DomainVersion": {"type": "variable", "description": "", "valueType": "int", "value": 0,
                                             "order": 2147483647}})"));
  EXPECT_FALSE(network.get_domain().get_identity().has_value());
  Services services = network.get_remote_access().get_services();
  // The new collection has no elements, so begin equals end. DomainVersion is its only child and
  // starts at 0.
  EXPECT_EQ(services.begin(), services.end());
  EXPECT_EQ(version_of(services.get_domain()), 0);
}

TEST_F(NetworkPatternTest, ServicesHoldTheirFlagAndUrlsInOrder) {
  EXPECT_EQ(document_of(Service().get_domain(), DOCUMENT), json::parse(R"({
    "/": {"type": "domain", "description": "", "patternType": "common.Any"},
    "/Enabled": {"type": "variable", "description": "", "valueType": "boolean", "value": false},
    "/URLs": {"type": "variable", "description": "", "valueType": "seq/string", "value": []}})"));

  Services services = stored_services();
  services.put_service("ai-opcxml", Service(true, {"http://127.0.0.1:18080/"}));
  Service json_service = services.put_service("ai-json", Service(true, {"http://127.0.0.1:18081/", "https://gw.local:18443/"}));
  // Each put raises the counter by one, so two puts give 2.
  EXPECT_EQ(version_of(services_domain()), 2);
  EXPECT_EQ(document_of(services_domain(), DOCUMENT), json::parse(R"({
    "/Network/RemoteAccess/Services": {"type": "domain", "description": "", "patternType": "common.Collection[common.Any]"},
    "/Network/RemoteAccess/Services/DomainVersion": {"type": "variable", "description": "", "valueType": "int", "value": 2,
                                                     "order": 2147483647},
    "/Network/RemoteAccess/Services/ai-json": {"type": "domain", "description": "", "patternType": "common.Any"},
    "/Network/RemoteAccess/Services/ai-json/Enabled": {"type": "variable", "description": "", "valueType": "boolean", "value": true},
    "/Network/RemoteAccess/Services/ai-json/URLs": {"type": "variable", "description": "", "valueType": "seq/string",
                                                    "value": ["http://127.0.0.1:18081/", "https://gw.local:18443/"]},
    "/Network/RemoteAccess/Services/ai-opcxml": {"type": "domain", "description": "", "patternType": "common.Any"},
    "/Network/RemoteAccess/Services/ai-opcxml/Enabled": {"type": "variable", "description": "", "valueType": "boolean", "value": true},
    "/Network/RemoteAccess/Services/ai-opcxml/URLs": {"type": "variable", "description": "", "valueType": "seq/string",
                                                      "value": ["http://127.0.0.1:18080/"]}})"));

  // Writes go through the listeners; the list is replaced as given, an empty one included.
  std::vector<Value> previous;
  tree().get_variable("Network/RemoteAccess/Services/ai-json/URLs").insert_on_changed("watch", [&](const Variable&, const Value& before) {
    previous.push_back(before);
  });
  // Order and duplicates are kept, and an empty list is stored too. previous then holds two
  // values, the first being the URL list given at the put.
  json_service.set_urls({"b", "a", "b"});
  EXPECT_EQ(json_service.get_urls().get(), (std::vector<std::string>{"b", "a", "b"}));
  json_service.set_urls({});
  EXPECT_EQ(services.get_service("ai-json").get_urls().get(), std::vector<std::string>{});
  ASSERT_EQ(previous.size(), 2u);
  EXPECT_EQ(previous[0], Value(std::vector<std::string>{"http://127.0.0.1:18081/", "https://gw.local:18443/"}));
  services.get_service("ai-opcxml").set_enabled(false);
  EXPECT_FALSE(tree().get_variable("Network/RemoteAccess/Services/ai-opcxml/Enabled").get_value().get<bool>());

  std::vector<std::string> keys;
  for (Service service : services) {
    keys.push_back(service.get_domain().get_name());
  }
  // Iteration yields ai-json before ai-opcxml, the reverse of the put order.
  EXPECT_EQ(keys, (std::vector<std::string>{"ai-json", "ai-opcxml"}));
}

TEST_F(NetworkPatternTest, CounterAndKeys) {
  Services services = stored_services();
  Service own(false, {"http://own/"});
  Service stored = services.put_service("ai-json", own);
  services.put_service("ai-json", own);
  // The second put of the same name replaces the first and still raises the counter. The test
  // expects the stored element to have order 1073741823.
  EXPECT_EQ(version_of(services_domain()), 2) << "a replacement counts";
  EXPECT_EQ(services_domain().get_domain("ai-json").get_order(), 1073741823);

  // The stored element is a copy; a view from the first put is on the replaced element.
  own.set_enabled(true);
  EXPECT_FALSE(services.get_service("ai-json").get_enabled().get());
  EXPECT_THROW(stored.get_enabled(), std::bad_weak_ptr);
  // A new get_service reaches the replacement element, so this write is visible to later reads.
  services.get_service("ai-json").set_enabled(true);
  EXPECT_TRUE(services.get_service("ai-json").get_enabled().get());

  services.remove_service("ai-json");
  EXPECT_FALSE(services.has_service("ai-json"));
  // The removal raises the counter to 3.
  EXPECT_EQ(version_of(services_domain()), 3);

  struct Case {
    const char* what;
    std::function<void()> call;
    std::int32_t counted;
  };
  // Every call must throw. counted says how much the counter moves anyway: an absent removal and
  // the empty-key put and removal raise it by 1, while an absent get, both DomainVersion calls and
  // the empty-key query leave it as it was.
  const std::vector<Case> cases{
      {"absent removal", [&] { services.remove_service("ai-json-tls"); }, 1},
      {"absent get", [&] { services.get_service("ai-json-tls"); }, 0},
      {"counter name put", [&] { services.put_service("DomainVersion", Service()); }, 0},
      {"counter name removal", [&] { services.remove_service("DomainVersion"); }, 0},
      {"empty key put", [&] { services.put_service("", Service()); }, 1},
      {"empty key removal", [&] { services.remove_service(""); }, 1},
      {"empty key query", [&] { services.has_service(""); }, 0},
  };
  for (const auto& c : cases) {
    const std::int32_t before = version_of(services_domain());
    EXPECT_ANY_THROW(c.call()) << c.what;
    EXPECT_EQ(version_of(services_domain()), before + c.counted) << c.what;
  }
  EXPECT_THROW(services.remove_service("ai-json-tls"), PathNotFoundException);
  // The counter's own name is refused as an element name, so DomainVersion cannot be replaced
  // through the collection, and it keeps its order 2147483647.
  EXPECT_EQ(error_of<std::invalid_argument>([&] { services.put_service("DomainVersion", Service()); }),
            "Invalid collection element name: DomainVersion");
  EXPECT_THROW(services.put_service("", Service()), std::invalid_argument);
  EXPECT_EQ(services_domain().get_variable("DomainVersion").get_order(), 2147483647);

  services_domain().get_variable("DomainVersion") = Value(std::int32_t{2147483647});
  services.put_service("ai-opcxml-tls", Service());
  // At 2147483647, the next put wraps the counter around to -2147483648.
  EXPECT_EQ(version_of(services_domain()), -2147483647 - 1);

  // A counter that is no int, or none at all: nothing is stored or removed.
  services_domain().put_variable("DomainVersion", Variable(Value("text"), ""), 2147483647);
  // With a text counter, put and remove throw BadValueTypeException. With no counter, put throws
  // PathNotFoundException.
  EXPECT_THROW(services.put_service("ai-json", Service()), BadValueTypeException);
  EXPECT_THROW(services.remove_service("ai-opcxml-tls"), BadValueTypeException);
  services_domain().remove_variable("DomainVersion");
  EXPECT_THROW(services.put_service("ai-json", Service()), PathNotFoundException);
  EXPECT_FALSE(services.has_service("ai-json"));
  EXPECT_TRUE(services.has_service("ai-opcxml-tls"));
}

TEST_F(NetworkPatternTest, WrapsCheckAsTheirTypeSays) {
  Domain& unit = tree().put_domain("Unit", Domain(pattern_type::UNIT, "", std::nullopt), std::nullopt);
  // A UNIT domain and a vendor domain can both be wrapped as RemoteAccess and Service. Network
  // accepts the UNIT domain but refuses the vendor one, with a message naming common.Any.
  EXPECT_NO_THROW(RemoteAccess{unit});
  EXPECT_NO_THROW(Service{unit});
  EXPECT_NO_THROW(Network{unit});
  Domain& foreign = tree().put_domain("Foreign", Domain(pattern_type::PatternType("vendor.Box"), "", std::nullopt), std::nullopt);
  EXPECT_NO_THROW(RemoteAccess{foreign});
  EXPECT_NO_THROW(Service{foreign});
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { Network{foreign}; }), "Inapplicable pattern: common.Any");

  Domain& components = tree().put_domain("Components", Domain(pattern_type::COLLECTION_COMPONENT, "", std::nullopt), std::nullopt);
  Services wrapped(components);
  // Services requires a collection pattern type. A component collection is accepted and gains the
  // missing counter at 0.
  EXPECT_EQ(version_of(components), 0) << "a wrap adds the missing counter";
  components.get_variable("DomainVersion") = Value(std::int32_t{7});
  Services again(components);
  // A second wrap leaves an existing counter as it is, here 7.
  EXPECT_EQ(version_of(components), 7);
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { Services{unit}; }),
            "Inapplicable pattern: common.Collection[common.Any]");
  Domain& any = tree().put_domain("Any", Domain(pattern_type::ANY, "", std::nullopt), std::nullopt);
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { Services{any}; }),
            "Inapplicable pattern: common.Collection[common.Any]");
  // The refused Any domain is not given a counter.
  EXPECT_FALSE(any.has_variable("DomainVersion"));

  // Wraps do not look at the children; the accessors do.
  Network bare_network(any);
  // A missing child throws PathNotFoundException, a variable under the child's name throws
  // std::bad_cast, and a domain of any pattern type under RemoteAccess is accepted.
  EXPECT_THROW(bare_network.get_remote_access(), PathNotFoundException);
  RemoteAccess bare_access(any);
  EXPECT_THROW(bare_access.get_services(), PathNotFoundException);
  any.put_variable("Services", Variable(Value(1), ""), std::nullopt);
  EXPECT_THROW(bare_access.get_services(), std::bad_cast);
  any.put_domain("RemoteAccess", Domain(pattern_type::PatternType("vendor.Box"), "", std::nullopt), std::nullopt);
  EXPECT_NO_THROW(bare_network.get_remote_access());

  Service bare_service(unit);
  // On the unit domain the Service accessors fail in the same ways. The failed setter leaves the
  // int Enabled at 1.
  EXPECT_THROW(bare_service.get_enabled(), PathNotFoundException);
  EXPECT_THROW(bare_service.set_urls({}), PathNotFoundException);
  unit.put_variable("Enabled", Variable(Value(std::int32_t{1}), ""), std::nullopt);
  unit.put_domain("URLs", Domain(pattern_type::ANY, "", std::nullopt), std::nullopt);
  EXPECT_THROW(bare_service.set_enabled(true), BadValueTypeException);
  EXPECT_EQ(unit.get_variable("Enabled").get_value(), Value(std::int32_t{1}));
  EXPECT_THROW(bare_service.get_urls(), std::bad_cast);

  tree().remove_domain("Unit");
  // Removing Unit leaves bare_service without a live domain, so its getters throw
  // std::bad_weak_ptr.
  EXPECT_THROW(bare_service.get_enabled(), std::bad_weak_ptr);
}

} // namespace
} // namespace kx::information_model::pattern
