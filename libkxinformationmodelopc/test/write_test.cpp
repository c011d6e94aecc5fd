/*
 * Drives Write requests through a loopback SOAP server and checks both what lands in the
 * information tree and what the reply lists. write() and item() assemble the request XML, and
 * written() cuts the RItemList content out of a reply, so expectations compare only the items. The
 * cases cover value conversion and items that cannot be resolved or are skipped, refusal of the
 * whole request with 400 when any item is malformed, duration arrays in two encodings, and
 * on-change hooks and changed listeners running for client writes. Changes to the tree before a
 * request go through server.change.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kx/information_model/structure/variable.hpp"
#include "soap_test_support.hpp"

namespace {

using namespace kx::information_model;
using namespace kx::information_model::opc::test;

// DA is placed before the caller's attributes. An empty attributes string leaves
// ReturnValuesOnReply out, which one of the failure cases relies on.
std::string write(const std::string& attributes, const std::string& items) {
  return "<Write " + DA + " " + attributes + "><ItemList>" + items + "</ItemList></Write>";
}

// extra is inserted right after the ItemName attribute; client item handles are added this way.
std::string item(const std::string& name, const std::string& type, const std::string& text,
                 const std::string& extra = "") {
  return "<Items ItemName=\"" + name + "\"" + extra + "><Value xsi:type=\"" + type + "\">" + text + "</Value></Items>";
}

// The RItemList content of a Write reply.
std::string written(const HttpAnswer& answer) {
  // This check is non-fatal, so after a wrong status the body still comes back and the comparison
  // prints it.
  EXPECT_EQ(answer.status, "HTTP/1.1 200 OK") << answer.body;
  std::smatch match;
  // For a reply ending <RItemList><Items .../></RItemList></WriteResponse>, the captured group is
  // <Items .../>. The pattern is greedy, so all the items come back as one string.
  if (std::regex_search(answer.body, match,
                        std::regex("<WriteResponse><WriteResult [^>]*/><RItemList>(.*)</RItemList></WriteResponse>"))) {
    return match[1];
  }
  // An empty list gives "", and any other body is returned whole, so a mismatch prints the
  // unexpected reply.
  return std::regex_search(answer.body, std::regex("<WriteResponse><WriteResult [^>]*/><RItemList/></WriteResponse>"))
             ? ""
             : answer.body;
}

const std::string TEMP = "Units/U1/Functions/Temp/";

