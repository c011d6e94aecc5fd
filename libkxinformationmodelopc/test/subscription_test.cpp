/*
 * Tests the subscription operations end to end against a loopback server of the sample model.
 * Small helpers build the operation bodies as strings, LoopbackServer wraps them in an envelope
 * and posts them with curl, and the replies are checked by regex on their text or through
 * ReplyDocument. One test skips HTTP and calls answer_request with its own SubscriptionHandler, so
 * it can look at the subscription table directly. Several tests capture stderr and expect exact
 * lines for names that don't resolve. The timing checks rely on DeviceLoop pass counts and on
 * steady-clock measurements.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "kx/information_model/opc/subscription_handler.hpp"
#include "kx/information_model/structure/link.hpp"
#include "kx/information_model/utility/iso8601.hpp"
#include "kx/testsupport/wait.hpp"
#include "soap_test_support.hpp"

namespace {

using namespace kx::information_model;
using namespace kx::information_model::opc;
using namespace kx::information_model::opc::test;

// Written without a leading slash, while replies echo the name as "/Units/U1/Functions/Temp/SP".
// Both forms are accepted as item names.
const std::string SP = "Units/U1/Functions/Temp/SP";

// The attributes are pasted in verbatim, so a caller can leave one out or pass a malformed value
// to provoke a refusal.
std::string subscribe(const std::string& attributes, const std::string& items) {
  return "<Subscribe " + DA + " " + attributes + "><ItemList>" + items + "</ItemList></Subscribe>";
}

// Each handle becomes its own ServerSubHandles element, in the order given. An empty list yields a
// poll with no handle at all.
std::string poll(const std::vector<std::string>& handles, const std::string& attributes = "") {
  std::string content = "<SubscriptionPolledRefresh " + DA + " " + attributes + ">";
  for (const std::string& handle : handles) {
    content += "<ServerSubHandles>" + handle + "</ServerSubHandles>";
  }
  return content + "</SubscriptionPolledRefresh>";
}

// The handle goes into the ServerSubHandle attribute, and any extra attributes follow it.
std::string cancel(const std::string& handle, const std::string& attributes = "") {
  return "<SubscriptionCancel " + DA + " ServerSubHandle=\"" + handle + "\" " + attributes + "/>";
}

// The response's content after its result element (its first child).
std::string content(const HttpAnswer& answer, const std::string& response, const std::string& result) {
  // A failed status check is only recorded, so the content is still extracted and compared.
  EXPECT_EQ(answer.status, "HTTP/1.1 200 OK") << answer.body;
  std::smatch match;
  // The result element must be self-closing with at least one attribute, because of the space
  // before [^>]*. The capture is greedy up to the last closing response tag. For example, "<R
  // a><Res x/><RItemList/></R>" gives "<RItemList/>".
  if (std::regex_search(answer.body, match,
                        std::regex("<" + response + "[^>]*><" + result + " [^>]*/>(.*)</" + response + ">"))) {
    return match[1];
  }
  // Without a match the whole body comes back, so the caller's comparison fails and prints the
  // full reply.
  return answer.body;
}

std::string polled(const HttpAnswer& answer) {
  return content(answer, "SubscriptionPolledRefreshResponse", "SubscriptionPolledRefreshResult");
}

// Only a decimal handle matches. On a miss the expectation fails and the returned string is empty,
// which later polls then send as a handle.
std::string handle_of(const HttpAnswer& answer) {
  std::smatch match;
  EXPECT_TRUE(std::regex_search(answer.body, match, std::regex("<SubscribeResponse ServerSubHandle=\"(\\d+)\">")))
      << answer.body;
  return match[1];
}

// How a polled value item looks: the value 30 is written with six decimals and an empty
// ClientItemHandle is echoed.
const std::string SP_30 = "<Items ItemName=\"/Units/U1/Functions/Temp/SP\" ClientItemHandle=\"\">"
                          "<Value xsi:type=\"xsd:double\">30.000000</Value></Items>";
// A polled domain item carries no value.
const std::string U1 = "<Items ItemName=\"/Units/U1\"/>";

