/*
 * Drives Browse requests through a LoopbackServer and checks the entries it lists, their order
 * under order numbers, the effect of filters and root aliases, the precedence among faults, and
 * which properties each entry carries. The entries helper reduces a reply to "Name ItemName
 * HasChildren" strings and checks the reply's shape along the way.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kx/information_model/structure/link.hpp"
#include "kx/information_model/structure/variable.hpp"
#include "soap_test_support.hpp"

namespace {

using namespace kx::information_model;
using namespace kx::information_model::opc::test;

// "Name ItemName HasChildren" of every entry; checks IsItem and that nothing but the entries and
// the result (first) are in the response.
std::vector<std::string> entries(const HttpAnswer& answer) {
  EXPECT_EQ(answer.status, "HTTP/1.1 200 OK") << answer.body;
  std::vector<std::string> found;
  const ReplyDocument reply(answer.body);
  const auto response = reply.all("BrowseResponse");
  // Anything other than exactly one BrowseResponse fails the test and yields an empty list.
  if (response.size() != 1) {
    ADD_FAILURE() << answer.body;
    return found;
  }
  const std::vector<std::string> children = ReplyDocument::children(*response[0]);
  EXPECT_EQ(children.front(), "BrowseResult");
  for (const auto* entry : reply.all("Elements")) {
    EXPECT_EQ(entry->getAttribute("IsItem"), "true");
    // Four attributes means Name, ItemName, IsItem and HasChildren, with nothing added.
    EXPECT_EQ(ReplyDocument::attributes(*entry).size(), 4u);
    found.push_back(entry->getAttribute("Name") + " " + entry->getAttribute("ItemName") + " " +
                    entry->getAttribute("HasChildren"));
  }
  EXPECT_EQ(children.size(), found.size() + 1);
  return found;
}

// Temp's children in name order; only AlarmMonitor has children of its own.
const std::vector<std::string> TEMP_CHILDREN{
    "AlarmMonitor /Units/U1/Functions/Temp/AlarmMonitor true", "Enabled /Units/U1/Functions/Temp/Enabled false",
    "ItemName /Units/U1/Functions/Temp/ItemName false",        "PV /Units/U1/Functions/Temp/PV false",
    "SP /Units/U1/Functions/Temp/SP false",                     "State /Units/U1/Functions/Temp/State false"};

TEST(BrowseTest, ListsEveryChildOnceInChildOrderWhateverTheLimitsAndFilters) {
  LoopbackServer server;
  const std::string temp = "<Browse " + DA + " ItemName=\"Units/U1/Functions/Temp\"";
  // MaxElementsReturned="1" still returns all six entries, and the item filter still keeps the
  // branch AlarmMonitor.
  EXPECT_EQ(entries(server.post(temp + "/>")), TEMP_CHILDREN);
  EXPECT_EQ(entries(server.post(temp + " BrowseFilter=\"item\" MaxElementsReturned=\"1\" ReturnErrorText=\"true\"/>")),
            TEMP_CHILDREN);
  // The branch filter keeps only AlarmMonitor and drops the five variables.
  EXPECT_EQ(entries(server.post(temp + " BrowseFilter=\"branch\"/>")),
            std::vector<std::string>{"AlarmMonitor /Units/U1/Functions/Temp/AlarmMonitor true"});
  // The same path written absolute names the same item; no continuation point is ever written.
  const HttpAnswer absolute = server.post("<Browse " + DA + " ItemName=\"/Units/U1/Functions/Temp\"/>");
  // The reply must not contain a ContinuationPoint, and without ReturnAllProperties no Properties
  // either.
  EXPECT_EQ(entries(absolute), TEMP_CHILDREN);
  EXPECT_EQ(absolute.body.find("ContinuationPoint"), std::string::npos);
  EXPECT_EQ(absolute.body.find("<Properties"), std::string::npos);

  // The root: without ItemName, empty, "/" and ".".
  const std::vector<std::string> root = entries(server.post("<Browse " + DA + "/>"));
  // Devices and Units are the first and last root entries.
  EXPECT_EQ(root.front(), "Devices /Devices true");
  EXPECT_EQ(root.back(), "Units /Units true");
  for (const char* name : {"", "/", "."}) {
    EXPECT_EQ(entries(server.post("<Browse " + DA + " ItemName=\"" + name + "\"/>")), root) << name;
  }

  // A variable lists itself, unless only branches are wanted.
  EXPECT_EQ(entries(server.post("<Browse " + DA + " ItemName=\"Units/U1/Functions/Temp/SP\"/>")),
            std::vector<std::string>{"SP /Units/U1/Functions/Temp/SP false"});
  // With the branch filter, browsing a variable returns nothing.
  EXPECT_TRUE(entries(server.post("<Browse " + DA + " ItemName=\"Units/U1/Functions/Temp/SP\" BrowseFilter=\"branch\"/>"))
                  .empty());

  // Order numbers first, then names; empty domains are listed with the branches.
  server.change([](Domain& tree) {
    // Order numbers 2, 1 and none, plus an unnumbered domain b, are expected as z (1), then a (2),
    // then b and m by name.
    const Variable variable(Value(1.0), "");
    tree.put_variable("Order/a", variable, 2);
    tree.put_variable("Order/z", variable, 1);
    tree.put_variable("Order/m", variable, std::nullopt);
    tree.put_domain("Order/b", Domain(pattern_type::ANY, "", std::nullopt), std::nullopt);
    tree.put_domain("Empty", Domain(pattern_type::ANY, "", std::nullopt), std::nullopt);
  });
  // An empty ClientRequestHandle is still echoed as an empty attribute on BrowseResult.
  EXPECT_EQ(entries(server.post("<Browse " + DA + " ItemName=\"Order\" ClientRequestHandle=\"\"/>")),
            (std::vector<std::string>{"z /Order/z false", "a /Order/a false", "b /Order/b false", "m /Order/m false"}));
  EXPECT_EQ(entries(server.post("<Browse " + DA + " ItemName=\"Order\" BrowseFilter=\"branch\"/>")),
            std::vector<std::string>{"b /Order/b false"});
  const HttpAnswer empty = server.post("<Browse " + DA + " ItemName=\"Empty\" ClientRequestHandle=\"\"/>");
  EXPECT_TRUE(entries(empty).empty());
  EXPECT_NE(empty.body.find("<BrowseResponse><BrowseResult ClientRequestHandle=\"\" RevisedLocaleID=\"en-US\""),
            std::string::npos)
      << empty.body;
}

TEST(BrowseTest, FaultsComeInTheOrderOfTheChecks) {
  LoopbackServer server;
  // Links/L points at Temp; browsing through it is expected to list Temp's children.
  server.change([](Domain& tree) { tree.put_link("Links/L", Link(Path("/Units/U1/Functions/Temp")), 1); });
  struct Case {
    std::string attributes;
    std::string fault;
  };
  const std::string invalid_name = "xmlda:E_INVALIDITEMNAME|The item name does not conform the server's syntax.";
  const std::string invalid_filter = "xmlda:E_INVALIDFILTER|The filter string is not valid.";
  const std::string unknown_path = "xmlda:E_UNKNOWNITEMPATH|The item path is no longer available in the server address space.";
  const std::string unknown_name = "xmlda:E_UNKNOWNITEMNAME|The item name is no longer available in the server address space.";
  // The cases fix the order of the checks: a bad name beats a bad filter, which beats ItemPath.
  // Filters match only exact lowercase words, so "ALL", "All" and " all" are refused. Any ItemPath
  // gives E_UNKNOWNITEMPATH even for an existing name, and browsing the Links domain itself gives
  // E_FAIL.
  for (const Case& c : {Case{"ItemName=\"a//b\"", invalid_name},
                        Case{"ItemName=\"a//b\" BrowseFilter=\"ALL\" ItemPath=\"x\"", invalid_name},
                        Case{"BrowseFilter=\"ALL\"", invalid_filter},
                        Case{"BrowseFilter=\"All\" ItemPath=\"x\"", invalid_filter},
                        Case{"BrowseFilter=\" all\"", invalid_filter},
                        Case{"ItemName=\"Units\" ItemPath=\"x\"", unknown_path},
                        Case{"ItemName=\"Nope\" ItemPath=\"x\"", unknown_path},
                        Case{"ItemName=\"Nope\"", unknown_name},
                        Case{"ItemName=\"Links\"", "xmlda:E_FAIL|Unspecified Error"}}) {
    // fault_of gives "code|text".
    EXPECT_EQ(fault_of(server.post("<Browse " + DA + " " + c.attributes + "/>")), c.fault) << c.attributes;
  }
  // A link on the way or at the end is followed.
  EXPECT_EQ(entries(server.post("<Browse " + DA + " ItemName=\"Links/L\"/>")), TEMP_CHILDREN);
  // Malformed booleans are no OPC errors.
  for (const char* attribute : {"ReturnAllProperties", "ReturnPropertyValues", "ReturnErrorText"}) {
    // These are answered with an HTTP 400 and a plain body instead of a SOAP fault.
    const HttpAnswer answer = server.post("<Browse " + DA + " " + attribute + "=\"maybe\"/>");
    EXPECT_EQ(answer.status, "HTTP/1.1 400 Bad Request") << attribute;
    EXPECT_EQ(answer.body, "Bad request") << attribute;
  }
}

TEST(BrowseTest, EntriesCarryTheSelectedPropertiesOfTheirKind) {
  LoopbackServer server;
  const HttpAnswer answer =
      server.post("<Browse " + DA + " ItemName=\"Units/U1/Functions/Temp\" ReturnAllProperties=\"true\"/>");
  const ReplyDocument reply(answer.body);
  const auto elements = reply.all("Elements");
  ASSERT_EQ(elements.size(), TEMP_CHILDREN.size()) << answer.body;
  // A domain without identity has two properties, a variable without range nine; no values were asked for.
  EXPECT_EQ(ReplyDocument::children(*elements[0]), std::vector<std::string>(2, "Properties"));
  // In name order, elements[0] is the domain AlarmMonitor and elements[3] is the variable PV.
  EXPECT_EQ(ReplyDocument::children(*elements[3]), std::vector<std::string>(9, "Properties"));
  for (const auto* property : reply.all("Properties")) {
    EXPECT_EQ(ReplyDocument::children(*property).size(), 0u);
  }
  // A selection by name applies to every entry.
  const HttpAnswer selected = server.post("<Browse " + DA + " ItemName=\"Units/U1\" ReturnPropertyValues=\"true\">"
                                          "<PropertyNames>tresmal:identity</PropertyNames></Browse>");
  // The Functions entry has no children: a named property the entry does not have yields no
  // Properties element.
  EXPECT_NE(selected.body.find("<Elements Name=\"Functions\" ItemName=\"/Units/U1/Functions\" IsItem=\"true\" "
                               "HasChildren=\"true\"/>"),
            std::string::npos)
      << selected.body;
  EXPECT_EQ(ReplyDocument(selected.body).all("Properties").size(), 0u);
}

}  // namespace