TEST(WriteTest, StoresConvertedValuesIntoWritableVariablesAndAnswersWhatWasStored) {
  LoopbackServer server;
  // Taken before the write so the process value's modification time can be compared afterwards.
  const Variable& pv = server.model->get_information_tree().get_variable(TEMP + "PV");
  const auto pv_modified = pv.get_modified_timestamp();
  ::testing::internal::CaptureStderr();
  // The items mix successes with a missing path, a domain instead of a variable, an item without
  // ItemName, the process value, a leading slash, padding around a number and an empty client
  // handle.
  const HttpAnswer answer = server.post(write(
      "ReturnValuesOnReply=\"true\"",
      item(TEMP + "SP", "xsd:int", "37", " ClientItemHandle=\"w1\"") + item(TEMP + "PV", "xsd:double", "99") +
          item("Devices/D1/Name", "xsd:string", "Box C") + item("Nope/x", "xsd:int", "1") +
          item("Units/U1/Functions/Mix/Mode", "xsd:string", "Modes/Cool") +
          item("Units/U1", "xsd:int", "1") + "<Items><Value xsi:type=\"xsd:int\">1</Value></Items>" +
          item("/Units/U1/Functions/Lid/State", "xsd:int", " 0 ") + item(TEMP + "Enabled", "xsd:boolean", "false",
                                                                         " ClientItemHandle=\"\"")));
  // The failed lookups are logged, yet written() still sees 200, so they do not make the request
  // fail.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "error not foundPath not found: Nope\nerror variable not found\nerror variable not found\n");
  // Only stored items are answered, in request order, each name with a leading slash. A non-empty
  // client handle is echoed but the empty one is not, the padded " 0 " comes back as 0, and false
  // comes back as 0.
  EXPECT_EQ(written(answer),
            "<Items ItemName=\"/Units/U1/Functions/Temp/SP\" ClientItemHandle=\"w1\">"
            "<Value xsi:type=\"xsd:double\">37.000000</Value></Items>"
            "<Items ItemName=\"/Devices/D1/Name\"><Value xsi:type=\"xsd:string\">Box C</Value></Items>"
            "<Items ItemName=\"/Units/U1/Functions/Mix/Mode\"><Value xsi:type=\"xsd:string\">Modes/Cool</Value></Items>"
            "<Items ItemName=\"/Units/U1/Functions/Lid/State\"><Value xsi:type=\"xsd:int\">0</Value></Items>"
            "<Items ItemName=\"/Units/U1/Functions/Temp/Enabled\"><Value xsi:type=\"xsd:boolean\">0</Value></Items>");
  const Domain& tree = server.model->get_information_tree();
  // The int 37 was converted to the set-point's double type.
  EXPECT_EQ(tree.get_variable(TEMP + "SP").get_value(), Value(37.0));
  // The mode text is stored as a Path, and the lid state's 0 as the Opened symbol.
  EXPECT_EQ(tree.get_variable("Units/U1/Functions/Mix/Mode").get_value(), Value(Path("Modes/Cool")));
  EXPECT_EQ(tree.get_variable("Units/U1/Functions/Lid/State").get_value(),
            Value(SymbolInfo(symbol_list::LID_STATE::Opened)));
  // Neither the value nor the modification time of the process value moved, so that item was
  // skipped outright.
  EXPECT_EQ(pv.get_value(), Value(30.0));
  EXPECT_EQ(pv.get_modified_timestamp(), pv_modified);

  // Times on request; without values on reply no Value; an unsigned-byte array takes signed bytes.
  server.change([](Domain& root) { root.get_variable("Types/aub").set_writable(true); });
  // ReturnItemTime asks for a timestamp on each item, and ClientRequestHandle is echoed on the
  // WriteResult.
  const HttpAnswer bytes = server.post(
      "<Write " + DA + " ReturnValuesOnReply=\"false\"><Options ReturnItemTime=\"true\" ClientRequestHandle=\"c\"/>"
      "<ItemList>" + item("Types/aub", "ArrayOfByte", "<byte>-1</byte><byte>5</byte><int>7</int>") +
      "</ItemList></Write>");
  // With ReturnValuesOnReply false, the item is self-closing and carries just its name and a UTC
  // time with milliseconds.
  EXPECT_TRUE(std::regex_match(written(bytes), std::regex("<Items ItemName=\"/Types/aub\" Timestamp=\"\\d{4}-\\d\\d-"
                                                          "\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\"/>")))
      << bytes.body;
  EXPECT_NE(bytes.body.find("<WriteResult ClientRequestHandle=\"c\""), std::string::npos);
  // The -1 is stored as 255 and the 5 as 5; the <int> element does not enter the array.
  EXPECT_EQ(tree.get_variable("Types/aub").get_value(), Value(std::vector<std::uint8_t>{255, 5}));
}