TEST(SubscriptionTest, PollsAnswerWhatChangedSinceThePreviousPollAndDomainsAlways) {
  LoopbackServer server;
  // The loop rewrites every variable with its own value every 500 ms, which lets the test show
  // that such rewrites are not reported.
  DeviceLoop loop(server.model->get_information_tree());
  ::testing::internal::CaptureStderr();
  // Three items: the variable, a domain and an unknown name. The subscribe reply drops "Nope" from
  // its RItemList but still returns a handle.
  const HttpAnswer subscribed = server.post(subscribe(
      "ReturnValuesOnReply=\"true\" SubscriptionPingRate=\"30000\"",
      "<Items ItemName=\"" + SP + "\" ClientItemHandle=\"\"/><Items ItemName=\"Units/U1\"/><Items ItemName=\"Nope\"/>"));
  const std::string handle = handle_of(subscribed);
  EXPECT_EQ(content(subscribed, "SubscribeResponse", "SubscribeResult"),
            "<RItemList><Items><ItemValue ItemName=\"/Units/U1/Functions/Temp/SP\" ClientItemHandle=\"\">"
            "<Value xsi:type=\"xsd:double\">30.000000</Value></ItemValue></Items>"
            "<Items><ItemValue ItemName=\"/Units/U1\"/></Items></RItemList>");

  // The first poll answers everything, the next only the domain.
  EXPECT_EQ(polled(server.post(poll({handle}))), "<RItemList>" + SP_30 + U1 + "</RItemList>");
  // Nothing has changed since the first poll, yet the domain is answered again.
  EXPECT_EQ(polled(server.post(poll({handle}))), "<RItemList>" + U1 + "</RItemList>");
  // Rewrites of the same value do not count.
  const int passes = loop.passes();
  // Two more passes than were counted before guarantee at least one full rewrite pass after the
  // previous poll.
  ASSERT_TRUE(kx::testsupport::wait_for([&] { return loop.passes() >= passes + 2; }));
  EXPECT_EQ(polled(server.post(poll({handle}))), "<RItemList>" + U1 + "</RItemList>");
  // One "not found" line comes from the subscribe. Three "Path not found" lines follow, one for
  // each of the three polls so far, so the unknown name is resolved again on every poll.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "error not found:Nope\nerror not found Path not found: Nope\nerror not found Path not found: Nope\n"
            "error not found Path not found: Nope\n");

  // A client write does; a stale handle beside the live one comes first, then the items.
  server.post("<Write " + DA + " ReturnValuesOnReply=\"false\"><ItemList><Items ItemName=\"" + SP +
              "\"><Value xsi:type=\"xsd:double\">38</Value></Items></ItemList></Write>");
  ::testing::internal::CaptureStderr();
  // "123" was never issued, so it is reported in InvalidServerSubHandles before the RItemList,
  // while the live handle still answers the written value 38.
  const HttpAnswer changed = server.post(poll({"123", handle}, "ReturnAllItems=\"false\" WaitTime=\"5000\""));
  EXPECT_EQ(polled(changed),
            "<InvalidServerSubHandles>123</InvalidServerSubHandles><RItemList>"
            "<Items ItemName=\"/Units/U1/Functions/Temp/SP\" ClientItemHandle=\"\"><Value xsi:type=\"xsd:double\">"
            "38.000000</Value></Items>" + U1 + "</RItemList>");
  // All items on request, with times when asked for.
  const HttpAnswer all = server.post("<SubscriptionPolledRefresh " + DA + " ReturnAllItems=\"true\"><Options "
                                     "ReturnItemTime=\"true\" ClientRequestHandle=\"p\"/><ServerSubHandles>" + handle +
                                     "</ServerSubHandles></SubscriptionPolledRefresh>");
  // Matches a UTC time with exactly three decimals of a second.
  const std::string stamp = " Timestamp=\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\"";
  EXPECT_TRUE(std::regex_match(polled(all), std::regex("<RItemList><Items ItemName=\"/Units/U1/Functions/Temp/SP\" "
                                                       "ClientItemHandle=\"\"" + stamp + "><Value xsi:type=\"xsd:"
                                                       "double\">38\\.000000</Value></Items><Items ItemName=\"/Units/"
                                                       "U1\"" + stamp + "/></RItemList>")))
      << all.body;
  // The client request handle from the Options element is echoed on the result element.
  EXPECT_NE(all.body.find("<SubscriptionPolledRefreshResult ClientRequestHandle=\"p\""), std::string::npos);
  ::testing::internal::GetCapturedStderr();
}

