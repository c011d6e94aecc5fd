/*
 * Exercises the /v1/items route of json::Server end to end with curl and raw sockets. It checks
 * reply layout, value and metadata objects, depth handling, routing and error replies, replacement
 * of invalid UTF-8, and the URI length limit. A lifecycle test covers port binding, HTTPS with a
 * certificate made by openssl, refusal of older TLS and construction failures. A last test keeps a
 * client from reading a whole-tree reply and checks that writers to the tree still get its lock
 * and that other clients are served.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <nlohmann/json.hpp>

#include "kx/information_model/json/server.hpp"
#include "kx/information_model/structure/variable.hpp"
#include "kx/information_model/testing/sample_model.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"
#include "support/http.hpp"

namespace {

using namespace kx::information_model;
using json::Server;
using json::test::curl;
using json::test::header;
using json::test::HttpAnswer;
using Json = nlohmann::json;

// Content type sent with every reply from the items route, errors included.
const std::string JSON_TYPE = "application/json; charset=utf-8";

class ItemServerTest : public ::testing::Test {
protected:
  // model is declared before server, so it exists when the server takes it; start returns the
  // bound port for the base URL.
  ItemServerTest() : model(kx::information_model::testing::make_sample_model()), server("127.0.0.1", model) {
    url = "http://127.0.0.1:" + std::to_string(server.start());
  }

  // options are extra curl arguments, such as a method, a body or TLS switches.
  HttpAnswer get(const std::string& target, std::vector<std::string> options = {}) {
    return curl(url + target, std::move(options));
  }

  std::shared_ptr<InformationModel> model;
  Server server;
  std::string url;
};

TEST_F(ItemServerTest, TheRootAloneIsTabIndentedWithSortedKeys) {
  // maxDepth=0 returns the root alone, tab-indented, with keys in alphabetical order and no
  // children key.
  const HttpAnswer answer = get("/v1/items?maxDepth=0");
  EXPECT_EQ(answer.status, "HTTP/1.1 200 OK");
  EXPECT_EQ(header(answer, "Content-Type"), JSON_TYPE);
  EXPECT_EQ(header(answer, "Transfer-Encoding"), "chunked");
  const Domain& root = model->get_information_tree();
  EXPECT_EQ(answer.body, "{\n\t\"absolutePath\": \"" + root.get_absolute_path().as_string() +
                             "\",\n\t\"description\": \"\",\n\t\"identity\": \"" + root.get_identity()->as_string() +
                             "\",\n\t\"patternType\": \"common.System\",\n\t\"type\": \"domain\"\n}");
  // The absolute path starts with the scheme prefix shown.
  EXPECT_EQ(root.get_absolute_path().as_string().rfind("solvanta:///", 0), 0u);
  // Any method, any body: the same reply.
  EXPECT_EQ(get("/v1/items?maxDepth=0", {"-X", "DELETE", "--data", "junk"}).body, answer.body);
  EXPECT_EQ(get("/v1/items?maxDepth=0", {"-X", "POST", "--data", "{}"}).body, answer.body);
}

TEST_F(ItemServerTest, AVariableCarriesItsValueObjectAndMetadata) {
  const HttpAnswer answer = get("/v1/items/Units/U1/Functions/Temp/SP");
  EXPECT_EQ(answer.status, "HTTP/1.1 200 OK");
  const Variable& sp = model->get_information_tree().get_variable("Units/U1/Functions/Temp/SP");
  const Json expected = {{"absolutePath", sp.get_absolute_path().as_string()},
                         {"description", sp.get_description()},
                         {"metadata", {{"eu", "degC"}, {"range", {{"max", 100.0}, {"min", 0.0}}}, {"writable", true}}},
                         {"type", "variable"},
                         {"value",
                          {{"limit", "none"},
                           {"quality", "good"},
                           {"timestamp", to_iso8601_string(sp.get_timestamp())},
                           {"value", 30.0}}},
                         {"valueType", "double"}};
  // dump(1, '\t') reproduces the reply byte for byte, so the server indents with one tab per
  // level.
  EXPECT_EQ(answer.body, expected.dump(1, '\t'));
  // A whole double keeps its .0 on the wire.
  EXPECT_NE(answer.body.find("\n\t\t\"value\": 30.0\n"), std::string::npos) << answer.body;
  // Timestamps carry milliseconds and a Z suffix.
  EXPECT_TRUE(std::regex_search(answer.body, std::regex("\"timestamp\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\"")));

  EXPECT_NE(get("/v1/items/Types/ai").body.find("\"valueType\": \"seq/int\""), std::string::npos);
  const Json quality = Json::parse(get("/v1/items/Types/q").body);
  EXPECT_EQ(quality.at("valueType"), "symbollist/common.Quality");
  EXPECT_EQ(quality.at("value").at("value"), "uncertain");
}

TEST_F(ItemServerTest, DepthDefaultsToGrandchildrenAndMinusOneIsTheWholeTree) {
  // With no maxDepth the tree stops at grandchildren.
  const Json two = Json::parse(get("/v1/items").body);
  // With maxDepth repeated the whole tree comes back, so -1, the first value, is the one used; a
  // repeated filter on the events route works the other way.
  const Json all = Json::parse(get("/v1/items?maxDepth=-1&maxDepth=0").body);
  std::size_t deepest_two = 0;
  std::size_t deepest_all = 0;
  std::function<void(const Json&, std::size_t, std::size_t&)> walk = [&](const Json& item, std::size_t level,
                                                                         std::size_t& deepest) {
    deepest = std::max(deepest, level);
    for (const Json& child : item.value("children", Json::array())) {
      walk(child, level + 1, deepest);
    }
  };
  walk(two, 0, deepest_two);
  walk(all, 0, deepest_all);
  EXPECT_EQ(deepest_two, 2u);
  EXPECT_GT(deepest_all, 5u);  // Units/U1/Functions/Lid/Alarms/Open/State
  // Children in child order; "Units" is below the root at the given path.
  const Json unit = Json::parse(get("/v1/items/Units/U1?maxDepth=1").body);
  EXPECT_EQ(unit.at("patternType"), "common.Unit");
  EXPECT_FALSE(unit.at("children").empty());
}

TEST_F(ItemServerTest, RoutingAndErrorsAnswerTheirStatusTypeAndBody) {
  struct Case {
    std::string target;
    std::string status;
    std::string type;
    std::string body;
  };
  const std::string not_found = "The requested resource could not be found";
  const std::string too_long = "URI length exceeds the configured limit of 2048 characters";
  // "/v1/items?x=" is 12 characters, so the target is exactly 2048 long: it is served, while one
  // more character gives 414.
  const std::string long_target = "/v1/items?x=" + std::string(2048 - 12, 'a');
  ASSERT_EQ(long_target.size(), 2048u);
  // Unknown items answer 404 with {} as JSON, bad depths (including overflowing ones) and bad path
  // syntax answer 400 with text, targets outside /v1/items answer in plain text, and a bad escape
  // gives an empty plain 400; every reply is chunked.
  for (const Case& c : {Case{"/v1/items/Nope", "HTTP/1.1 404 Not Found", JSON_TYPE, "{}"},
                        Case{"/v1/items/Units/U9/x", "HTTP/1.1 404 Not Found", JSON_TYPE, "{}"},
                        Case{"/v1/items?maxDepth=abc", "HTTP/1.1 400 Bad Request", JSON_TYPE, "Invalid max depth."},
                        Case{"/v1/items?maxDepth=99999999999999999999999", "HTTP/1.1 400 Bad Request", JSON_TYPE,
                             "Invalid max depth."},
                        Case{"/v1/items/bad%20name", "HTTP/1.1 400 Bad Request", JSON_TYPE, "Invalid path."},
                        Case{"/v1/items/Units/a..b", "HTTP/1.1 400 Bad Request", JSON_TYPE, "Invalid path."},
                        Case{"/", "HTTP/1.1 404 Not Found", "text/plain", not_found},
                        Case{"/v1", "HTTP/1.1 404 Not Found", "text/plain", not_found},
                        Case{"/v1/", "HTTP/1.1 404 Not Found", "text/plain", not_found},
                        Case{"/V1/items", "HTTP/1.1 404 Not Found", "text/plain", ""},
                        Case{"/v2/items", "HTTP/1.1 404 Not Found", "text/plain", ""},
                        Case{"/v1/history", "HTTP/1.1 404 Not Found", "text/plain", ""},
                        Case{"/v1/items/%zz", "HTTP/1.1 400 Bad Request", "text/plain", ""},
                        Case{long_target + "a", "HTTP/1.1 414 Request-URI Too Large", "text/plain", too_long}}) {
    const HttpAnswer answer = get(c.target);
    EXPECT_EQ(answer.status, c.status) << c.target;
    EXPECT_EQ(header(answer, "Content-Type"), c.type) << c.target;
    EXPECT_EQ(header(answer, "Transfer-Encoding"), "chunked") << c.target;
    EXPECT_EQ(answer.body, c.body) << c.target;
  }
  const HttpAnswer routed = get(long_target);
  EXPECT_EQ(routed.status, "HTTP/1.1 200 OK");
  EXPECT_EQ(Json::parse(routed.body).at("patternType"), "common.System");
}

TEST_F(ItemServerTest, InvalidUtf8InModelTextsIsReplaced) {
  Domain& tree = model->get_information_tree();
  // \xff is not a valid UTF-8 byte, and \xc3 at the end opens a sequence that never finishes.
  tree.put_variable("Types/bad", Variable(Value(std::string("ab\xff" "c")), "d\xc3"), std::nullopt);
  const HttpAnswer answer = get("/v1/items/Types/bad");
  EXPECT_EQ(answer.status, "HTTP/1.1 200 OK");
  const Json object = Json::parse(answer.body);
  // Both are replaced by U+FFFD, while the bytes around them stay.
  EXPECT_EQ(object.at("value").at("value"), "ab\xef\xbf\xbd" "c");
  EXPECT_EQ(object.at("description"), "d\xef\xbf\xbd");
}

TEST(ItemServerLifecycleTest, PortsTlsAndConstructionFailures) {
  const auto model = kx::information_model::testing::make_sample_model();
  kx::testsupport::TempDir dir;
  // openssl writes a self-signed certificate and key into the temporary directory.
  kx::testsupport::ChildProcess openssl({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                         dir.file("key.pem"), "-out", dir.file("cert.pem"), "-days", "1", "-subj",
                                         "/CN=localhost"});
  ASSERT_EQ(openssl.wait(std::chrono::seconds(30)), 0) << openssl.output();
  {
    Server plain("127.0.0.1", 0, model);
    // Port 0 is bound at construction, so the port is known before start, and start returns the
    // same one.
    const std::uint16_t port = plain.get_port();
    EXPECT_NE(port, 0);
    EXPECT_EQ(plain.start(), port);
    EXPECT_EQ(plain.get_address(), "127.0.0.1");
    EXPECT_FALSE(plain.is_tls_enabled());
    // A second server on a port in use throws from its constructor.
    EXPECT_THROW(Server("127.0.0.1", port, model), Poco::Exception);

    Server tls("127.0.0.1", 0, dir.file("cert.pem"), dir.file("key.pem"), model);
    // Two TLS servers run at once, one given port 0 explicitly and one through the shorter
    // constructor.
    Server second_tls("127.0.0.1", dir.file("cert.pem"), dir.file("key.pem"), model);
    EXPECT_TRUE(tls.is_tls_enabled());
    const std::string https = "https://127.0.0.1:" + std::to_string(tls.start()) + "/v1/items?maxDepth=0";
    second_tls.start();
    // -k accepts the self-signed certificate; TLS 1.2 is served.
    const HttpAnswer answer = curl(https, {"-k", "--tlsv1.2", "--tls-max", "1.2"});
    EXPECT_EQ(answer.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(Json::parse(answer.body).at("type"), "domain");
    // A client limited to TLS 1.1 fails to connect.
    EXPECT_NE(curl(https, {"-k", "--tlsv1.1", "--tls-max", "1.1"}).exit_code, 0);

    // A certificate with no key gives a plain server.
    EXPECT_FALSE(Server("127.0.0.1", dir.file("cert.pem"), "", model).is_tls_enabled());
    // A missing certificate file makes construction throw.
    EXPECT_ANY_THROW(Server("127.0.0.1", dir.file("missing.pem"), dir.file("key.pem"), model));
    // Built and destroyed without start.
    Server never_started("127.0.0.1", model);
  }
  // Both TLS counts were released; a new TLS server still serves.
  Server again("127.0.0.1", dir.file("cert.pem"), dir.file("key.pem"), model);
  const std::string https = "https://127.0.0.1:" + std::to_string(again.start()) + "/v1/items?maxDepth=0";
  EXPECT_EQ(curl(https, {"-k", "--tls-max", "1.2"}).status, "HTTP/1.1 200 OK");
}

// About 20 000 variables under an identified root.
std::shared_ptr<InformationModel> make_large_model() {
  // 200 domains of 100 variables give 20 000 variables, so a whole-tree reply is large enough to
  // fill socket buffers.
  Domain root(pattern_type::SYSTEM, "", Identity("large"));
  for (int d = 0; d < 200; ++d) {
    const Path domain("D" + std::to_string(d));
    root.put_domain(domain, Domain(pattern_type::ANY, "", std::nullopt), std::nullopt);
    for (int v = 0; v < 100; ++v) {
      root.put_variable(domain / Path("v" + std::to_string(v)), Variable(Value(21.5 + v), "a variable"),
                        std::nullopt);
    }
  }
  return std::make_shared<InformationModel>(root, nullptr);
}

TEST(ItemServerStallTest, AClientThatNeverReadsHoldsUpNoWriter) {
  const auto model = make_large_model();
  Server server("127.0.0.1", model);
  const std::uint16_t port = server.start();

  // A 4096-byte receive buffer fills quickly, and nothing reads from this socket until the device
  // loop has ended.
  Poco::Net::StreamSocket stalled(Poco::Net::SocketAddress::IPv4);
  stalled.setReceiveBufferSize(4096);
  stalled.connect(Poco::Net::SocketAddress("127.0.0.1", port));
  const std::string request = "GET /v1/items?maxDepth=-1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  stalled.sendBytes(request.data(), static_cast<int>(request.size()));

  // A device loop on its own thread: the exclusive lock taken and a value written, again and
  // again, for three seconds.
  Domain& tree = model->get_information_tree();
  Variable& variable = tree.get_variable("D0/v0");
  std::atomic<std::int64_t> longest_ms{0};
  std::atomic<bool> done{false};
  // Every 20 ms the loop takes the tree lock, records how long it waited, writes a value and
  // releases the lock.
  std::thread device([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end) {
      const auto begin = std::chrono::steady_clock::now();
      tree.lock();
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
      longest_ms = std::max<std::int64_t>(longest_ms, waited.count());
      variable.set_value(variable.get_value(), CALLBACK_RESTRAIN::ALL, false);
      tree.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    done = true;
  });
  // Five seconds leave room for the three-second loop; a loop still running then means it is stuck
  // on the lock.
  const bool finished = kx::testsupport::wait_for([&] { return done.load(); }, std::chrono::seconds(5));
  EXPECT_TRUE(finished) << "the device loop waits for the tree lock";
  if (!finished) {
    stalled.close();  // the blocked reply fails, and the lock it held is released
  }
  device.join();
  // A reply held up by the stalled client would keep the lock to the end of the loop (3 s); a
  // loaded machine may take a second or more to render the 20 000 variables under it.
  EXPECT_LT(longest_ms.load(), 2500);
  if (!finished) {
    return;
  }

  // The stalled reply was under way, and other clients are still served meanwhile.
  char head[12] = {};
  // Ten seconds at most for each read.
  stalled.setReceiveTimeout(Poco::Timespan(10, 0));
  int received = 0;
  while (received < 12) {
    const int n = stalled.receiveBytes(head + received, 12 - received);
    ASSERT_GT(n, 0);
    received += n;
  }
  EXPECT_EQ(std::string(head, 12), "HTTP/1.1 200");
  // Another client is served while that reply is still unread.
  const HttpAnswer other = curl("http://127.0.0.1:" + std::to_string(port) + "/v1/items/D1/v1");
  EXPECT_EQ(other.status, "HTTP/1.1 200 OK");
  stalled.close();
}

} // namespace
