/*
 * Posts GetProperties requests to a LoopbackServer and checks which items get a PropertyLists
 * entry, which properties each one lists and in what order, and how every property value is typed.
 * lists() turns each reply into a vector of strings per item: its ItemName, then one
 * "name=type:text" entry per property. Cases are compared as whole vectors, so both the order and
 * the number of entries count. server.change alters the model between requests to add links,
 * deltas and other optional settings.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "kx/information_model/structure/delta.hpp"
#include "kx/information_model/structure/link.hpp"
#include "kx/information_model/structure/range.hpp"
#include "kx/information_model/structure/variable.hpp"
#include "soap_test_support.hpp"

namespace {

using namespace kx::information_model;
using namespace kx::information_model::opc::test;

// Builds a GetProperties element in the DA namespace with the given attributes and child markup.
std::string get_properties(const std::string& attributes, const std::string& content) {
  return "<GetProperties " + DA + " " + attributes + ">" + content + "</GetProperties>";
}

// Per PropertyLists entry: its ItemName, then "name[=xsi:type:text]" per property.
std::vector<std::vector<std::string>> lists(const HttpAnswer& answer) {
  // A status other than 200 is reported, but parsing still goes on, so the caller sees what came
  // back.
  EXPECT_EQ(answer.status, "HTTP/1.1 200 OK") << answer.body;
  std::vector<std::vector<std::string>> found;
  const ReplyDocument reply(answer.body);
  // One entry per PropertyLists element, in reply order, so duplicate items show as duplicate
  // entries.
  for (const auto* list : reply.all("PropertyLists")) {
    std::vector<std::string> entry{list->getAttribute("ItemName")};
    for (const Poco::XML::Node* child = list->firstChild(); child != nullptr; child = child->nextSibling()) {
      // Every child is expected to be a Properties element; the next line checks its local name.
      const auto& property = static_cast<const Poco::XML::Element&>(*child);
      EXPECT_EQ(property.localName(), "Properties");
      // Each property carries exactly two attributes, Name and Description, and both hold the
      // property name.
      EXPECT_EQ(ReplyDocument::attributes(property),
                (std::vector<std::string>{"Name=" + property.getAttribute("Name"),
                                          "Description=" + property.getAttribute("Name")}));
      // A property without a Value stays a bare name; with one, it becomes "name=type:" plus
      // either its text, its quality field or its bracketed array items, for example
      // "value=xsd:double:30.000000".
      std::string text = property.getAttribute("Name");
      if (const Poco::XML::Element* value = property.getChildElement("Value")) {
        text += "=" + value->getAttribute("xsi:type") + ":";
        const auto items = ReplyDocument::children(*value);
        // Quality values keep their fields in attributes, so the quality field stands in for the
        // text.
        if (value->getAttribute("xsi:type") == "OPCQuality") {
          // A quality has its fields as attributes and no text.
          EXPECT_EQ(ReplyDocument::attributes(*value),
                    (std::vector<std::string>{"xsi:type=OPCQuality",
                                              "QualityField=" + value->getAttribute("QualityField"),
                                              "LimitField=none", "VendorField=0"}));
          EXPECT_TRUE(value->innerText().empty());
          text += value->getAttribute("QualityField");
        } else if (items.empty()) {
          // Text is taken only when the value has no child elements, so arrays contribute just
          // their bracketed items.
          text += value->innerText();
        }
        for (const Poco::XML::Node* item = value->firstChild(); item != nullptr; item = item->nextSibling()) {
          if (item->nodeType() == Poco::XML::Node::ELEMENT_NODE) {
            // Each array item is written as "[localName text]", for example "[double 0.100000]".
            text += "[" + item->localName() + " " + item->innerText() + "]";
          }
        }
      }
      entry.push_back(text);
    }
    found.push_back(entry);
  }
  // There must be exactly one response, whose children are GetPropertiesResult followed by one
  // PropertyLists per item.
  const auto response = reply.all("GetPropertiesResponse");
  if (response.size() == 1) {
    const std::vector<std::string> children = ReplyDocument::children(*response[0]);
    EXPECT_EQ(children.size(), found.size() + 1);
    EXPECT_EQ(children.front(), "GetPropertiesResult");
  } else {
    ADD_FAILURE() << answer.body;
  }
  return found;
}

// Asks for every property together with its value.
const std::string ALL_WITH_VALUES = "ReturnAllProperties=\"true\" ReturnPropertyValues=\"true\"";

TEST(GetPropertiesTest, AnswersTheListedItemsAndLeavesOutTheMissingOnes) {
  LoopbackServer server;
  ::testing::internal::CaptureStderr();
  // Three items: a known variable, an unknown path and an empty ItemName.
  const HttpAnswer answer = server.post(get_properties(
      ALL_WITH_VALUES, "<ItemIDs ItemName=\"Units/U1/Functions/Temp/PV\"/><ItemIDs ItemName=\"Nope\"/>"
                       "<ItemIDs ItemName=\"\"/>"));
  // The unknown item is only logged, once, and gets no entry in the reply.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error not found: Nope\n");
  auto found = lists(answer);
  // Two entries remain, so the empty ItemName is answered, as the root "/".
  ASSERT_EQ(found.size(), 2u) << answer.body;
  // The item name and nine properties; PV has no EU or IR ranges, unlike SP below.
  ASSERT_EQ(found[0].size(), 10u);
  // The timestamp has millisecond precision and a Z; it is then blanked so the rest can be
  // compared exactly.
  EXPECT_TRUE(std::regex_match(found[0][7], std::regex("timestamp=xsd:dateTime:\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:"
                                                       "\\d\\d\\.\\d{3}Z")))
      << found[0][7];
  found[0][7] = "timestamp";
  EXPECT_EQ(found[0], (std::vector<std::string>{"/Units/U1/Functions/Temp/PV", "accessRights=xsd:string:readable",
                                                "dataType=xsd:QName:xsd:double", "engineeringUnits=xsd:string:degC",
                                                "euType=xsd:string:analog", "euInfo", "quality=OPCQuality:good",
                                                "timestamp", "value=xsd:double:30.000000",
                                                "description=xsd:string:"}));
  // The root domain gets a description plus the two vendor properties under the tresmal prefix.
  ASSERT_EQ(found[1].size(), 4u);
  EXPECT_EQ(found[1][0], "/");
  EXPECT_EQ(found[1][1], "description=xsd:string:");
  EXPECT_EQ(found[1][2], "tresmal:patternType=xsd:string:common.System");
  // The identity is 36 characters of hex digits and dashes.
  EXPECT_TRUE(std::regex_match(found[1][3], std::regex("tresmal:identity=xsd:string:[0-9a-f-]{36}"))) << found[1][3];
  // PropertyLists never repeats the property name as its own Name attribute.
  for (const auto* list : ReplyDocument(answer.body).all("PropertyLists")) {
    EXPECT_FALSE(list->hasAttribute("Name"));
  }

  // Duplicates are kept, relative paths and links report the item's own path, ItemPath is not
  // read, ItemIDs of other namespaces do not count.
  server.change([](Domain& tree) { tree.put_link("Links/SP", Link(Path("/Units/U1/Functions/Temp/SP")), 1); });
  // Without ReturnAllProperties and without PropertyNames, entries come back with no properties at
  // all.
  const HttpAnswer several = server.post(get_properties(
      "ClientRequestHandle=\"g1\"", "<ItemIDs ItemName=\"Links/SP\" ItemPath=\"x\"/><ItemIDs ItemName=\"/Units\"/>"
                                    "<ItemIDs ItemName=\"/Units\"/><ItemIDs xmlns=\"\" ItemName=\"Types\"/>"));
  // The link reports the path of its target, the duplicate /Units is kept, and the ItemIDs in the
  // empty namespace is ignored.
  EXPECT_EQ(lists(several), (std::vector<std::vector<std::string>>{
                                {"/Units/U1/Functions/Temp/SP"}, {"/Units"}, {"/Units"}}));
  EXPECT_NE(several.body.find("<GetPropertiesResult ClientRequestHandle=\"g1\""), std::string::npos);
  // A request without items gives no PropertyLists.
  EXPECT_TRUE(lists(server.post(get_properties("", ""))).empty());

  // An ItemIDs without ItemName, or with an invalid path, fails the whole request.
  for (const char* items : {"<ItemIDs ItemName=\"Types\"/><ItemIDs/>", "<ItemIDs ItemName=\"Types//b\"/>"}) {
    // A missing ItemName or an empty path step rejects the whole request, not just the item.
    const HttpAnswer failed = server.post(get_properties("", items));
    EXPECT_EQ(failed.status, "HTTP/1.1 400 Bad Request") << items;
    EXPECT_EQ(failed.body, "Bad request") << items;
  }
}

TEST(GetPropertiesTest, PropertyNamesSelectExactlyTheNamedPropertiesInTableOrder) {
  LoopbackServer server;
  const std::string sp = "<ItemIDs ItemName=\"Units/U1/Functions/Temp/SP\"/>";
  struct Case {
    std::string attributes;
    std::string names;
    std::vector<std::string> expected;
  };
  // Cases: no names selects nothing; an unprefixed vendor name matches nothing; duplicate names
  // collapse into table order, while a name in the empty namespace or one with a leading space is
  // ignored; a name plus ReturnPropertyValues gives a value; ReturnAllProperties overrides any
  // names.
  for (const Case& c : std::vector<Case>{
           {"", "", {}},
           {"ReturnPropertyValues=\"true\"", "<PropertyNames>patternType</PropertyNames>", {}},
           {"", "<PropertyNames>value</PropertyNames><PropertyNames>accessRights</PropertyNames>"
                "<PropertyNames>value</PropertyNames><PropertyNames xmlns=\"\">euType</PropertyNames>"
                "<PropertyNames> quality</PropertyNames><PropertyNames>highEU</PropertyNames>",
            {"accessRights", "highEU", "value"}},
           {"ReturnPropertyValues=\"true\"", "<PropertyNames>accessRights</PropertyNames>",
            {"accessRights=xsd:string:readWritable"}},
           {"ReturnAllProperties=\"true\"", "<PropertyNames>value</PropertyNames>",
            {"accessRights", "dataType", "engineeringUnits", "euType", "euInfo", "quality", "lowEU", "lowIR", "highEU",
             "highIR", "timestamp", "value", "description"}}}) {
    auto found = lists(server.post(get_properties(c.attributes, sp + c.names)));
    ASSERT_EQ(found.size(), 1u) << c.names;
    // The item name is dropped so only properties are compared.
    found[0].erase(found[0].begin());
    EXPECT_EQ(found[0], c.expected) << c.attributes << c.names;
  }

  // Vendor names only with their own prefix, domains too.
  const std::string root = "<ItemIDs ItemName=\".\"/>";
  // "." resolves to the root "/", and only the tresmal prefix selects the vendor property; another
  // prefix does not.
  EXPECT_EQ(lists(server.post(get_properties("ReturnPropertyValues=\"true\"",
                                             root + "<PropertyNames>tresmal:patternType</PropertyNames>"
                                                    "<PropertyNames>x:patternType</PropertyNames>"))),
            (std::vector<std::vector<std::string>>{{"/", "tresmal:patternType=xsd:string:common.System"}}));
}

TEST(GetPropertiesTest, OptionalPropertiesAndTheirValueTypes) {
  LoopbackServer server;
  // Adds a three-part delta, fractional digits and a history kind to SP, a one-part int delta to
  // Types/i, a small-and-large long delta to Types/l with writing off, and a quality-array
  // variable Types/qa.
  server.change([](Domain& tree) {
    Variable& sp = tree.get_variable("Units/U1/Functions/Temp/SP");
    sp.set_delta(Delta<Value>(Value(0.1), Value(1.0), Value(10.0)));
    sp.set_fractional_digits(1);
    sp.set_history_kind(symbol_list::HISTORY_KIND::historySuggested);
    tree.get_variable("Types/i").set_delta(Delta<Value>(Value(std::int32_t{1})));
    Delta<Value> small_and_large(Value(std::int64_t{1}));
    small_and_large.large = Value(std::int64_t{5});
    tree.get_variable("Types/l").set_delta(small_and_large);
    tree.get_variable("Types/l").set_writable(false);
    tree.put_variable("Types/qa", Variable(Value(SymbolInfo(symbol_list::QUALITY::good), {}), ""), std::nullopt);
  });
  auto found = lists(server.post(get_properties(ALL_WITH_VALUES, "<ItemIDs ItemName=\"Units/U1/Functions/Temp/SP\"/>")));
  ASSERT_EQ(found.size(), 1u);
  // The item name plus sixteen properties: the thirteen standard ones, then three vendor ones.
  ASSERT_EQ(found[0].size(), 17u);
  // The timestamp at index 11 keeps only its name, since its value changes.
  found[0][11] = found[0][11].substr(0, found[0][11].find('='));
  EXPECT_EQ(found[0], (std::vector<std::string>{
                          "/Units/U1/Functions/Temp/SP", "accessRights=xsd:string:readWritable",
                          "dataType=xsd:QName:xsd:double", "engineeringUnits=xsd:string:degC",
                          "euType=xsd:string:analog", "euInfo", "quality=OPCQuality:good", "lowEU=xsd:double:0.000000",
                          "lowIR=xsd:double:0.000000", "highEU=xsd:double:100.000000", "highIR=xsd:double:100.000000",
                          "timestamp", "value=xsd:double:30.000000", "description=xsd:string:",
                          "tresmal:delta=ArrayOfDouble:[double 0.100000][double 1.000000][double 10.000000]",
                          "tresmal:fractionalDigits=xsd:int:1", "tresmal:historyKind=xsd:int:2"}));

  // Per type: access rights, data type, euType and euInfo; a one-item delta.
  const std::string names = "<PropertyNames>accessRights</PropertyNames><PropertyNames>dataType</PropertyNames>"
                            "<PropertyNames>euType</PropertyNames><PropertyNames>euInfo</PropertyNames>"
                            "<PropertyNames>tresmal:delta</PropertyNames>";
  std::string items;
  // Item order here fixes the order of the expected rows below.
  for (const char* name : {"b", "s", "l", "du", "dt", "p", "q", "ai", "aub", "ae", "qa", "i"}) {
    items += "<ItemIDs ItemName=\"Types/" + std::string(name) + "\"/>";
  }
  std::string quality_names;
  // The quality enumeration names appear as euInfo for the enumerated quality types, in this
  // order.
  for (const char* name : {"bad", "badConfigurationError", "badNotConnected", "badDeviceFailure", "badSensorFailure",
                           "badLastKnownValue", "badCommFailure", "badOutOfService", "badWaitingForInitialData",
                           "uncertain", "uncertainLastUsableValue", "uncertainSensorNotAccurate",
                           "uncertainEUExceeded", "uncertainSubNormal", "good", "goodLocalOverride"}) {
    quality_names += "[string " + std::string(name) + "]";
  }
  // With no eu_info, euInfo is expected as a bare name without a value.
  const auto row = [](const char* path, const char* access, const char* type, const char* eu_type,
                      const std::string& eu_info = "") {
    return std::vector<std::string>{path, std::string("accessRights=xsd:string:") + access,
                                    std::string("dataType=xsd:QName:") + type,
                                    std::string("euType=xsd:string:") + eu_type,
                                    eu_info.empty() ? "euInfo" : "euInfo=ArrayOfString:" + eu_info};
  };
  auto expected = std::vector<std::vector<std::string>>{
      row("/Types/b", "readable", "xsd:boolean", "analog"),
      row("/Types/s", "readable", "xsd:string", "noEnum"),
      row("/Types/l", "readable", "xsd:long", "analog"),
      row("/Types/du", "readable", "xsd:duration", "analog"),
      row("/Types/dt", "readable", "xsd:dateTime", "noEnum"),
      row("/Types/p", "readable", "xsd:string", "noEnum"),
      row("/Types/q", "readable", "xsd:int", "enumerated", quality_names),
      row("/Types/ai", "readable", "ArrayOfInt", "noEnum"),
      row("/Types/aub", "readable", "ArrayOfByte", "noEnum"),
      row("/Types/ae", "readable", "ArrayOfInt", "noEnum"),
      row("/Types/qa", "readable", "ArrayOfInt", "enumerated", quality_names),
      row("/Types/i", "readable", "xsd:int", "analog")};
  // Index 2 is /Types/l, whose small and large delta gives two longs; index 11 is /Types/i with
  // its one int; items without a delta leave tresmal:delta out.
  expected[2].push_back("tresmal:delta=ArrayOfLong:[long 1][long 5]");
  expected[11].push_back("tresmal:delta=ArrayOfInt:[int 1]");
  EXPECT_EQ(lists(server.post(get_properties("ReturnPropertyValues=\"true\"", items + names))), expected);
}

}  // namespace