// A variable whose quality alone changes (a failed reading keeps the value) is answered by the
// next poll with its quality, once, and again when it is good once more.
TEST(SubscriptionTest, PollsAnswerAChangeOfQualityAlone) {
  LoopbackServer server;
  const std::string handle = handle_of(server.post(subscribe("ReturnValuesOnReply=\"false\" SubscriptionPingRate=\"30000\"",
                                                             "<Items ItemName=\"" + SP + "\" ClientItemHandle=\"\"/>")));
  // std::unique_lock works with Domain because Domain has lock and unlock. This is the same
  // exclusive lock that LoopbackServer::change takes.
  const auto set_quality = [&](symbol_list::QUALITY quality) {
    Domain& tree = server.model->get_information_tree();
    const std::unique_lock<Domain> lock(tree);
    tree.get_variable(SP).set_quality(quality);
  };
  const std::string bad = "<Items ItemName=\"/Units/U1/Functions/Temp/SP\" ClientItemHandle=\"\">"
                          "<Value xsi:type=\"xsd:double\">30.000000</Value>"
                          "<Quality QualityField=\"badLastKnownValue\"/></Items>";
  // One poll per step. An empty answered text means the poll must return "<RItemList/>".
  struct Step {
    std::optional<symbol_list::QUALITY> quality;  // set before the poll
    std::string answered;
  };
  // The first poll delivers the initial value. Setting badLastKnownValue keeps the value 30 but
  // adds a Quality element. Going back to good delivers the value again without a Quality element.
  // Each poll after a change answers nothing.
  const std::vector<Step> steps{
      {std::nullopt, SP_30},
      {std::nullopt, ""},
      {symbol_list::QUALITY::badLastKnownValue, bad},
      {std::nullopt, ""},
      {symbol_list::QUALITY::good, SP_30},
      {std::nullopt, ""},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    if (steps[i].quality) {
      set_quality(*steps[i].quality);
    }
    const std::string answered = polled(server.post(poll({handle})));
    EXPECT_EQ(answered, steps[i].answered.empty() ? "<RItemList/>" : "<RItemList>" + steps[i].answered + "</RItemList>");
  }
}

// With ReturnValuesOnReply false, the subscribe reply lists the item, with its client handle "s",
// but no value.
TEST(SubscriptionTest, WithoutValuesOnReplyTheFirstPollDeliversThem) {
  LoopbackServer server;
  const HttpAnswer subscribed = server.post(subscribe("ReturnValuesOnReply=\"false\" SubscriptionPingRate=\"30000\"",
                                                      "<Items ItemName=\"" + SP + "\" ClientItemHandle=\"s\"/>"));
  EXPECT_EQ(content(subscribed, "SubscribeResponse", "SubscribeResult"),
            "<RItemList><Items><ItemValue ItemName=\"/Units/U1/Functions/Temp/SP\" ClientItemHandle=\"s\"/></Items>"
            "</RItemList>");
  EXPECT_EQ(polled(server.post(poll({handle_of(subscribed)}))),
            "<RItemList><Items ItemName=\"/Units/U1/Functions/Temp/SP\" ClientItemHandle=\"s\"><Value "
            "xsi:type=\"xsd:double\">30.000000</Value></Items></RItemList>");
}