TEST(WriteTest, ARequestThatFailsOnAnyItemStoresNothing) {
  LoopbackServer server;
  // Both targets are made writable, so the refusals below come from the item contents and not from
  // write protection.
  server.change([](Domain& root) {
    for (const char* name : {"Types/i", "Types/aub"}) {
      root.get_variable(name).set_writable(true);
    }
  });
  // Every request starts with this valid name write, so a name still reading Box A afterwards
  // shows that the refused request stored nothing.
  const std::string name = item("Devices/D1/Name", "xsd:string", "Box C");
  struct Case {
    const char* what;
    std::string request;
  };
  // Refused cases include an absent or non-boolean ReturnValuesOnReply, ArrayOfUnsignedByte where
  // ArrayOfByte is accepted, symbol numbers 9 and -1, and 3000000000, above the int32 maximum of
  // 2147483647. They also include a decimal comma, a double for an int, the xs prefix instead of
  // xsd, and paths with an empty segment. An unknown item name is absent from this list; the first
  // test shows it is only logged.
  for (const Case& c : std::vector<Case>{
           {"no ReturnValuesOnReply", write("", name)},
           {"bad ReturnValuesOnReply", write("ReturnValuesOnReply=\"maybe\"", name)},
           {"item without value", write("ReturnValuesOnReply=\"true\"", name + "<Items ItemName=\"Types/i\"/>")},
           {"unsigned byte array type", write("ReturnValuesOnReply=\"true\"",
                                              name + item("Types/aub", "ArrayOfUnsignedByte", "<unsignedByte>1</unsignedByte>"))},
           {"symbol past the list", write("ReturnValuesOnReply=\"true\"", name + item("Units/U1/UnitState", "xsd:int", "9"))},
           {"negative symbol", write("ReturnValuesOnReply=\"true\"", name + item("Units/U1/UnitState", "xsd:int", "-1"))},
           {"no number", write("ReturnValuesOnReply=\"true\"", name + item("Types/i", "xsd:int", "abc"))},
           {"decimal comma", write("ReturnValuesOnReply=\"true\"", name + item(TEMP + "SP", "xsd:double", "1,5"))},
           {"beyond int", write("ReturnValuesOnReply=\"true\"", name + item("Types/i", "xsd:int", "3000000000"))},
           {"no conversion", write("ReturnValuesOnReply=\"true\"", name + item("Types/i", "xsd:double", "1.5"))},
           {"scalar into array", write("ReturnValuesOnReply=\"true\"", name + item("Types/aub", "xsd:byte", "1"))},
           {"string into symbol", write("ReturnValuesOnReply=\"true\"", name + item("Units/U1/UnitState", "xsd:string", "Idle"))},
           {"invalid path text", write("ReturnValuesOnReply=\"true\"",
                                       name + item("Units/U1/Functions/Mix/Mode", "xsd:string", "Modes//Cool"))},
           {"other schema prefix", write("ReturnValuesOnReply=\"true\"", name + item("Types/i", "xs:int", "1"))},
           {"no xsi:type", write("ReturnValuesOnReply=\"true\"", name + "<Items ItemName=\"Types/i\"><Value>1</Value></Items>")},
           {"invalid item name", write("ReturnValuesOnReply=\"true\"", name + item("Types//i", "xsd:int", "1"))},
       }) {
    const HttpAnswer answer = server.post(c.request);
    // Every refusal answers with the same fixed 400 status and body.
    EXPECT_EQ(answer.status, "HTTP/1.1 400 Bad Request") << c.what;
    EXPECT_EQ(answer.body, "Bad request") << c.what;
    EXPECT_EQ(server.model->get_information_tree().get_variable("Devices/D1/Name").get_value(), Value("Box A"))
        << c.what;
  }
  // The int target keeps its 42 through every case.
  EXPECT_EQ(server.model->get_information_tree().get_variable("Types/i").get_value(), Value(std::int32_t{42}));
}

// A duration array is read as ArrayOfAnyType of xsd:duration items: what a read answers can be
// written back, and so can the older ArrayOfDuration form; other item types are refused.
TEST(WriteTest, DurationArraysAreTakenInTheStandardAndTheOlderForm) {
  LoopbackServer server;
  // Adds a writable duration array with one element as the target for both encodings.
  server.change([](Domain& root) {
    Variable durations(Value(std::vector<Duration>{Duration(1)}), "");
    durations.set_writable(true);
    root.put_variable(Path("Types/adu"), durations, std::nullopt);
  });
  const Variable& stored = server.model->get_information_tree().get_variable("Types/adu");
  const std::string standard =
      "<anyType xsi:type=\"xsd:duration\">PT1.500S</anyType><anyType xsi:type=\"xsd:duration\">-PT2S</anyType>";
  // PT1.500S and -PT2S arrive in the standard form, and the reply repeats the same text, so what
  // is answered can be written back.
  EXPECT_EQ(written(server.post(write("ReturnValuesOnReply=\"true\"", item("Types/adu", "ArrayOfAnyType", standard)))),
            "<Items ItemName=\"/Types/adu\"><Value xsi:type=\"ArrayOfAnyType\">" + standard + "</Value></Items>");
  // The 1.5 s becomes Duration(1500) and the -2 s becomes Duration(-2000).
  EXPECT_EQ(stored.get_value(), Value(std::vector<Duration>{Duration(1500), Duration(-2000)}));

  struct Case {
    const char* what;
    std::string type;
    std::string items;
    std::vector<Duration> stored;  // empty with refused: the value before
    bool refused;
  };
  // An ArrayOfAnyType without items is accepted and stores an empty array. Any item that is not a
  // typed duration text refuses the whole write.
  const std::vector<Case> cases = {
      {"older form", "ArrayOfDuration", "<duration>PT3S</duration>", {Duration(3000)}, false},
      {"no item", "ArrayOfAnyType", "", {}, false},
      {"item of another type", "ArrayOfAnyType", "<anyType xsi:type=\"xsd:int\">3</anyType>", {}, true},
      {"item without type", "ArrayOfAnyType", "<anyType>PT3S</anyType>", {}, true},
      {"duration beside another type", "ArrayOfAnyType",
       "<anyType xsi:type=\"xsd:duration\">PT3S</anyType><anyType xsi:type=\"xsd:string\">x</anyType>", {}, true},
      {"no duration text", "ArrayOfAnyType", "<anyType xsi:type=\"xsd:duration\">3</anyType>", {}, true},
  };
  for (const Case& c : cases) {
    // Resetting the array to {Duration(7)} before each case lets a refused write be told apart
    // from a stored one.
    server.change([](Domain& root) { root.get_variable("Types/adu") = Value(std::vector<Duration>{Duration(7)}); });
    // Success is judged from the status and the stored value, not from reply items.
    const HttpAnswer answer = server.post(write("ReturnValuesOnReply=\"false\"", item("Types/adu", c.type, c.items)));
    // Refused cases keep the value set just before. Accepted ones hold the expected array, which
    // is empty for the case without items.
    if (c.refused) {
      EXPECT_EQ(answer.body, "Bad request") << c.what;
      EXPECT_EQ(stored.get_value(), Value(std::vector<Duration>{Duration(7)})) << c.what;
    } else {
      EXPECT_EQ(answer.status, "HTTP/1.1 200 OK") << c.what << answer.body;
      EXPECT_EQ(stored.get_value(), Value(c.stored)) << c.what;
    }
  }
}

