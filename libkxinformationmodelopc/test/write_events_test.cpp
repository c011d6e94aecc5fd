// Client writes through the server raise the model's events like any other write; the device
// loop's rewrites of unchanged values do not.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kx/information_model/event/event_dao.hpp"
#include "kx/information_model/event/generation/common_events.hpp"
#include "kx/information_model/opc/server.hpp"
#include "kx/information_model/pattern/system.hpp"
#include "kx/information_model/testing/sample_model.hpp"
#include "kx/testsupport/wait.hpp"
#include "soap_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace kx::information_model;
using namespace kx::information_model::opc::test;

// Ordering by id gives the events in the order the store received them, which the message
// sequences below rely on.
const std::string ALL_EVENTS = "SELECT id, timestamp, priority, kind, message, context, proceduralContext, subclass, "
                               "typeId FROM Event ORDER BY id";
const std::string COUNT = "SELECT COUNT(*) FROM Event";

// Collects the message text of every stored event, oldest first, so whole sequences can be
// compared at once.
std::vector<std::string> messages(const event::EventDAO& store) {
  std::vector<std::string> texts;
  for (const event::Event& event : store.get_events(ALL_EVENTS)) {
    texts.push_back(event.message);
  }
  return texts;
}

TEST(WriteEventsTest, ClientWritesRaiseEventsAndRewritesDoNot) {
  // The sample model and the common-event generation share this one store, so the counts below
  // cover the events of both.
  const auto store = std::make_shared<event::EventDAO>(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  const auto model = kx::information_model::testing::make_sample_model(store);
  Domain& root = model->get_information_tree();
  // The tree stays locked while the system pattern is built on it and the common events are hooked
  // up. It is unlocked before the server and the device loop start using it.
  root.lock();
  pattern::System system(root);
  event::generation::raise_common_events(*store, system, 1000ms);
  root.unlock();
  // start() returns the port the server listens on, and the URL is built from it.
  opc::Server server("127.0.0.1", model);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.start()) + "/";
  DeviceLoop loop(root);
  const auto post = [&url](const std::string& content) { return curl(url, envelope(content)); };
  // Subscribes to the set-point alone. ReturnValuesOnReply is false, so only the subscription
  // handle is read from the reply.
  const HttpAnswer subscribed = post("<Subscribe " + DA + " ReturnValuesOnReply=\"false\" SubscriptionPingRate=\"60000\">"
                                     "<ItemList><Items ItemName=\"Units/U1/Functions/Temp/SP\"/></ItemList></Subscribe>");
  const std::string key = "ServerSubHandle=\"";
  // begin lands just past the attribute's opening quote, and the handle runs up to the next quote.
  // A reply holding ServerSubHandle="7" gives a poll for handle 7.
  const std::string::size_type begin = subscribed.body.find(key) + key.size();
  const std::string poll = "<SubscriptionPolledRefresh " + DA + "><ServerSubHandles>" +
                           subscribed.body.substr(begin, subscribed.body.find('"', begin) - begin) +
                           "</ServerSubHandles></SubscriptionPolledRefresh>";
  // The first poll after subscribing reports the item with its current value.
  EXPECT_NE(post(poll).body.find("<RItemList><Items"), std::string::npos);
  // The first settled values are baselines; the rewrites show neither as events nor in polls.
  ASSERT_TRUE(kx::testsupport::wait_for([&] { return loop.passes() >= 4; }, 10s));
  // Waiting for four passes gives the loop time to rewrite each value more than once, so a zero
  // count here covers repeated rewrites, not just the first.
  ASSERT_EQ(store->count_events(COUNT), 0u);
  EXPECT_NE(post(poll).body.find("<RItemList/>"), std::string::npos);

  // Builds one Items element whose value carries the given xsi:type.
  const auto item = [](const std::string& name, const std::string& type, const std::string& text) {
    return "<Items ItemName=\"" + name + "\"><Value xsi:type=\"" + type + "\">" + text + "</Value></Items>";
  };
  const std::string f = "Units/U1/Functions/";
  // Sends five items in one Write: the set-point as an int, the process value, the device name,
  // the mix mode as path text and the lid state as a symbol number.
  const HttpAnswer answer = curl(
      url, envelope("<Write " + DA + " ReturnValuesOnReply=\"true\"><ItemList>" + item(f + "Temp/SP", "xsd:int", "37") +
                    item(f + "Temp/PV", "xsd:double", "99") + item("Devices/D1/Name", "xsd:string", "Box C") +
                    item(f + "Mix/Mode", "xsd:string", "Modes/Cool") + item(f + "Lid/State", "xsd:int", "0") +
                    "</ItemList></Write>"));
  // Taken right after the reply, so the time check below measures from the write.
  const auto written = std::chrono::steady_clock::now();
  ASSERT_EQ(answer.status, "HTTP/1.1 200 OK") << answer.body;
  // The int 37 is answered as the double the set-point holds.
  EXPECT_NE(answer.body.find("<Items ItemName=\"/Units/U1/Functions/Temp/SP\"><Value xsi:type=\"xsd:double\">"
                             "37.000000</Value></Items>"),
            std::string::npos);
  // The process value is left out of the reply, and the check at the end shows it still holds 30,
  // so the write did not store it.
  EXPECT_EQ(answer.body.find("Temp/PV"), std::string::npos);

  // Name and lid events come at once; the set-point and mode events once settled.
  ASSERT_TRUE(kx::testsupport::wait_for([&] { return store->count_events(COUNT) >= 2; }, 5s));
  // The exact first pair is compared only when under 900 ms have passed. A slow run, in which the
  // settled events may already be stored, skips the check instead of failing it.
  if (std::chrono::steady_clock::now() - written < 900ms) {
    EXPECT_EQ(messages(*store), (std::vector<std::string>{"Name changed to \"Box C\".", "Lid opened."}));
  }
  // Once all four events are in, three more loop passes give any event from a rewrite time to
  // appear before the total is checked.
  ASSERT_TRUE(kx::testsupport::wait_for([&] { return store->count_events(COUNT) >= 4; }, 5s));
  const int passes = loop.passes();
  ASSERT_TRUE(kx::testsupport::wait_for([&] { return loop.passes() >= passes + 3; }, 10s));
  // The poll now reports the set-point once, with its new value.
  EXPECT_NE(post(poll).body.find("<RItemList><Items ItemName=\"/Units/U1/Functions/Temp/SP\"><Value "
                                 "xsi:type=\"xsd:double\">37.000000</Value></Items></RItemList>"),
            std::string::npos);
  const std::vector<std::string> texts = messages(*store);
  // Exactly four events means none came from the process value or from the loop's rewrites.
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 2),
            (std::vector<std::string>{"Name changed to \"Box C\".", "Lid opened."}));
  // The settled ones in the order the device loop meets them.
  std::vector<std::string> settled(texts.begin() + 2, texts.end());
  // Sorted so the check holds whichever of the two events the loop reaches first.
  std::sort(settled.begin(), settled.end());
  EXPECT_EQ(settled, (std::vector<std::string>{"Shaking function mode changed to Cool.",
                                               "Temperature set-point changed from 30 degC to 37 degC."}));
  // The tree is read under its shared lock because the server and the device loop are still
  // running.
  root.lock_shared();
  EXPECT_EQ(root.get_variable(f + "Temp/PV").get_value(), Value(30.0));
  root.unlock_shared();
}

}  // namespace