TEST(SubscriptionTest, HoldTimesDelayTheReplyWithinTheBound) {
  LoopbackServer server;
  const std::string handle =
      handle_of(server.post(subscribe("ReturnValuesOnReply=\"true\" SubscriptionPingRate=\"30000\"",
                                      "<Items ItemName=\"Units/U1\"/>")));
  // The hold time is absolute: system-clock now plus the offset, written in ISO 8601.
  const auto hold = [&](std::chrono::system_clock::duration ahead) {
    return "HoldTime=\"" + to_iso8601_string(std::chrono::system_clock::now() + ahead) + "\"";
  };
  auto begin = std::chrono::steady_clock::now();
  // A domain is always answered, so the reply content is known whatever the hold time does.
  EXPECT_EQ(polled(server.post(poll({handle}, hold(std::chrono::seconds(3))))), "<RItemList>" + U1 + "</RItemList>");
  const auto waited = std::chrono::steady_clock::now() - begin;
  // The bound is 100 ms short of the 3 s hold. The hold is computed on the system clock but
  // measured on the steady clock, and the timestamp may round.
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  EXPECT_LT(waited, std::chrono::seconds(8));

  // A hold time already past holds nothing: shorter than the hold above, whatever a loaded
  // machine adds to the exchange.
  begin = std::chrono::steady_clock::now();
  // A hold time an hour in the past must answer in less than the held reply's lower bound.
  EXPECT_EQ(polled(server.post(poll({handle}, hold(-std::chrono::hours(1))))), "<RItemList>" + U1 + "</RItemList>");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(2900));

  // A day ahead exceeds the server's bound and gives an E_INVALIDHOLDTIME fault, not a delayed
  // reply.
  EXPECT_EQ(fault_of(server.post(poll({handle}, hold(std::chrono::hours(24))))),
            "xmlda:E_INVALIDHOLDTIME|The hold time is too long (determined by server).");
  // An unparsable time gives the plain "Bad request" body, not a SOAP fault.
  EXPECT_EQ(server.post(poll({handle}, "HoldTime=\"tomorrow\"")).body, "Bad request");
}

TEST(SubscriptionTest, CancelRemovesOnceAndPingRateZeroEndsAtTheNextRequest) {
  LoopbackServer server;
  const std::string no_subscription = "xmlda:E_NOSUBSCRIPTION|An invalid subscription handle was passed to the request.";
  const std::string handle = handle_of(server.post(
      subscribe("ReturnValuesOnReply=\"true\" SubscriptionPingRate=\"30000\"", "<Items ItemName=\"Units/U1\"/>")));
  // The response is an empty element that echoes only the client request handle.
  const HttpAnswer cancelled = server.post(cancel(handle, "ClientRequestHandle=\"k\""));
  EXPECT_NE(cancelled.body.find("<soap:Body><SubscriptionCancelResponse ClientRequestHandle=\"k\"/></soap:Body>"),
            std::string::npos)
      << cancelled.body;
  // A second cancel of the same handle faults with E_NOSUBSCRIPTION, so a cancel removes the
  // subscription only once.
  EXPECT_EQ(fault_of(server.post(cancel(handle))), no_subscription);
  // A cancel without a ServerSubHandle attribute is a bad request, not a fault.
  EXPECT_EQ(server.post("<SubscriptionCancel " + DA + "/>").body, "Bad request");

  // Without SubscriptionPingRate the subscription lasts only until the next request. The poll
  // right after lists its handle as invalid with an empty item list, and a later cancel faults.
  const std::string short_lived =
      handle_of(server.post(subscribe("ReturnValuesOnReply=\"true\"", "<Items ItemName=\"Units/U1\"/>")));
  EXPECT_EQ(polled(server.post(poll({short_lived}))),
            "<InvalidServerSubHandles>" + short_lived + "</InvalidServerSubHandles><RItemList/>");
  EXPECT_EQ(fault_of(server.post(cancel(short_lived))), no_subscription);
}

