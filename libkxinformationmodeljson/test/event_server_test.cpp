/*
 * Runs a json::Server over a seeded model of 15 events and checks /v1/events through real HTTP
 * requests made with curl. The fixture starts a server on a fresh seeded model for each test, and
 * its helpers fetch a reply, its body, or the ids of a filtered listing. The tests cover paging,
 * counts and neighbour lookups, filter operators and their combinations, filter values that carry
 * quote characters, and the path below /v1/events and in context filters. They also check the
 * status and text of each kind of error, and a model without an event store on its own.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kx/information_model/json/server.hpp"
#include "kx/information_model/testing/sample_model.hpp"
#include "support/events.hpp"
#include "support/http.hpp"

namespace {

using namespace kx::information_model;
using json::test::curl;
using json::test::encoded;
using json::test::header;
using json::test::HttpAnswer;
using json::test::ids_of;
using Ids = std::vector<long>;
using Json = nlohmann::json;

class EventServerTest : public ::testing::Test {
protected:
  // Each test gets its own seeded model and server; start returns the bound port, which forms the
  // base URL.
  EventServerTest() : server("127.0.0.1", seeded.model) {
    url = "http://127.0.0.1:" + std::to_string(server.start());
  }

  HttpAnswer get(const std::string& target) { return curl(url + target); }
  std::string body(const std::string& target) { return get(target).body; }
  // $top=100 lets every match through, where the default page holds only 10 (the plain listing
  // below stops at 6); the filter and body are printed if the status is not 200.
  Ids filtered(const std::string& filter, const std::string& path = "") {
    const HttpAnswer answer = get("/v1/events" + path + "?$top=100&filter=" + encoded(filter));
    EXPECT_EQ(answer.status, "HTTP/1.1 200 OK") << filter << "\n" << answer.body;
    return ids_of(answer.body);
  }

  json::test::SeededModel seeded;
  json::Server server;
  std::string url;
};

TEST_F(EventServerTest, PagesCountsAndNeighbours) {
  // Fixes the seed that the later ids rest on: ascending order with room for all gives ids 1 to
  // 15.
  ASSERT_EQ(ids_of(body("/v1/events?ascending=true&$top=100")), (Ids{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));

  const HttpAnswer answer = get("/v1/events");
  EXPECT_EQ(answer.status, "HTTP/1.1 200 OK");
  EXPECT_EQ(header(answer, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(header(answer, "Transfer-Encoding"), "chunked");
  // Without parameters the newest ten come first in descending order, and incomplete is true
  // because five of the 15 are left.
  EXPECT_EQ(ids_of(answer.body), (Ids{15, 14, 13, 12, 11, 10, 9, 8, 7, 6}));
  EXPECT_EQ(answer.body.find_first_of(" \n\t"), answer.body.find(' '));  // compact: blanks only in texts
  // The suffix is 20 characters long, so this checks that the reply ends with it.
  EXPECT_EQ(answer.body.rfind("],\"incomplete\":true}"), answer.body.size() - 20);
  const std::string fifteen =
      "{\"context\":\"" + seeded.address("Units/U1/Functions/Temp") +
      "\",\"id\":15,\"kind\":\"going\",\"message\":\"Temperature above warning limit 35 degC.\","
      "\"priority\":\"Warn\",\"subclass\":\"value-alarm\",\"timestamp\":\"2024-03-05T10:00:15.000Z\","
      "\"typeId\":\"1111000.4\"}";
  // 11 is the length of {"events":[ so the reply must begin with event 15 in exactly this key
  // order and spelling.
  EXPECT_EQ(answer.body.substr(0, 11 + fifteen.size()), "{\"events\":[" + fifteen) << answer.body;
  // Index 1 is event 14, the one that carries a procedural context.
  const Json alarm = Json::parse(answer.body).at("events").at(1);
  EXPECT_EQ(alarm.at("procedural_context"), seeded.address("Units/U1"));

  // Descending, $skip=2 passes over 15 and 14, $top=3 takes 13, 12 and 11, and count stays 15
  // whatever the page.
  const Json page = Json::parse(body("/v1/events?$top=3&$skip=2&$count=true"));
  EXPECT_EQ(page.at("count"), 15);
  EXPECT_EQ(ids_of(page.dump()), (Ids{13, 12, 11}));
  EXPECT_EQ(page.at("incomplete"), true);
  EXPECT_EQ(ids_of(body("/v1/events?ascending=true&$top=2")), (Ids{1, 2}));
  // Skipping 12 of 15 leaves 3, 2 and 1, the last events, so incomplete turns false.
  EXPECT_EQ(ids_of(body("/v1/events?$skip=12")), (Ids{3, 2, 1}));
  EXPECT_EQ(Json::parse(body("/v1/events?$skip=12")).at("incomplete"), false);
  // $top=0 still yields count and incomplete, with the keys in alphabetical order.
  EXPECT_EQ(body("/v1/events?$top=0&$count=true"), "{\"count\":15,\"events\":[],\"incomplete\":true}");
  // 4294967295 and -1 both lift the page limit: all 15 come back, or 10 after $skip=5, and
  // incomplete is false.
  for (const char* all : {"/v1/events?$top=4294967295", "/v1/events?$top=-1", "/v1/events?$top=4294967295&$skip=5"}) {
    const Json every = Json::parse(body(all));
    EXPECT_EQ(every.at("incomplete"), false) << all;
    EXPECT_EQ(every.at("events").size(), std::string(all).find("skip") == std::string::npos ? 15u : 10u) << all;
  }
  // Ignored: other values, other names.
  EXPECT_EQ(body("/v1/events?$count=TRUE&ascending=yes&foo=bar"), body("/v1/events"));

  // siblingsFor=5 gives the neighbours 4 and 6 and ignores $top=1 and $count; that reply has no
  // incomplete or count key.
  const Json neighbours = Json::parse(body("/v1/events?siblingsFor=5&$top=1&$count=true&ascending=true"));
  EXPECT_EQ(ids_of(neighbours.dump()), (Ids{4, 6}));
  EXPECT_FALSE(neighbours.contains("incomplete"));
  EXPECT_FALSE(neighbours.contains("count"));
  // The newest event has only an older neighbour and the oldest only a newer one.
  EXPECT_EQ(ids_of(body("/v1/events?siblingsFor=15")), (Ids{14}));
  EXPECT_EQ(ids_of(body("/v1/events?siblingsFor=1")), (Ids{2}));
  // siblingsFor=0 acts as if the parameter were absent.
  EXPECT_EQ(body("/v1/events?siblingsFor=0"), body("/v1/events"));
  EXPECT_EQ(ids_of(body("/v1/events?siblingsFor=15&filter=" +
                        encoded(R"({"name":"priority","op":"gte","val":"Warn"})"))),
            (Ids{14}));
}

TEST_F(EventServerTest, FiltersSelectByPriorityKindTypeAndMessage) {
  // In this seed Info ranks below Warn and Warn below Alarm: gte Warn gives 15 and 14, lt Warn the
  // other 13, and lte Info only event 1.
  EXPECT_EQ(filtered(R"({"name":"priority","op":"gte","val":"Warn"})"), (Ids{15, 14}));
  // Single quotes around the value give the same result as the bare name.
  EXPECT_EQ(filtered(R"({"name":"priority","op":"gt","val":"'Warn'"})"), (Ids{14}));
  EXPECT_EQ(filtered(R"({"name":"priority","op":"lt","val":"Warn"})").size(), 13u);
  EXPECT_EQ(filtered(R"({"name":"priority","op":"lte","val":"Info"})"), (Ids{1}));
  EXPECT_EQ(filtered(R"({"name":"priority","op":"eq","val":"Alarm"})"), (Ids{14}));
  // An unknown priority ranks at or above every known one: gt selects nothing and lte selects all
  // 15.
  EXPECT_EQ(filtered(R"({"name":"priority","op":"gt","val":"Bogus"})"), (Ids{}));
  EXPECT_EQ(filtered(R"({"name":"priority","op":"lte","val":"Bogus"})").size(), 15u);
  EXPECT_EQ(filtered(R"({"name":"priority","op":"in","val":["Warn","Info"]})"), (Ids{15, 1}));
  // contains takes the pattern as written, with % as the wildcard: only event 14 is coming and has
  // a typeId ending in .3.
  EXPECT_EQ(filtered(R"({"and":[{"name":"kind","op":"eq","val":"coming"},)"
                     R"({"name":"typeId","op":"contains","val":"%.3"}]})"),
            (Ids{14}));
  // Event 15's typeId ends in .4 and event 14 is coming, so or yields both.
  EXPECT_EQ(filtered(R"({"or":[{"name":"kind","op":"eq","val":"coming"},)"
                     R"({"name":"typeId","op":"contains","val":"%.4"}]})"),
            (Ids{15, 14}));
  EXPECT_EQ(filtered(R"({"and":[{"name":"typeId","op":"contains","val":"%.502"},)"
                     R"({"name":"message","op":"contains","val":"%N1%"}]})"),
            (Ids{13, 12, 11, 2}));
  // Only event 15 is going, so not going leaves 14; only 15 and 14 are other than single.
  EXPECT_EQ(filtered(R"({"not":{"name":"kind","op":"eq","val":"going"}})").size(), 14u);
  EXPECT_EQ(filtered(R"({"not":{"name":"kind","op":"eq","val":"single"}})"), (Ids{15, 14}));
  // Numbers are bound as written: integers and floating numbers.
  EXPECT_EQ(filtered(R"({"name":"id","op":"gt","val":13.5})"), (Ids{15, 14}));
  // lte includes its bound, giving 2 and 1.
  EXPECT_EQ(filtered(R"({"name":"id","op":"lte","val":2})"), (Ids{2, 1}));
  // An "&" or "=" inside a filter value arrives when it is encoded.
  EXPECT_EQ(filtered(R"({"name":"message","op":"ne","val":"a&b=c"})").size(), 15u);
  // A later filter replaces an earlier one.
  EXPECT_EQ(ids_of(body("/v1/events?filter=" + encoded(R"({"name":"id","op":"eq","val":1})") + "&filter=" +
                        encoded(R"({"name":"id","op":"eq","val":2})"))),
            (Ids{2}));
}

TEST_F(EventServerTest, RequestTextNeverChangesTheStatement) {
  const std::string injection = R"({"name":"message","op":"eq","val":"x' OR '1'='1"})";
  // The quotes stay inside the value, so it matches no message, and the empty result reports
  // incomplete false.
  EXPECT_EQ(body("/v1/events?filter=" + encoded(injection)), "{\"events\":[],\"incomplete\":false}");
  // Each reply is ignored; only the table afterwards matters.
  for (const char* text :
       {R"({"name":"message","op":"contains","val":"%'; DELETE FROM Event; --"})",
        R"({"name":"kind","op":"in","val":["single') OR ('1'='1"]})",
        R"({"name":"context","op":"gte","val":"'Units/U1'"})",
        R"({"name":"priority","op":"lt","val":"Warn') OR 1=1 --"})"}) {
    get("/v1/events?filter=" + encoded(text));
  }
  // A direct count through the DAO shows all 15 events still stored after those requests.
  EXPECT_EQ(seeded.dao->count_events("SELECT COUNT(id) FROM Event"), 15u);
  // Double quotes inside a value match event 4's message exactly.
  EXPECT_EQ(filtered(R"({"name":"message","op":"eq","val":"Name changed to \"N3\"."})"), (Ids{4}));
}

TEST_F(EventServerTest, PathsMatchTheAddressesOfTheirItems) {
  const std::string any = R"({"name":"id","op":"gt","val":0})";
  // Below a path: its own events and those of identified domains below it.
  EXPECT_EQ(filtered(any, "/Units/U1"), (Ids{15, 14}));
  EXPECT_EQ(filtered(any, "/Units/U1/Functions/Temp"), (Ids{15, 14}));
  // Lid exists but owns no events.
  EXPECT_EQ(filtered(any, "/Units/U1/Functions/Lid"), (Ids{}));
  // Devices and Devices/D1/Name select the same 12 events, all of them at that Name.
  EXPECT_EQ(filtered(any, "/Devices").size(), 12u);
  EXPECT_EQ(filtered(any, "/Devices/D1/Name").size(), 12u);
  EXPECT_EQ(filtered(any).size(), 15u);
  // The path takes part only with a filter; one that names nothing is refused.
  EXPECT_EQ(ids_of(body("/v1/events/Units/U1/Functions/Lid?$top=100")).size(), 15u);
  // Units/U9 names no item, so a filtered request below it is refused.
  const HttpAnswer nowhere = get("/v1/events/Units/U9?filter=" + encoded(any));
  EXPECT_EQ(nowhere.status, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(nowhere.body, "Invalid path.");
  // A path that breaks the syntax is refused even without a filter.
  EXPECT_EQ(get("/v1/events/bad%20name").body, "Invalid path.");

  EXPECT_EQ(filtered(R"({"name":"context","op":"eq","val":"Devices/D1/Name"})").size(), 12u);
  // eq matches one context exactly: Devices/D1 itself has no events.
  EXPECT_EQ(filtered(R"({"name":"context","op":"eq","val":"Devices/D1"})"), (Ids{}));
  // gt Devices/D1 selects the contexts below it, the 12 at its Name.
  EXPECT_EQ(filtered(R"({"name":"context","op":"gt","val":"Devices/D1"})").size(), 12u);
  // An empty path with gte selects every event.
  EXPECT_EQ(filtered(R"({"name":"context","op":"gte","val":""})").size(), 15u);
  // lte selects the path and those above it: the Temp events 15 and 14 and event 1, whose context
  // is at or above Units.
  EXPECT_EQ(filtered(R"({"name":"context","op":"lte","val":"Units/U1/Functions/Temp/SP"})"), (Ids{15, 14, 1}));
  EXPECT_EQ(filtered(R"({"name":"context","op":"lt","val":"Units/U1/Functions/Temp"})"), (Ids{1}));
  EXPECT_EQ(filtered(R"({"name":"context","op":"lte","val":"Units"})"), (Ids{1}));
  // Event 14 is the one with Units/U1 as procedural context, as its listing showed.
  EXPECT_EQ(filtered(R"({"name":"proceduralContext","op":"eq","val":"Units/U1"})"), (Ids{14}));
  EXPECT_EQ(filtered(R"({"name":"context","op":"ne","val":"Devices/D1/Name"})"), (Ids{15, 14, 1}));
  // The "." in the list adds event 1 to the two Temp events.
  EXPECT_EQ(filtered(R"({"name":"context","op":"in","val":["Units/U1/Functions/Temp","."]})"), (Ids{15, 14, 1}));
  // An address text is compared as it stands.
  const Json as_written = {{"name", "context"}, {"op", "eq"}, {"val", seeded.address("Units/U1/Functions/Temp")}};
  // The full address names the same item as Units/U1/Functions/Temp and selects the same two
  // events; with gt, the address of Units/U1 selects what lies below it.
  EXPECT_EQ(filtered(as_written.dump()), (Ids{15, 14}));
  const Json below = {{"name", "context"}, {"op", "gt"}, {"val", seeded.address("Units/U1")}};
  EXPECT_EQ(filtered(below.dump()), (Ids{15, 14}));
  // An unknown path in a context filter gets the same text as an unknown URL path; a malformed
  // one, further down, names itself in the error.
  const HttpAnswer unknown = get("/v1/events?filter=" + encoded(R"({"name":"context","op":"eq","val":"Nope"})"));
  EXPECT_EQ(unknown.status, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(unknown.body, "Invalid path.");
}

TEST_F(EventServerTest, ErrorsAnswer400WithTheirTextOr500) {
  struct Case {
    std::string query;
    std::string status;
    std::string body;
  };
  const std::string f = "filter=";
  for (const Case& c : {
           // Each case checks the status line, the exact body and the content type; a siblingsFor
           // one above 4294967295 is rejected as not an integer, and an empty value or a trailing
           // & counts as invalid.
           Case{"$top=ten", "400 Bad Request", "Query parameter is not an integer: $top"},
           Case{"$skip=", "400 Bad Request", "Query parameter is not an integer: $skip"},
           Case{"siblingsFor=4294967296", "400 Bad Request", "Query parameter is not an integer: siblingsFor"},
           Case{"a&", "400 Bad Request", "Invalid query parameter"},
           Case{"$top=1&", "400 Bad Request", "Invalid query parameter"},
           Case{"a=b=c", "400 Bad Request", "Invalid query parameter"},
           Case{"a=%zz", "400 Bad Request", "Invalid query parameter"},
           Case{f + encoded(R"({"name":"kind","op":"like","val":"x"})"), "400 Bad Request",
                "Invalid filter operator: like"},
           Case{f + encoded(R"({"name":"message"})"), "400 Bad Request",
                "Filter does not consist of \"name\", \"op\" and \"val\":\n\n{\"name\":\"message\"}"},
           Case{f + "abc", "400 Bad Request", "Filter is not JSON formatted:\n\nabc"},
           Case{f + "%7B%7D", "400 Bad Request", "Filter does not consist of \"name\", \"op\" and \"val\":\n\n{}"},
           Case{f + "%5B1%5D", "400 Bad Request", "Filter is not JSON formatted:\n\n[1]"},
           Case{f + "%257B%257D", "400 Bad Request",
                "Request does neither contain a name of a simple filter type nor a name of a combined filter type"},
           Case{f + encoded(R"({"and":[1]})"), "400 Bad Request", "Composed filter is not an object."},
           Case{f + encoded(R"({"not":1})"), "400 Bad Request", "Filter statement is not an object."},
           Case{f + encoded(R"({"name":"nosuch","op":"eq","val":1})"), "400 Bad Request",
                "Invalid filter field: nosuch"},
           Case{f + encoded(R"({"name":"context","op":"ne","val":1})"), "400 Bad Request",
                "A number is inappropriate as filter for paths."},
           Case{f + encoded(R"({"name":"context","op":"eq","val":"a//b"})"), "400 Bad Request",
                "Invalid path: a//b"},
       }) {
    const HttpAnswer answer = get("/v1/events?" + c.query);
    EXPECT_EQ(answer.status, "HTTP/1.1 " + c.status) << c.query;
    EXPECT_EQ(answer.body, c.body) << c.query;
    // Error texts are plain sentences but still carry the JSON content type.
    EXPECT_EQ(header(answer, "Content-Type"), "application/json; charset=utf-8") << c.query;
  }
  // Refused by the database, or a JSON type error.
  for (const char* filter : {R"({"and":[]})", R"({"name":"kind","op":"not","val":"x"})",
                             R"({"name":"kind","op":"in","val":"single"})", R"({"name":1,"op":"eq","val":"x"})",
                             R"({"name":"kind","op":"eq","val":true})"}) {
    // Here the body text is left open; the test checks only that some text is sent.
    const HttpAnswer answer = get("/v1/events?filter=" + encoded(filter));
    EXPECT_EQ(answer.status, "HTTP/1.1 500 Internal Server Error") << filter;
    EXPECT_FALSE(answer.body.empty()) << filter;
  }
}

// The sample model has no event store, so /v1/events answers 404 with an empty JSON object.
TEST(EventServerWithoutStoreTest, AModelWithoutEventsAnswers404) {
  json::Server server("127.0.0.1", kx::information_model::testing::make_sample_model());
  const HttpAnswer answer = curl("http://127.0.0.1:" + std::to_string(server.start()) + "/v1/events");
  EXPECT_EQ(answer.status, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(answer.body, "{}");
  EXPECT_EQ(header(answer, "Content-Type"), "application/json; charset=utf-8");
}

} // namespace