TEST(WriteTest, HooksAndListenersSeeClientWrites) {
  LoopbackServer server;
  std::vector<std::string> heard;
  server.change([&heard](Domain& root) {
    Variable& sp = root.get_variable(TEMP + "SP");
    // The hook receives the incoming value by reference and caps anything above 100 at 100 before
    // it is stored.
    sp.set_on_change([](Variable&, Value& value) {
      if (value > Value(100.0)) {
        value = Value(100.0);
      }
    });
    // Records each change as previous>current, starting from the set-point's initial 30.
    sp.insert_on_changed("test", [&heard](const Variable& variable, const Value& previous) {
      std::ostringstream text;
      text << previous << ">" << variable.get_value();
      heard.push_back(text.str());
    });
    // This listener always throws, which shows how a write behaves when storing fails part-way
    // through.
    root.get_variable(TEMP + "Enabled").insert_on_changed("test", [](const Variable&, const Value&) {
      throw std::runtime_error("listener failed");
    });
  });
  // The hook's value is stored and answered.
  EXPECT_EQ(written(server.post(write("ReturnValuesOnReply=\"true\"", item(TEMP + "SP", "xsd:double", "150")))),
            "<Items ItemName=\"/Units/U1/Functions/Temp/SP\"><Value xsi:type=\"xsd:double\">100.000000</Value></Items>");
  // The same value again: listeners run, the timestamp moves, the modification time does not.
  const Variable& sp = server.model->get_information_tree().get_variable(TEMP + "SP");
  // Both times are taken before the same value is written again.
  const auto modified = sp.get_modified_timestamp();
  const auto stamp = sp.get_timestamp();
  written(server.post(write("ReturnValuesOnReply=\"false\"", item(TEMP + "SP", "xsd:double", "100"))));
  // The value is unchanged, so the modification time stays, while the timestamp advances and the
  // listener still records 100>100.
  EXPECT_EQ(sp.get_modified_timestamp(), modified);
  EXPECT_GT(sp.get_timestamp(), stamp);
  EXPECT_EQ(heard, (std::vector<std::string>{"30>100", "100>100"}));

  // A listener that fails while storing: the items before it stay stored, the client gets 400.
  const HttpAnswer failed = server.post(write("ReturnValuesOnReply=\"true\"",
                                              item(TEMP + "SP", "xsd:double", "50") +
                                                  item(TEMP + "Enabled", "xsd:boolean", "false") +
                                                  item("Devices/D1/Name", "xsd:string", "Box C")));
  // The exception from the listener turns the whole reply into the fixed 400.
  EXPECT_EQ(failed.body, "Bad request");
  // This failure happens while storing, not while checking the request. The set-point's 50 written
  // before the failing item stays, and the name after it is not written.
  EXPECT_EQ(sp.get_value(), Value(50.0));
  EXPECT_EQ(server.model->get_information_tree().get_variable("Devices/D1/Name").get_value(), Value("Box A"));
}

}  // namespace