// No server or HTTP here: answer_request runs against a registry the test holds, so the table
// itself can be checked.
TEST(SubscriptionTest, AFailingSubscribeLeavesNoEntryAndTheTableIsBounded) {
  const auto model = kx::information_model::testing::make_sample_model();
  const auto registry = std::make_shared<SubscriptionHandler>();
  // Each request is malformed in one way. In order: ReturnValuesOnReply is missing, an item has no
  // ItemName, a path has an empty segment, the ping rate is not a number, the ItemList Deadband is
  // not a number, and EnableBuffering is not a boolean.
  for (const std::string& request :
       {subscribe("SubscriptionPingRate=\"30000\"", "<Items ItemName=\"Units\"/>"),
        subscribe("ReturnValuesOnReply=\"true\" SubscriptionPingRate=\"30000\"", "<Items ItemName=\"Units\"/><Items/>"),
        subscribe("ReturnValuesOnReply=\"true\" SubscriptionPingRate=\"30000\"", "<Items ItemName=\"Units//U1\"/>"),
        subscribe("ReturnValuesOnReply=\"true\" SubscriptionPingRate=\"soon\"", ""),
        "<Subscribe " + DA + " ReturnValuesOnReply=\"true\" SubscriptionPingRate=\"30000\"><ItemList Deadband=\"x\">"
        "<Items ItemName=\"Units\"/></ItemList></Subscribe>",
        subscribe("ReturnValuesOnReply=\"true\" SubscriptionPingRate=\"30000\"",
                  "<Items ItemName=\"Units\" EnableBuffering=\"maybe\"/>")}) {
    const opc::Reply reply = answer_request(model, registry, envelope(request));
    EXPECT_EQ(reply.kind, opc::Reply::Kind::BAD_REQUEST) << request;
  }
  // A refused subscribe must not leave a half-made entry behind.
  EXPECT_TRUE(registry->subscriptions.empty());

  // Deadband and RequestedSamplingRate are present, including the text "1,000", and the request is
  // still accepted.
  const std::string good = envelope(subscribe("ReturnValuesOnReply=\"true\" SubscriptionPingRate=\"60000\"",
                                              "<Items ItemName=\"Units\" Deadband=\"0.5\" RequestedSamplingRate=\"1,000\"/>"));
  // MAX_SUBSCRIPTIONS accepted subscribes fill the table exactly.
  for (std::size_t i = 0; i < SubscriptionHandler::MAX_SUBSCRIPTIONS; ++i) {
    ASSERT_EQ(answer_request(model, registry, good).kind, opc::Reply::Kind::OK) << i;
  }
  // One more subscribe is refused with E_OUTOFMEMORY, and the table size stays at the bound.
  const opc::Reply refused = answer_request(model, registry, good);
  EXPECT_EQ(refused.kind, opc::Reply::Kind::FAULT);
  EXPECT_NE(refused.body.find("<faultcode>xmlda:E_OUTOFMEMORY</faultcode><faultstring>Ran out of memory.</faultstring>"),
            std::string::npos);
  EXPECT_EQ(registry->subscriptions.size(), SubscriptionHandler::MAX_SUBSCRIPTIONS);
}

}  // namespace

namespace {

TEST(SubscriptionTest, ItemsRemovedReplacedOrReachedThroughLinksAreResolvedAgain) {
  LoopbackServer server;
  // The link is put under the tree's exclusive lock, like every structural change in this test.
  server.change([](Domain& tree) { tree.put_link("Links/SP", Link(Path("/Units/U1/Functions/Temp/SP")), 1); });
  const std::string handle = handle_of(server.post(subscribe(
      "ReturnValuesOnReply=\"false\" SubscriptionPingRate=\"30000\"",
      "<Items ItemName=\"/" + SP + "\"/><Items ItemName=\"Links/SP\" ClientItemHandle=\"l\"/>")));
  // The first poll reports both items: the variable directly and through the link.
  EXPECT_EQ(ReplyDocument::children(*ReplyDocument(server.post(poll({handle})).body).all("RItemList").at(0)).size(), 2u);

  // Removed: both gone, with a line each.
  server.change([](Domain& tree) { tree.remove_variable(SP); });
  ::testing::internal::CaptureStderr();
  // Both items resolve to the removed SP, so neither is answered, and each one logs its own "Path
  // not found: SP" line.
  EXPECT_EQ(polled(server.post(poll({handle}))), "<RItemList/>");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "error not found Path not found: SP\nerror not found Path not found: SP\n");
  // Put back as a new variable it is reported; a link pointing elsewhere reports its new target.
  server.change([](Domain& tree) {
    // SP comes back as a new variable with a different value, and the link is repointed at
    // "/Types/d".
    tree.put_variable(SP, Variable(Value(12.5), ""), std::nullopt);
    tree.get_link("Links/SP").set_link(Path("/Types/d"));
  });
  // ReturnAllItems forces both items into the reply. The linked item is reported under its new
  // target's name, with its client handle "l".
  EXPECT_EQ(polled(server.post(poll({handle}, "ReturnAllItems=\"true\""))),
            "<RItemList><Items ItemName=\"/Units/U1/Functions/Temp/SP\"><Value xsi:type=\"xsd:double\">12.500000"
            "</Value></Items><Items ItemName=\"/Types/d\" ClientItemHandle=\"l\"><Value xsi:type=\"xsd:double\">"
            "21.500000</Value></Items></RItemList>");
}

}  // namespace
