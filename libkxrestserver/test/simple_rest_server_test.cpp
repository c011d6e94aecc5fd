/*
 * Exercises a JSON document server over real loopback connections, checking path lookup, how
 * documents are rendered, how methods, bodies and over-long or malformed requests are handled, how
 * documents are replaced while replies are being served, and how construction, start, stop and
 * destruction behave, over plain HTTP and TLS. The helpers ask, get and raw are the only ways the
 * tests talk to a server. ask reuses a caller's session, so keep-alive behaviour can be observed.
 * get opens a fresh session per call. raw writes bytes the HTTP client would refuse to send and
 * returns the server's raw answer. Most tests use a fixture whose server is started in its
 * constructor on a port the system picks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <nlohmann/json.hpp>

#include "kx/restserver/simple_rest_server.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"

namespace {

using kx::restserver::SimpleRestServer;
using nlohmann::json;

// The document the fixture serves at /v1/system; SYSTEM_BODY is how the server renders it.
const json SYSTEM = {{"software_version", "1.0"}, {"serial_number", "SN1"}};
// Keys come out in sorted order, so serial_number precedes software_version, each level is
// indented by one tab, and there is no trailing newline.
const std::string SYSTEM_BODY = "{\n\t\"serial_number\": \"SN1\",\n\t\"software_version\": \"1.0\"\n}";
// The exact body of every 414 reply the tests expect.
const std::string URI_TOO_LONG = "URI length exceeds the configured limit of 2048 characters";

// The parts of a response the tests compare; status 0 means no response was read into it.
struct Reply {
  int status = 0;
  std::string content_type;
  bool chunked = false;
  std::string body;
};

// Content-Length is set only for a non-empty body, so a body-less request carries no length
// header. The whole response body is read, which leaves a kept-alive session ready for the next
// request.
Reply ask(Poco::Net::HTTPClientSession& session, const std::string& target, const std::string& method = "GET",
               const std::string& body = "") {
  Poco::Net::HTTPRequest request(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
  if (!body.empty()) {
    request.setContentLength(static_cast<std::streamsize>(body.size()));
  }
  session.sendRequest(request) << body;
  Poco::Net::HTTPResponse response;
  std::istream& in = session.receiveResponse(response);
  Reply reply;
  reply.status = response.getStatus();
  reply.content_type = response.getContentType();
  reply.chunked = response.getChunkedTransferEncoding();
  Poco::StreamCopier::copyToString(in, reply.body);
  return reply;
}

// A new session per call, so no state carries over between calls; the 10 s time-out turns a server
// that never answers into an exception rather than a hang.
Reply get(std::uint16_t port, const std::string& target, const std::string& method = "GET",
          const std::string& body = "") {
  Poco::Net::HTTPClientSession session("127.0.0.1", port);
  session.setTimeout(Poco::Timespan(10, 0));
  return ask(session, target, method, body);
}

// Sends the bytes as they are and reads the answer until the server closes the connection.
std::string raw(std::uint16_t port, const std::string& bytes) {
  Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
  socket.setReceiveTimeout(Poco::Timespan(10, 0));
  std::string answer;
  char buffer[4096];
  try {
    // The server may answer and close before all of it was sent.
    socket.sendBytes(bytes.data(), static_cast<int>(bytes.size()));
  } catch (const Poco::Exception&) {
  }
  try {
    // receiveBytes returns 0 once the server closes, so the loop collects everything sent on the
    // connection, including any replies to pipelined requests.
    for (int n; (n = socket.receiveBytes(buffer, sizeof buffer)) > 0;) {
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  } catch (const Poco::Exception&) {
    // A reset after the answer ends it as well.
  }
  return answer;
}

// Returns the whole answer when it holds no CRLF, because find then yields npos and substr takes
// everything.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// A target of the given length that is looked up as /v1/system.
std::string target_of_length(std::size_t length) {
  // Thirteen characters; the query part makes the target longer without changing the path that is
  // looked up.
  const std::string start = "/v1/system?x=";
  // For example, target_of_length(2048) is these 13 characters followed by 2035 'a's, exactly 2048
  // in all.
  return start + std::string(length - start.size(), 'a');
}

// The order of its one user: constructed with no documents, documents set, started, destroyed.
TEST(SimpleRestServerUseTest, ConstructSetDataStartAndDestroy) {
  // Port 0 lets the system choose; start() returns the chosen port, which get_port() then also
  // reports.
  auto server = std::make_unique<SimpleRestServer>("127.0.0.1", 0, SimpleRestServer::Documents{});
  server->set_data("/v1/system", SYSTEM);
  // Stored with a trailing slash and holding an empty array, which is served as "{}" below.
  server->set_data("/v1/services/", json::array());
  const std::uint16_t port = server->start();
  EXPECT_EQ(port, server->get_port());
  EXPECT_NE(port, 0);

  Poco::Net::HTTPClientSession session("127.0.0.1", port);
  session.setTimeout(Poco::Timespan(10, 0));
  // One kept-alive connection carries every request up to the server's destruction, so the test
  // sees that connection closed by the destructor.
  session.setKeepAlive(true);
  const Reply system = ask(session, "/v1/system");
  EXPECT_EQ(system.status, 200);
  EXPECT_EQ(system.content_type, "application/json; charset=utf-8");
  EXPECT_TRUE(system.chunked);
  EXPECT_EQ(system.body, SYSTEM_BODY);
  // The path is asked for without the slash it was stored with and still matches.
  EXPECT_EQ(ask(session, "/v1/services").body, "{}");

  // Set after start: served from the next request on.
  server->set_data("/v1/services/", json{{"count", 2}});
  EXPECT_EQ(ask(session, "/v1/services").body, "{\n\t\"count\": 2\n}");

  server.reset();
  // The destructor closed the kept-alive connection.
  EXPECT_THROW(ask(session, "/v1/system"), Poco::Exception);
  EXPECT_THROW(get(port, "/v1/system"), Poco::Exception);
}

// Each test gets its own started server on a fresh port; /v1/services/ holds null, which is
// rendered as "{}".
class SimpleRestServerTest : public ::testing::Test {
protected:
  SimpleRestServerTest()
      : server("127.0.0.1", 0, {{"/v1/system", SYSTEM}, {"/v1/services/", nullptr}}) {
    port = server.start();
  }

  SimpleRestServer server;
  std::uint16_t port = 0;
};

TEST_F(SimpleRestServerTest, ServesDocumentsByPathWithAndWithoutTrailingSlash) {
  EXPECT_NE(port, 0);
  EXPECT_EQ(server.get_port(), port);
  EXPECT_FALSE(server.get_tls_enabled());

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // Every target is sent on a new connection. Only the listed forms reach a document; a query
  // string and one trailing slash are ignored.
  for (const Case& c : std::vector<Case>{
           {"/v1/system", 200, SYSTEM_BODY},
           {"/v1/system/", 200, SYSTEM_BODY},
           {"/v1/system?x=1", 200, SYSTEM_BODY},
           {"/v1/system/?a=b&c", 200, SYSTEM_BODY},
           {"/v1/services", 200, "{}"},
           {"/v1/services/", 200, "{}"},
           // Compared byte by byte as received: no decoding, no case folding, one "/" at most.
           {"/V1/SYSTEM", 404, ""},
           {"/v1/%73ystem", 404, ""},
           {"/v1/system//", 404, ""},
           {"//v1/system", 404, ""},
           {"/v1", 404, ""},
           {"/", 404, ""},
           {"?x=1", 404, ""},
           {"http://127.0.0.1/v1/system", 404, ""},
       }) {
    const Reply reply = get(port, c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
    // Replies without a document carry text/plain and an empty body, and all replies are chunked.
    EXPECT_EQ(reply.content_type, c.status == 200 ? "application/json; charset=utf-8" : "text/plain") << c.target;
    EXPECT_TRUE(reply.chunked) << c.target;
  }
}

TEST_F(SimpleRestServerTest, WritesOneTabPerLevelAndEmptyDocumentsAsEmptyObject) {
  struct Case {
    json document;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {json::parse(R"({"z": [1, {"b": true, "a": null}], "a": {"x": "y"}, "e": []})"),
            "{\n\t\"a\": {\n\t\t\"x\": \"y\"\n\t},\n\t\"e\": [],\n\t\"z\": [\n\t\t1,\n\t\t{\n\t\t\t\"a\": null,\n"
            "\t\t\t\"b\": true\n\t\t}\n\t]\n}"},
           {nullptr, "{}"},
           {json::object(), "{}"},
           {json::array(), "{}"},
           {json::array({2.5, "t"}), "[\n\t2.5,\n\t\"t\"\n]"},
           {"", "\"\""},
           {0, "0"},
           // Invalid UTF-8 in a text is replaced rather than failing the reply.
           {json{{"name", std::string("a\xff" "b")}}, "{\n\t\"name\": \"a\xef\xbf\xbd" "b\"\n}"},
       }) {
    // The same path is replaced on each round, so each reply shows that only the latest document
    // is served.
    server.set_data("/doc", c.document);
    const Reply reply = get(port, "/doc");
    EXPECT_EQ(reply.status, 200) << c.document;
    EXPECT_EQ(reply.body, c.body) << c.document;
  }

  // A path stored as "/" serves an empty path too.
  server.set_data("/", {{"root", 1}});
  // The target "?x=1" has an empty path; it found nothing in the earlier test because no document
  // was stored at "/".
  EXPECT_EQ(get(port, "?x=1").body, "{\n\t\"root\": 1\n}");
  EXPECT_EQ(get(port, "/").body, "{\n\t\"root\": 1\n}");
}

TEST_F(SimpleRestServerTest, EveryMethodGetsTheDocumentAndBodiesAreIgnored) {
  Poco::Net::HTTPClientSession session("127.0.0.1", port);
  session.setTimeout(Poco::Timespan(10, 0));
  session.setKeepAlive(true);
  // Each method is sent on the same kept-alive session. GET is sent last without a body, which
  // checks that the earlier bodies left nothing behind.
  for (const std::string method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS", "GET"}) {
    // A body on a kept-alive connection must not be read as the next request.
    const Reply reply = ask(session, "/v1/system", method, method == "GET" ? "" : "{\"ignored\": true}");
    EXPECT_EQ(reply.status, 200) << method;
    EXPECT_EQ(reply.body, SYSTEM_BODY) << method;
  }
  // A 60000-byte body sent to a missing path still gets a 404, and the connection stays usable, as
  // the next request shows.
  const Reply missing = ask(session, "/nope", "POST", std::string(60000, 'x'));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(ask(session, "/v1/system").body, SYSTEM_BODY);

  // After a body too large to be dropped the connection is closed with the reply, never misread.
  const std::string large = "POST /v1/system HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" +
                            std::string(1000000, 'B') + "GET /v1/system HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string answer = raw(port, large);
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("Connection: Close\r\n"), std::string::npos) << answer;
  // The search starts at offset 1, so only a second reply would match.
  EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
  // A chunked body is dropped as well.
  const std::string chunked = raw(port, "PUT /v1/system HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                        "5\r\nABCDE\r\n0\r\n\r\nGET /nope HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_line(chunked), "HTTP/1.1 200 OK");
  EXPECT_NE(chunked.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos) << chunked;
  // A malformed chunked body still gets the document, and the connection closes with it.
  const std::string malformed = raw(port, "PUT /v1/system HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                          "ZZ\r\nABCDE\r\n0\r\n\r\nGET /nope HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(malformed), "HTTP/1.1 200 OK");
  EXPECT_NE(malformed.find("Connection: Close\r\n"), std::string::npos) << malformed;
  EXPECT_EQ(malformed.find("HTTP/1.1", 1), std::string::npos) << malformed;
}

TEST_F(SimpleRestServerTest, OverLongAndMalformedTargetsAreRefusedWithAClearStatus) {
  // 2048 characters is the largest target still served; the query keeps the lookup on /v1/system.
  const Reply longest = get(port, target_of_length(2048));
  EXPECT_EQ(longest.status, 200);
  EXPECT_EQ(longest.body, SYSTEM_BODY);

  // The length is checked before the percent-encoding. The middle target is malformed but too
  // long, and it gets 414, not 400.
  for (const std::string& target : {target_of_length(2049), "/v1/%zz" + std::string(2048, 'a'), target_of_length(16000)}) {
    const Reply too_long = get(port, target);
    EXPECT_EQ(too_long.status, 414) << target.size();
    EXPECT_EQ(too_long.content_type, "text/plain");
    EXPECT_TRUE(too_long.chunked);
    EXPECT_EQ(too_long.body, URI_TOO_LONG);
  }

  // Targets that are no URI: bad percent-encoding.
  for (const std::string target : {"/v1/system%zz", "/v1/system%", "/v1/%e/system?x=1"}) {
    const Reply bad = get(port, target);
    EXPECT_EQ(bad.status, 400) << target;
    EXPECT_EQ(bad.content_type, "text/plain") << target;
    EXPECT_TRUE(bad.chunked) << target;
    EXPECT_EQ(bad.body, "") << target;
  }

  // Request lines and header fields beyond what the HTTP library reads are refused before any
  // lookup, and the connection is closed.
  for (const std::string& request :
       {"GET " + target_of_length(20000) + " HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /v1/system HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(9000, 'v') + "\r\n\r\n",
        "GET /v1/system HTTP/1.1\r\nHost: x\r\n" + std::string(300, 'n') + ": v\r\n\r\n",
        "GET /v1/system HTTP/1.1\r\n" + [] {
          std::string fields;
          for (int i = 0; i < 200; ++i) {
            fields += "X-" + std::to_string(i) + ": v\r\n";
          }
          return fields;
        }() + "\r\n"}) {
    // raw is used because these requests are sent as bytes, and the status line is read from the
    // unparsed answer.
    const std::string answer = raw(port, request);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request") << request.substr(0, 60);
  }

  // The server goes on serving.
  EXPECT_EQ(get(port, "/v1/system").body, SYSTEM_BODY);
}

TEST_F(SimpleRestServerTest, SetDataAddsAndReplacesOnePathOrTheWholeSet) {
  // Setting one path adds it or replaces it and leaves the other documents in place.
  server.set_data("/v1/other", {{"n", 1}});
  EXPECT_EQ(get(port, "/v1/other").body, "{\n\t\"n\": 1\n}");
  server.set_data("/v1/other", {{"n", 2}});
  EXPECT_EQ(get(port, "/v1/other/").body, "{\n\t\"n\": 2\n}");
  EXPECT_EQ(get(port, "/v1/system").body, SYSTEM_BODY);

  // The Documents overload replaces the whole set, so every path not in it goes away.
  server.set_data(SimpleRestServer::Documents{{"/v1/new/", {{"n", 3}}}});
  for (const std::string target : {"/v1/system", "/v1/services", "/v1/other"}) {
    const Reply gone = get(port, target);
    EXPECT_EQ(gone.status, 404) << target;
    EXPECT_EQ(gone.body, "") << target;
  }
  EXPECT_EQ(get(port, "/v1/new").body, "{\n\t\"n\": 3\n}");

  // An empty set leaves nothing to serve.
  server.set_data(SimpleRestServer::Documents{});
  EXPECT_EQ(get(port, "/v1/new").status, 404);
}

// A document whose 200 items all equal its version, so a reply mixing two versions or cut short
// shows up as a mismatched item or a wrong count.
json version_document(int version) {
  json document{{"version", version}, {"items", json::array()}};
  for (int i = 0; i < 200; ++i) {
    document["items"].push_back(version);
  }
  return document;
}

TEST_F(SimpleRestServerTest, EveryReplyShowsOneCompleteVersionWhileDocumentsAreReplaced) {
  server.set_data("/v1/doc", version_document(0));
  constexpr int READERS = 4;
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::vector<std::future<std::string>> readers;
  for (int r = 0; r < READERS; ++r) {
    // Each reader keeps one connection and alternates between the two spellings of the path, so
    // both lookups are checked against the replacements.
    readers.push_back(std::async(std::launch::async, [&] {
      Poco::Net::HTTPClientSession session("127.0.0.1", port);
      session.setTimeout(Poco::Timespan(10, 0));
      session.setKeepAlive(true);
      int last = 0;
      int replies = 0;
      while (!done) {
        const Reply reply = ask(session, replies % 2 == 0 ? "/v1/doc" : "/v1/doc/?r=1");
        ++replies;
        ++answered;
        if (reply.status != 200) {
          // Each reader returns an empty string on success and otherwise a description of the
          // first bad reply, which the main thread checks through the future.
          return "status " + std::to_string(reply.status);
        }
        const json document = json::parse(reply.body);
        const int version = document.at("version").get<int>();
        if (document.at("items").size() != 200) {
          return "items cut: " + reply.body;
        }
        for (const json& item : document.at("items")) {
          if (item.get<int>() != version) {
            return "mixed versions: " + reply.body;
          }
        }
        // Replacements happen in increasing version order, so a reader that sees an older version
        // than before got a stale document.
        if (version < last) {
          return "went back from " + std::to_string(last) + " to " + std::to_string(version);
        }
        last = version;
      }
      return std::string();
    }));
  }
  // Replaced, one path or the whole set, until the readers have had plenty of replies meanwhile.
  int version = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Replacement continues until the readers together have at least 400 replies and 300 versions
  // have been set, or for 30 s at most.
  while ((answered < 400 || version < 300) && std::chrono::steady_clock::now() < deadline) {
    ++version;
    // Every third version replaces the whole set, so both set_data overloads race with the
    // readers.
    if (version % 3 == 0) {
      server.set_data(SimpleRestServer::Documents{{"/v1/doc", version_document(version)}});
    } else {
      server.set_data("/v1/doc", version_document(version));
    }
  }
  // The readers stop after their current request, and get() joins each one.
  done = true;
  for (auto& reader : readers) {
    EXPECT_EQ(reader.get(), "");
  }
  EXPECT_GE(answered, 400);
  // After the last replacement, a new request sees exactly the final version.
  EXPECT_EQ(json::parse(get(port, "/v1/doc").body).at("version"), version);
}

TEST_F(SimpleRestServerTest, AReplyInProgressKeepsTheDocumentItStartedWith) {
  // 2 MB is large enough that the reply is still being sent when the document is replaced.
  const std::string big(2'000'000, 'o');
  server.set_data("/v1/big", {{"text", big}});
  Poco::Net::HTTPClientSession session("127.0.0.1", port);
  session.setTimeout(Poco::Timespan(10, 0));
  session.setKeepAlive(true);
  Poco::Net::HTTPRequest request("GET", "/v1/big", Poco::Net::HTTPMessage::HTTP_1_1);
  session.sendRequest(request);
  Poco::Net::HTTPResponse response;
  // receiveResponse returns after the headers, so the replacement below happens while the body is
  // being transferred.
  std::istream& in = session.receiveResponse(response);
  server.set_data("/v1/big", {{"text", "new"}});
  std::string body;
  Poco::StreamCopier::copyToString(in, body);
  EXPECT_EQ(body, "{\n\t\"text\": \"" + big + "\"\n}");
  EXPECT_EQ(get(port, "/v1/big").body, "{\n\t\"text\": \"new\"\n}");
}

TEST(SimpleRestServerLifecycleTest, DestructorClosesIdleAndStalledConnections) {
  // No port argument is given; the port comes from start() below.
  auto server = std::make_unique<SimpleRestServer>("127.0.0.1", SimpleRestServer::Documents{
                                                                    {"/small", {{"a", 1}}},
                                                                    {"/huge", {{"text", std::string(30'000'000, 'h')}}}});
  const std::uint16_t port = server->start();

  // A kept-alive connection after one answered request.
  Poco::Net::HTTPClientSession idle("127.0.0.1", port);
  idle.setTimeout(Poco::Timespan(10, 0));
  idle.setKeepAlive(true);
  EXPECT_EQ(ask(idle, "/small").status, 200);

  // A client that asks for a large document and never reads it: the reply blocks in sending.
  Poco::Net::StreamSocket stalled(Poco::Net::SocketAddress("127.0.0.1", port));
  const std::string request = "GET /huge HTTP/1.1\r\nHost: x\r\n\r\n";
  stalled.sendBytes(request.data(), static_cast<int>(request.size()));
  char first[16];
  // The 30 MB reply is rendered before its first byte goes: a loaded machine takes its time.
  stalled.setReceiveTimeout(Poco::Timespan(60, 0));
  // Reading a few bytes proves the reply has begun sending before the server is destroyed.
  ASSERT_GT(stalled.receiveBytes(first, sizeof first), 0);
  stalled.setReceiveTimeout(Poco::Timespan(10, 0));

  // The destructor runs on another thread so that a destructor blocked by the unread reply fails
  // the 20 s check instead of hanging the test.
  auto destroyed = std::async(std::launch::async, [&] { server.reset(); });
  EXPECT_EQ(destroyed.wait_for(std::chrono::seconds(20)), std::future_status::ready);

  // Both connections are closed by the server; the stalled one once its buffers are read.
  std::size_t received = 0;
  // Reads until end of stream or an error other than a time-out, either of which means the server
  // closed the connection. A time-out reports the connection as not yet closed.
  EXPECT_TRUE(kx::testsupport::wait_for([&] {
    char buffer[65536];
    try {
      while (true) {
        const int n = stalled.receiveBytes(buffer, sizeof buffer);
        received += static_cast<std::size_t>(std::max(n, 0));
        if (n <= 0) {
          return true;
        }
      }
    } catch (const Poco::TimeoutException&) {
      return false;
    } catch (const Poco::Exception&) {
      return true;
    }
  }));
  // The reply in progress was aborted: what had reached the socket buffers, not the document.
  EXPECT_LT(received, 30'000'000);
  // The idle kept-alive session was closed by the destructor as well.
  EXPECT_THROW(ask(idle, "/small"), Poco::Exception);
}

TEST(SimpleRestServerLifecycleTest, ConstructionFailuresAndUnstartedServers) {
  SimpleRestServer first("127.0.0.1", SimpleRestServer::Documents{});
  // Bound and listening from construction on; not served before start().
  EXPECT_NE(first.get_port(), 0);
  // A second server cannot bind a port the first one holds.
  EXPECT_THROW(SimpleRestServer("127.0.0.1", first.get_port(), SimpleRestServer::Documents{}), Poco::Exception);
  EXPECT_THROW(SimpleRestServer("no such host.invalid", SimpleRestServer::Documents{}), Poco::Exception);
  {
    // A server that is destroyed without being started must not fail.
    SimpleRestServer never_started("127.0.0.1", SimpleRestServer::Documents{{"/a", 1}});
  }

  SimpleRestServer on_port("127.0.0.1", 0, SimpleRestServer::Documents{{"/a", 1}});
  const std::uint16_t port = on_port.start();
  EXPECT_EQ(get(port, "/a").body, "1");
  // Stops the started server before its destructor runs.
  on_port.stop_all(false);
}

TEST(SimpleRestServerLifecycleTest, StopLeavesAcceptedConnectionsServed) {
  SimpleRestServer server("127.0.0.1", SimpleRestServer::Documents{{"/a", 1}});
  const std::uint16_t port = server.start();
  Poco::Net::HTTPClientSession accepted("127.0.0.1", port);
  accepted.setTimeout(Poco::Timespan(10, 0));
  accepted.setKeepAlive(true);
  EXPECT_EQ(ask(accepted, "/a").body, "1");

  // stop() ends accepting only; connections already accepted keep being served.
  server.stop();
  EXPECT_EQ(ask(accepted, "/a").body, "1");
  // A new connection is no longer answered.
  Poco::Net::HTTPClientSession late("127.0.0.1", port);
  // A short time-out, because the new connection is never answered.
  late.setTimeout(Poco::Timespan(1, 0));
  late.setKeepAlive(true);
  EXPECT_THROW(ask(late, "/a"), Poco::Exception);

  // stop_all closes the connections that stop() left open, too.
  server.stop_all(false);
  EXPECT_THROW(ask(accepted, "/a"), Poco::Exception);
}

class SimpleRestServerTlsTest : public ::testing::Test {
protected:
  // Creates a one-day self-signed certificate and an unencrypted key in the test's temporary
  // directory; a non-zero exit fails the test and prints openssl's output.
  SimpleRestServerTlsTest() {
    kx::testsupport::ChildProcess openssl({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                           dir.file("key.pem"), "-out", dir.file("cert.pem"), "-days", "1", "-subj",
                                           "/CN=localhost"});
    EXPECT_EQ(openssl.wait(std::chrono::seconds(30)), 0) << openssl.output();
  }

  static Reply get_tls(std::uint16_t port, const std::string& target, const std::string& protocol_ciphers = "ALL") {
    // A client context that loads no certificates and does not verify the peer, so the self-signed
    // server certificate is accepted; the verification depth of 9 is unused when nothing is
    // verified.
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", "",
                                                             Poco::Net::Context::VERIFY_NONE, 9, false,
                                                             protocol_ciphers);
    Poco::Net::HTTPSClientSession session("127.0.0.1", port, context);
    session.setTimeout(Poco::Timespan(10, 0));
    session.setKeepAlive(true);
    return ask(session, target);
  }

  kx::testsupport::TempDir dir;
};

TEST_F(SimpleRestServerTlsTest, ServesOverTlsWhenCertificateAndKeyAreGiven) {
  {
    // One server is constructed without a port and one with port 0; both serve over TLS from the
    // same files.
    SimpleRestServer secure("127.0.0.1", dir.file("cert.pem"), dir.file("key.pem"),
                            SimpleRestServer::Documents{{"/v1/system", SYSTEM}});
    SimpleRestServer second("127.0.0.1", 0, dir.file("cert.pem"), dir.file("key.pem"),
                            SimpleRestServer::Documents{{"/v1/system", SYSTEM}});
    EXPECT_TRUE(secure.get_tls_enabled());
    const std::uint16_t port = secure.start();
    second.start();
    const Reply reply = get_tls(port, "/v1/system");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, SYSTEM_BODY);
    EXPECT_EQ(get_tls(second.get_port(), "/v1/system/").body, SYSTEM_BODY);
    // Lookup stays case-sensitive over TLS.
    EXPECT_EQ(get_tls(port, "/V1/SYSTEM").status, 404);
    // Plain HTTP gets no answer from a TLS port.
    EXPECT_ANY_THROW(get(port, "/v1/system"));
  }
  // Both servers released their TLS count; a new one still serves.
  SimpleRestServer third("127.0.0.1", dir.file("cert.pem"), dir.file("key.pem"),
                         SimpleRestServer::Documents{{"/a", 1}});
  // A server created after the first two are gone still serves over TLS.
  EXPECT_EQ(get_tls(third.start(), "/a").body, "1");

  // With the key path empty, the certificate is ignored and the server speaks plain HTTP.
  SimpleRestServer plain("127.0.0.1", 0, dir.file("cert.pem"), "", SimpleRestServer::Documents{{"/a", 1}});
  EXPECT_FALSE(plain.get_tls_enabled());
  EXPECT_EQ(get(plain.start(), "/a").body, "1");
  // A certificate file that does not exist makes construction throw.
  EXPECT_ANY_THROW(SimpleRestServer("127.0.0.1", dir.file("missing.pem"), dir.file("key.pem"),
                                    SimpleRestServer::Documents{}));
}

} // namespace
