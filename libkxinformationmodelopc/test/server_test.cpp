/*
 * Tests the Server over real loopback connections, sending SOAP requests through the curl helper
 * and checking status lines, headers and bodies. The ServerTest fixture builds a server on the
 * sample model for each test and starts it, and post wraps an operation in an envelope for it. The
 * tests cover the exact form of a GetStatus reply, requests refused with 400 or a fault, the
 * encoding of each value type in Read, item names resolved the way the model resolves them, size
 * and nesting bounds, failing constructors, and TLS. TlsTest makes a self-signed certificate and
 * key with the openssl command in a temporary directory before each of its tests.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <Poco/Net/NetException.h>

#include "kx/information_model/exceptions.hpp"
#include "kx/information_model/opc/server.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/link.hpp"
#include "kx/information_model/structure/variable.hpp"
#include "kx/information_model/testing/sample_model.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "soap_test_support.hpp"

namespace {

using kx::information_model::opc::Server;
using kx::information_model::opc::test::curl;
using kx::information_model::opc::test::DA;
using kx::information_model::opc::test::envelope;
using kx::information_model::opc::test::has_header;
using kx::information_model::opc::test::header;
using kx::information_model::opc::test::HttpAnswer;
using kx::testsupport::ChildProcess;
using kx::testsupport::TempDir;

class ServerTest : public ::testing::Test {
protected:
  // start returns the port the server listens on, which url then names; the fixture's members are
  // initialised before the body runs, so server exists first.
  ServerTest() : server("127.0.0.1", kx::information_model::testing::make_sample_model()) {
    port = server.start();
    url = "http://127.0.0.1:" + std::to_string(port) + "/";
  }

  // Sends the content wrapped in a SOAP 1.1 envelope to the server's root path.
  HttpAnswer post(const std::string& content) { return curl(url, envelope(content)); }

  Server server;
  std::uint16_t port = 0;
  std::string url;
};

// Also pins the address, the port and a plain-HTTP server.
TEST_F(ServerTest, GetStatusAnswersTheFixedStatusAndTheResultAttributes) {
  EXPECT_EQ(server.get_port(), port);
  EXPECT_NE(port, 0);
  EXPECT_EQ(server.get_address(), "127.0.0.1");
  EXPECT_FALSE(server.is_tls_enabled());

  const HttpAnswer answer = post("<GetStatus " + DA + " ClientRequestHandle=\"r1\" LocaleID=\"de-DE\"/>");
  EXPECT_EQ(answer.status, "HTTP/1.1 200 OK");
  EXPECT_EQ(header(answer, "Content-Type"), "text/xml; charset=utf-8");
  // The body is sent whole with its length, not chunked, and with no Connection header.
  EXPECT_EQ(header(answer, "Content-Length"), std::to_string(answer.body.size()));
  EXPECT_FALSE(has_header(answer, "Connection"));
  EXPECT_FALSE(has_header(answer, "Transfer-Encoding"));

  const std::string start =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
      "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xmlns:tresmal=\"http://korvalune.example/xml/opcxmlda\" "
      "xmlns=\"http://opcfoundation.org/webservices/XMLDA/1.0/\"><soap:Body><GetStatusResponse>";
  // The declaration and namespace bindings must match byte for byte; only the times after them
  // vary.
  EXPECT_EQ(answer.body.substr(0, start.size()), start);
  const std::regex time("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z");
  // Times are matched by pattern, and the revised locale is en-US even though de-DE was asked for.
  const std::regex rest(
      "<GetStatusResult ClientRequestHandle=\"r1\" RevisedLocaleID=\"en-US\" "
      "RcvTime=\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\" "
      "ReplyTime=\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\" ServerState=\"running\"/>"
      "<Status StartTime=\"2003-05-26T20:16:45.0937500-07:00\" ProductVersion=\"0.0.0.1\">"
      "<VendorInfo>Korvalune OPC XML DA Server</VendorInfo><SupportedLocaleIDs>en-US</SupportedLocaleIDs>"
      "<SupportedInterfaceVersions>XML_DA_Version_1_0</SupportedInterfaceVersions></Status>"
      "</GetStatusResponse></soap:Body></soap:Envelope>");
  EXPECT_TRUE(std::regex_match(answer.body.substr(start.size()), rest)) << answer.body;

  // Without the attribute there is no handle; prefixes of the client's choice work the same.
  const HttpAnswer plain = curl(url,
                                "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Body>"
                                "<o:GetStatus xmlns:o=\"http://opcfoundation.org/webservices/XMLDA/1.0/\"/>"
                                "</e:Body></e:Envelope>");
  EXPECT_EQ(plain.status, "HTTP/1.1 200 OK");
  EXPECT_NE(plain.body.find("<GetStatusResult RevisedLocaleID=\"en-US\""), std::string::npos) << plain.body;
  // Handles with the OPC prefix are found as well.
  const HttpAnswer prefixed = post("<o:GetStatus xmlns:o=\"http://opcfoundation.org/webservices/XMLDA/1.0/\" "
                                   "o:ClientRequestHandle=\"q&amp;1\"/>");
  EXPECT_NE(prefixed.body.find("<GetStatusResult ClientRequestHandle=\"q&amp;1\""), std::string::npos)
      << prefixed.body;
}

// Each case must give 400 with the plain text "Bad request" and no Content-Type, however the
// request fails.
TEST_F(ServerTest, FailuresAnswerBadRequestOrAFault) {
  struct Case {
    const char* what;
    std::string body;
  };
  // A GET without a body, malformed XML, no operation, an operation of another namespace.
  for (const Case& c : {Case{"GET", ""}, Case{"not XML", "<a"},
                        Case{"no operation", envelope("<Foo " + DA + "/>")},
                        Case{"other namespace", envelope("<GetStatus xmlns=\"urn:other\"/>")},
                        Case{"bad option", envelope("<Read " + DA + "><Options ReturnItemTime=\"maybe\"/></Read>")},
                        Case{"empty path element", envelope("<Read " + DA + "><ItemList><Items ItemName=\"Units//U1\"/>"
                                                            "</ItemList></Read>")}}) {
    // A path and query other than the root are sent to show they do not change the answer.
    const HttpAnswer answer = curl(url + "any/path?x=1", c.body);
    EXPECT_EQ(answer.status, "HTTP/1.1 400 Bad Request") << c.what;
    EXPECT_EQ(answer.body, "Bad request") << c.what;
    EXPECT_FALSE(has_header(answer, "Content-Type")) << c.what;
  }

  // A SOAP 1.2 envelope is no SOAP 1.1 envelope: a chunked fault without detail.
  const HttpAnswer fault = curl(url,
                                "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"><soap:Body>"
                                "<GetStatus " + DA + "/></soap:Body></soap:Envelope>");
  EXPECT_EQ(fault.status, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(header(fault, "Transfer-Encoding"), "chunked");
  EXPECT_EQ(header(fault, "Content-Type"), "text/xml; charset=utf-8");
  EXPECT_NE(fault.body.find("<soap:Body><soap:Fault><faultcode>soap:Server</faultcode>"
                            "<faultstring>Server was unable to process request.</faultstring></soap:Fault>"
                            "</soap:Body></soap:Envelope>"),
            std::string::npos)
      << fault.body;
  EXPECT_EQ(fault.body.find("detail"), std::string::npos);

  // Read beside GetStatus, in either order: GetStatus.
  const HttpAnswer both = post("<Read " + DA + "/><GetStatus " + DA + "/>");
  EXPECT_NE(both.body.find("<GetStatusResponse>"), std::string::npos) << both.body;
  EXPECT_EQ(both.body.find("ReadResponse"), std::string::npos);
}

TEST_F(ServerTest, ReadAnswersEveryEncodableTypeInRequestOrder) {
  // Stderr is captured because an item that is not found is logged there.
  testing::internal::CaptureStderr();
  const HttpAnswer answer = post(
      "<Read " + DA + "><Options ReturnItemTime=\"true\" ClientRequestHandle=\"c7\"/><ItemList>"
      "<Items ItemName=\"Types/b\" ClientItemHandle=\"h1\"/><Items ItemName=\"Types/s\"/><Items ItemName=\"Types/d\"/>"
      "<Items ItemName=\"Types/f\"/><Items ItemName=\"Types/ub\"/><Items ItemName=\"Types/aub\"/>"
      "<Items ItemName=\"Types/dt\"/><Items ItemName=\"Types/du\"/><Items ItemName=\"Types/p\"/>"
      "<Items ItemName=\"Types/q\"/><Items ItemName=\"Types/ai\"/><Items ItemName=\"Types/ab\"/>"
      "<Items ItemName=\"Types/ae\"/><Items ItemName=\"Nope/x\"/><Items ItemName=\"/Units/U1\"/>"
      "<Items ItemName=\"/Types/by\" ClientItemHandle=\"\"/><Items ItemName=\"Types/l\"/><Items ItemName=\"Types/i\"/>"
      "</ItemList></Read>");
  const std::string error = testing::internal::GetCapturedStderr();
  // Only the unknown name is logged; "/Units/U1" exists as a domain and is answered as an item
  // without a value.
  EXPECT_EQ(error, "error not found: Nope/x\n");
  ASSERT_EQ(answer.status, "HTTP/1.1 200 OK");

  const std::string stamp = " Timestamp=\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\"";
  const auto item = [&](const std::string& name, const std::string& value) {
    return "<Items ItemName=\"" + name + "\"" + stamp + ">" + value + "</Items>";
  };
  // The expected reply lists items in request order with absolute names, leaves out the unknown
  // item, drops the empty ClientItemHandle, and writes doubles and floats with six decimals and
  // the bytes of an array as signed numbers.
  const std::string expected =
      ".*<soap:Body><ReadResponse><ReadResult ClientRequestHandle=\"c7\" RevisedLocaleID=\"en-US\" RcvTime=\"[^\"]+\" "
      "ReplyTime=\"[^\"]+\" ServerState=\"running\"/><RItemList>"
      "<Items ItemName=\"/Types/b\" ClientItemHandle=\"h1\"" + stamp +
      "><Value xsi:type=\"xsd:boolean\">1</Value></Items>" +
      item("/Types/s", "<Value xsi:type=\"xsd:string\">a&lt;b&amp;c</Value>") +
      item("/Types/d", "<Value xsi:type=\"xsd:double\">21\\.500000</Value>") +
      item("/Types/f", "<Value xsi:type=\"xsd:float\">0\\.100000</Value>") +
      item("/Types/ub", "<Value xsi:type=\"xsd:unsignedByte\">200</Value>") +
      item("/Types/aub", "<Value xsi:type=\"ArrayOfByte\"><byte>0</byte><byte>127</byte><byte>-128</byte>"
                         "<byte>-1</byte></Value>") +
      item("/Types/dt", "<Value xsi:type=\"xsd:dateTime\">2024-03-05T14:07:09\\.500Z</Value>") +
      item("/Types/du", "<Value xsi:type=\"xsd:duration\">PT1\\.500S</Value>") +
      item("/Types/p", "<Value xsi:type=\"xsd:string\">Units/U1</Value>") +
      item("/Types/q", "<Value xsi:type=\"xsd:int\">9</Value>") +
      item("/Types/ai", "<Value xsi:type=\"ArrayOfInt\"><int>1</int><int>-2</int></Value>") +
      item("/Types/ab", "<Value xsi:type=\"ArrayOfBoolean\"><boolean>1</boolean><boolean>0</boolean></Value>") +
      item("/Types/ae", "<Value xsi:type=\"ArrayOfInt\"/>") +
      "<Items ItemName=\"/Units/U1\"" + stamp + "/>" +
      item("/Types/by", "<Value xsi:type=\"xsd:byte\">-128</Value>") +
      item("/Types/l", "<Value xsi:type=\"xsd:long\">-5</Value>") +
      item("/Types/i", "<Value xsi:type=\"xsd:int\">42</Value>") +
      "</RItemList></ReadResponse></soap:Body></soap:Envelope>";
  EXPECT_TRUE(std::regex_match(answer.body, std::regex(expected))) << answer.body;

  // Without ReturnItemTime no timestamps; an item without a name is the root.
  const HttpAnswer plain = post("<Read " + DA + "><Options/><ItemList><Items ItemName=\"Types/i\"/><Items/>"
                                "</ItemList></Read>");
  EXPECT_NE(plain.body.find("ServerState=\"running\"/><RItemList><Items ItemName=\"/Types/i\">"
                            "<Value xsi:type=\"xsd:int\">42</Value></Items><Items ItemName=\"/\"/></RItemList>"
                            "</ReadResponse>"),
            std::string::npos)
      << plain.body;
}

// Item names through links, "." and "..", absolute and relative, found or not, in an order that
// changes the leading domains from item to item: each answers the path the model resolves it to.
TEST(ServerReadPathsTest, ItemNamesAnswerThePathsTheModelResolves) {
  using namespace kx::information_model;
  // A tree of its own with three links, so names can be resolved through links, "." and "..".
  Domain root(pattern_type::ANY, "", std::nullopt);
  root.put_variable("A/x", Variable(Value(1), ""), std::nullopt);
  root.put_variable("A/B/y", Variable(Value(2), ""), std::nullopt);
  root.put_variable("C/B/y", Variable(Value(3), ""), std::nullopt);
  root.put_link("L", Link(Path("/A")), 0);
  root.put_link("A/ly", Link(Path("/A/B/y")), 0);
  root.put_link("A/B/up", Link(Path("/C")), 0);
  const auto model = std::make_shared<InformationModel>(root, nullptr);
  Server server("127.0.0.1", model);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.start()) + "/";

  // The order matters: consecutive names start with different domains, so an answer relying on the
  // domain of the name before it would show up as a wrong value.
  const std::vector<std::string> names = {
      "A/x",   "A/B/y", "C/B/y",   "A/B/y",     "/A/x",      "L/x",   "L/B/y", "A/ly",   "A/B/up/B/y", "A/./x",
      "A/B/../x", "./A/x", "Q/x", "A/q", "A/x/z", "A/B/q", "A",     "/",     ".",      "A/B",        "C/B/y"};
  std::string items;
  for (const std::string& name : names) {
    items += "<Items ItemName=\"" + name + "\"/>";
  }
  ::testing::internal::CaptureStderr();
  const HttpAnswer answer =
      curl(url, envelope("<Read " + DA + "><Options/><ItemList>" + items + "</ItemList></Read>"));
  const std::string error = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(answer.status, "HTTP/1.1 200 OK");

  // The expected reply is built from the model's own get_item on each name, so the server must
  // resolve every name the same way.
  std::string expected_items;
  std::string expected_error;
  const Domain& tree = model->get_information_tree();
  for (const std::string& name : names) {
    const Item* item = nullptr;
    try {
      // Only PathNotFoundException marks a missing item; any other exception fails the test.
      item = &tree.get_item(Path(name), false);
    } catch (const PathNotFoundException&) {
      expected_error += "error not found: " + name + "\n";
      continue;
    }
    expected_items += "<Items ItemName=\"" + item->get_path().as_string() + "\"";
    if (item->get_item_type() == ITEM_TYPE::VARIABLE) {
      // Every variable in this tree holds a 32-bit integer, 1, 2 or 3.
      const int value = static_cast<const Variable*>(item)->get_value().get<std::int32_t>();
      expected_items += "><Value xsi:type=\"xsd:int\">" + std::to_string(value) + "</Value></Items>";
    } else {
      expected_items += "/>";
    }
  }
  EXPECT_EQ(error, expected_error);
  // Pins which four names are missing, so an empty expectation on both sides cannot pass
  // unnoticed.
  EXPECT_EQ(expected_error, "error not found: Q/x\nerror not found: A/q\nerror not found: A/x/z\n"
                            "error not found: A/B/q\n");
  EXPECT_NE(answer.body.find("<RItemList>" + expected_items + "</RItemList>"), std::string::npos) << answer.body;
  // "A/B/y" followed by "C/B/y" must give the values 2 and 3, so the second is not resolved under
  // the first one's domains.
  EXPECT_NE(expected_items.find("<Items ItemName=\"/A/B/y\"><Value xsi:type=\"xsd:int\">2</Value></Items>"
                                "<Items ItemName=\"/C/B/y\"><Value xsi:type=\"xsd:int\">3</Value></Items>"),
            std::string::npos);
}

TEST_F(ServerTest, BoundsAreRefusedAndTheServerKeepsServing) {
  // Nesting deeper than the limit, before a document is built.
  std::string deep;
  // 200000 levels, far over any bound, which must be refused with 400 without a document being
  // built.
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  for (int i = 0; i < 200000; ++i) deep += "</a>";
  HttpAnswer answer = curl(url, envelope(deep));
  EXPECT_EQ(answer.status, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(answer.body, "Bad request");

  // 62 levels inside the envelope and body are fine.
  std::string nested = "<GetStatus " + DA + ">";
  for (int i = 0; i < 61; ++i) nested += "<a>";
  for (int i = 0; i < 61; ++i) nested += "</a>";
  answer = post(nested + "</GetStatus>");
  EXPECT_EQ(answer.status, "HTTP/1.1 200 OK") << answer.body;
  // Adds an outer GetStatus and an a element around the accepted case, 64 levels inside the body,
  // two more than accepted, which must be refused.
  answer = post("<GetStatus " + DA + "><a>" + nested + "</GetStatus></a></GetStatus>");
  EXPECT_EQ(answer.status, "HTTP/1.1 400 Bad Request");

  // A body over 4 MiB, by its length and chunked without one; that connection closes.
  const std::string big = envelope("<GetStatus " + DA + "/>" + std::string(4 * 1024 * 1024, ' '));
  answer = curl(url, big);
  EXPECT_EQ(answer.status, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(answer.body, "Bad request");
  EXPECT_EQ(header(answer, "Connection"), "Close");
  answer = curl(url, big, {"-H", "Transfer-Encoding: chunked"});
  EXPECT_EQ(answer.status, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(header(answer, "Connection"), "Close");

  // An external entity is never read.
  answer = curl(url, "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>" +
                         envelope("<Read " + DA + "><ItemList><Items ItemName=\"&x;\"/></ItemList></Read>").substr(38));
  // The first three characters of the file must not appear anywhere in the reply.
  EXPECT_EQ(answer.body.find(kx::testsupport::read_file("/etc/hostname").substr(0, 3)), std::string::npos);

  // After all the refusals above, the same server still answers a normal request.
  answer = post("<GetStatus " + DA + "/>");
  EXPECT_EQ(answer.status, "HTTP/1.1 200 OK");
}

// first is never started, yet a second server on its port fails, so the constructor already binds
// the socket; a host name that cannot be resolved fails as well.
TEST(ServerLifecycleTest, ABusyPortFailsTheConstructorAndAnUnstartedServerEndsCleanly) {
  const auto model = kx::information_model::testing::make_sample_model();
  Server first("127.0.0.1", model);
  EXPECT_THROW(Server("127.0.0.1", first.get_port(), model), Poco::Exception);
  EXPECT_THROW(Server("no such host.invalid", model), Poco::Exception);
}

class TlsTest : public ::testing::Test {
protected:
  // A certificate valid for one day for localhost; if openssl fails, the tests still run and
  // report its output.
  TlsTest() {
    ChildProcess openssl({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.file("key.pem"),
                          "-out", dir.file("cert.pem"), "-days", "1", "-subj", "/CN=localhost"});
    EXPECT_EQ(openssl.wait(std::chrono::seconds(30)), 0) << openssl.output();
  }

  TempDir dir;
  std::shared_ptr<kx::information_model::InformationModel> model = kx::information_model::testing::make_sample_model();
};

TEST_F(TlsTest, OnlyTls12IsAnsweredAndTwoServersEndCleanly) {
  const std::string body = envelope("<GetStatus " + DA + "/>");
  {
    // The two constructors, one without a port and one with port 0, are used side by side.
    Server first("127.0.0.1", dir.file("cert.pem"), dir.file("key.pem"), model);
    Server second("127.0.0.1", 0, dir.file("cert.pem"), dir.file("key.pem"), model);
    EXPECT_TRUE(first.is_tls_enabled());
    const std::string https = "https://127.0.0.1:" + std::to_string(first.start()) + "/";
    const std::string second_https = "https://127.0.0.1:" + std::to_string(second.start()) + "/";

    // "-k" accepts the self-signed certificate, and the TLS 1.2 handshake is answered with 200.
    HttpAnswer answer = curl(https, body, {"-k", "--tlsv1.2", "--tls-max", "1.2"});
    EXPECT_EQ(answer.status, "HTTP/1.1 200 OK");
    EXPECT_NE(answer.body.find("<GetStatusResponse>"), std::string::npos);
    EXPECT_EQ(curl(second_https, body, {"-k", "--tlsv1.2", "--tls-max", "1.2"}).status, "HTTP/1.1 200 OK");

    // A client limited to TLS 1.1 fails the handshake, so curl exits with an error and no status
    // line.
    answer = curl(https, body, {"-k", "--tlsv1.1", "--tls-max", "1.1"});
    EXPECT_NE(answer.exit_code, 0);
    EXPECT_EQ(answer.status, "");
    // Plain HTTP to the TLS port is not answered with 200.
    answer = curl("http://127.0.0.1:" + std::to_string(first.get_port()) + "/", body);
    EXPECT_NE(answer.status, "HTTP/1.1 200 OK");
  }
  // After both released their TLS count, a new one still serves.
  Server third("127.0.0.1", dir.file("cert.pem"), dir.file("key.pem"), model);
  const std::string https = "https://127.0.0.1:" + std::to_string(third.start()) + "/";
  EXPECT_EQ(curl(https, body, {"-k", "--tls-max", "1.2"}).status, "HTTP/1.1 200 OK");
}

TEST_F(TlsTest, ACertificateWithoutKeyGivesAPlainServerAndAMissingFileFails) {
  // An empty key with a certificate, or an empty certificate with a key, gives a plain HTTP
  // server, not an error.
  Server plain("127.0.0.1", dir.file("cert.pem"), "", model);
  EXPECT_FALSE(plain.is_tls_enabled());
  const std::string http = "http://127.0.0.1:" + std::to_string(plain.start()) + "/";
  EXPECT_EQ(curl(http, envelope("<GetStatus " + DA + "/>")).status, "HTTP/1.1 200 OK");
  Server key_only("127.0.0.1", "", dir.file("key.pem"), model);
  EXPECT_FALSE(key_only.is_tls_enabled());

  // A certificate file that does not exist makes the constructor throw.
  EXPECT_ANY_THROW(Server("127.0.0.1", dir.file("missing.pem"), dir.file("key.pem"), model));
  // The failed constructor released its TLS count: a TLS server still starts and serves.
  Server tls("127.0.0.1", dir.file("cert.pem"), dir.file("key.pem"), model);
  const std::string https = "https://127.0.0.1:" + std::to_string(tls.start()) + "/";
  EXPECT_EQ(curl(https, envelope("<GetStatus " + DA + "/>"), {"-k", "--tls-max", "1.2"}).status, "HTTP/1.1 200 OK");
}

}  // namespace
