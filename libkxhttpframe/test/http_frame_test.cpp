/*
 * Tests that servers built on the HTTP frame answer each request on a connection once and never
 * read leftover body bytes as a new request. exchange writes requests to a raw socket one at a
 * time and parses the replies with complete_answers. smuggling_body fills each body with text that
 * would read as two extra GETs if the server took it for the next request. The first test runs
 * three model servers; the second runs an EchoFactory under varied RequestPolicy values and checks
 * statuses, bodies and whether the first answer announces Close.
 */
#include "kx/http_frame/http_frame.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>
#include <nlohmann/json.hpp>

#include "kx/information_model/json/server.hpp"
#include "kx/information_model/opc/server.hpp"
#include "kx/information_model/testing/sample_model.hpp"
#include "kx/restserver/simple_rest_server.hpp"

namespace {

using kx::http_frame::RequestPolicy;

// Header names are stored in lower case, so lookups must use lower-case keys; a repeated field
// keeps only its last value.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// The complete HTTP responses at the start of bytes; *rest is set to where the first incomplete
// or unreadable one begins.
std::vector<Answer> complete_answers(const std::string& bytes, std::size_t* rest) {
  std::vector<Answer> answers;
  std::size_t at = 0;
  *rest = 0;
  while (at < bytes.size()) {
    const auto head_end = bytes.find("\r\n\r\n", at);
    // Parsing stops at the first answer whose head has not fully arrived or that does not start
    // with a status line, leaving *rest at the end of the last complete answer.
    if (head_end == std::string::npos || bytes.compare(at, 9, "HTTP/1.1 ") != 0) {
      return answers;
    }
    Answer answer;
    answer.status = std::stoi(bytes.substr(at + 9, 3));
    std::size_t line = bytes.find("\r\n", at) + 2;
    // Walks the header lines between the status line and the blank line: the last header's CRLF
    // starts at head_end, so line becomes head_end + 2 and the loop ends.
    while (line < head_end + 2) {
      const auto end = bytes.find("\r\n", line);
      const std::string field = bytes.substr(line, end - line);
      const auto colon = field.find(':');
      std::string name = field.substr(0, colon);
      for (auto& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      answer.headers[name] = field.substr(field.find_first_not_of(' ', colon + 1));
      line = end + 2;
    }
    std::size_t next = head_end + 4;
    // A Content-Length body counts only once all its bytes are present; an answer with neither
    // length nor chunks has an empty body.
    if (answer.headers.count("content-length") != 0) {
      const std::size_t length = std::stoul(answer.headers["content-length"]);
      if (next + length > bytes.size()) {
        return answers;
      }
      answer.body = bytes.substr(next, length);
      next += length;
    } else if (answer.headers["transfer-encoding"] == "chunked") {
      for (;;) {
        const auto size_end = bytes.find("\r\n", next);
        if (size_end == std::string::npos) {
          return answers;
        }
        // Chunk sizes are hex, and a chunk needs its data plus a trailing CRLF: "5\r\nhello\r\n"
        // moves next on by 1 + 2 + 5 + 2 = 10 bytes, and a zero-size chunk ends the body.
        const std::size_t size = std::stoul(bytes.substr(next, size_end - next), nullptr, 16);
        if (size_end + 2 + size + 2 > bytes.size()) {
          return answers;
        }
        answer.body += bytes.substr(size_end + 2, size);
        next = size_end + 2 + size + 2;
        if (size == 0) {
          break;
        }
      }
    }
    answers.push_back(answer);
    at = next;
    *rest = at;
  }
  return answers;
}

bool says_close(const Answer& answer) {
  const auto found = answer.headers.find("connection");
  // The comparison is exact and case-sensitive.
  return found != answer.headers.end() && found->second == "Close";
}

// Sends the requests on one connection, each once the answer to the one before has come, and
// reads until the server ends the connection (a reset after a closing answer counts as its end;
// a time-out fails). Every byte received must belong to an answer.
std::vector<Answer> exchange(std::uint16_t port, const std::vector<std::string>& requests) {
  Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
  // A ten-second receive timeout turns a server that stops answering into a test failure instead
  // of a hang.
  socket.setReceiveTimeout(Poco::Timespan(10, 0));
  std::string received;
  std::size_t rest = 0;
  char buffer[16384];
  for (std::size_t i = 0; i < requests.size(); ++i) {
    bool ended = false;
    try {
      socket.sendBytes(requests[i].data(), static_cast<int>(requests[i].size()));
    } catch (const Poco::Net::NetException&) {
      ended = true;  // closed by the server after its last answer
    }
    const bool last = i + 1 == requests.size();
    // Before the last request, reading stops once answer i has arrived; on the last request, or
    // once sending has failed, it goes on until the connection ends.
    while (last || ended || complete_answers(received, &rest).size() <= i) {
      int count = 0;
      try {
        count = socket.receiveBytes(buffer, sizeof buffer);
      } catch (const Poco::TimeoutException& error) {
        ADD_FAILURE() << "request " << i << ": " << error.displayText();
      } catch (const Poco::Net::NetException&) {
        // Reset: the server ended the connection.
      }
      // No bytes means the server closed or reset the connection; every received byte must then
      // belong to a complete answer.
      if (count <= 0) {
        const auto answers = complete_answers(received, &rest);
        EXPECT_EQ(rest, received.size()) << "unreadable bytes: " << received.substr(rest, 120);
        return answers;
      }
      received.append(buffer, static_cast<std::size_t>(count));
    }
  }
  // Reached only when there are no requests, since the last request's loop returns from inside.
  return complete_answers(received, &rest);
}

// A body that reads as two requests of its own if the server takes it for the next request.
std::string smuggling_body(std::size_t size) {
  std::string body = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  // Pads with 'x' to exactly size bytes, so the Content-Length that request writes matches the
  // body.
  body.resize(size, 'x');
  return body;
}

std::string request(const std::string& method, const std::string& target, const std::string& body, bool close) {
  // Content-Length is sent only for a non-empty body, so an empty body means the request has no
  // body.
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!body.empty()) {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (close) {
    text += "Connection: close\r\n";
  }
  return text + "\r\n" + body;
}

// Sends two GETs with 10 KiB bodies around one without a body; exactly three answers shows that
// none of the smuggled GETs was answered.
TEST(ServerBodyPolicyTest, GetWithABodyGetsOneAnswerPerRequestFromEachServer) {
  const auto model = kx::information_model::testing::make_sample_model();
  kx::information_model::opc::Server opc("127.0.0.1", model);
  kx::information_model::json::Server json("127.0.0.1", model);
  kx::restserver::SimpleRestServer rest("127.0.0.1", {{"/status", nlohmann::json{{"ok", true}}}});
  const struct {
    const char* name;
    std::uint16_t port;
    std::string target;
    int status;
  } servers[] = {
      {"OPC", opc.start(), "/", 400},
      {"JSON", json.start(), "/v1", 404},
      {"REST", rest.start(), "/status", 200},
  };
  const std::string body = smuggling_body(10 * 1024);
  for (const auto& server : servers) {
    SCOPED_TRACE(server.name);
    const auto answers = exchange(server.port, {request("GET", server.target, body, false),
                                                request("GET", server.target, "", false),
                                                request("GET", server.target, body, true)});
    ASSERT_EQ(answers.size(), 3u);
    for (const auto& answer : answers) {
      EXPECT_EQ(answer.status, server.status);
      // Every answer must equal the first, so a reply to /smuggled could not pass for one of the
      // three.
      EXPECT_EQ(answer.body, answers.front().body);
    }
    EXPECT_FALSE(says_close(answers[1])) << "kept alive after a body within the bound";
  }
}

// Answers 200 with the method and the target; reads the given number of body bytes first.
class EchoFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
  explicit EchoFactory(std::size_t read) : read(read) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
    return new Handler(read);
  }

private:
  class Handler : public Poco::Net::HTTPRequestHandler {
  public:
    explicit Handler(std::size_t read) : read(read) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
      // Reads up to read bytes; gcount gives how many actually arrived, so the reply reports the
      // bytes the handler consumed.
      std::string body(read, '\0');
      request.stream().read(body.data(), static_cast<std::streamsize>(read));
      body.resize(static_cast<std::size_t>(request.stream().gcount()));
      const std::string text = request.getMethod() + " " + request.getURI() + " " + std::to_string(body.size());
      response.setContentLength(static_cast<std::streamsize>(text.size()));
      response.send() << text;
    }

  private:
    std::size_t read;
  };
  std::size_t read;
};

// With max_body 1000, drop_body ignores up to 1001 bytes. A 1000-byte body reaches end of stream
// and the connection stays open, while a 1001-byte body does not, so the answer says Close. Under
// read_by_handler, 100 read of 900 leaves 800 to drop, but 10 read of 1100 leaves 1090, found only
// after the reply was sent. The target "/" plus 20 characters is 21 long and gets 414, and "/%zz"
// makes Poco::URI throw, giving 400.
TEST(ServerBodyPolicyTest, PolicyDecidesTargetsAndUnreadBodies) {
  RequestPolicy checked;
  checked.max_target_length = 20;
  checked.check_target = true;
  checked.max_body = 1000;
  RequestPolicy handler_reads = checked;
  handler_reads.body = RequestPolicy::Body::read_by_handler;
  const std::string too_long = "URI length exceeds the configured limit of 20 characters";
  const struct {
    const char* name;
    RequestPolicy policy;
    std::size_t handler_reads;
    std::string first;
    std::vector<int> statuses;
    std::string first_answer;
    bool says_close;  // the first answer announces the end of the connection
  } cases[] = {
      {"body within the bound dropped", checked, 0, request("GET", "/a", smuggling_body(1000), false), {200, 200},
       "GET /a 0", false},
      {"body over the bound: the connection closes", checked, 0, request("GET", "/a", smuggling_body(1001), false),
       {200}, "GET /a 0", true},
      {"handler reads part, the rest is dropped", handler_reads, 100,
       request("POST", "/a", smuggling_body(900), false), {200, 200}, "POST /a 100", false},
      // Found only after the reply went out: the connection ends without a second answer.
      {"handler leaves more than the bound", handler_reads, 10, request("POST", "/a", smuggling_body(1100), false),
       {200}, "POST /a 10", false},
      {"over-long target", checked, 0, request("GET", "/" + std::string(20, 'a'), smuggling_body(500), false),
       {414, 200}, too_long, false},
      {"target that is no URI", checked, 0, request("GET", "/%zz", smuggling_body(500), false), {400, 200}, "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Port 0 lets the system choose a port, and start returns the bound one.
    kx::http_frame::Server server(std::make_unique<EchoFactory>(c.handler_reads), c.policy, "127.0.0.1", 0);
    const std::uint16_t port = server.start();
    EXPECT_FALSE(server.tls_enabled());
    // The second request asks to close, so exchange returns after its answer.
    const auto answers = exchange(port, {c.first, request("GET", "/b", "", true)});
    ASSERT_EQ(answers.size(), c.statuses.size());
    for (std::size_t i = 0; i < answers.size(); ++i) {
      EXPECT_EQ(answers[i].status, c.statuses[i]) << i;
    }
    EXPECT_EQ(answers[0].body, c.first_answer);
    EXPECT_EQ(says_close(answers[0]), c.says_close);
    // A second answer exists only when the connection outlived the first request.
    if (answers.size() == 2) {
      EXPECT_EQ(answers[1].body, "GET /b 0");
    }
  }
}

}  // namespace
