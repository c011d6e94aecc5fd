/*
 * Supports tests that run the gateway's programs as child processes, with an environment whose
 * proxy variables are emptied. run waits for a program to end. PutServer is a loopback HTTP server
 * that records uploads. Its constructor binds and starts a thread that accepts one connection at a
 * time. handle reads one request, runs the hook, stores the request under the mutex and answers by
 * path prefix, and the destructor stops the thread before closing the socket.
 */
#pragma once

// Fixtures of the program tests: children without proxies, mosquitto_pub runs and an HTTP PUT
// server on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/notify_socket.hpp"

namespace kx::gateway::test {

using kx::testsupport::ChildProcess;
using kx::testsupport::MqttProbe;
using kx::testsupport::NotifySocket;

/// The environment of the test's children: the given variables, and no proxy, since loopback
/// transfers of the tests never go through one.
inline ChildProcess::Environment without_proxies(ChildProcess::Environment environment = {}) {
  // Each proxy name is appended after the caller's variables with an empty value.
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    environment.emplace_back(name, "");
  }
  return environment;
}

/// Runs a program to its end, standard input from input_file (or /dev/null); its exit code
/// (128 + signal), -1 when it still runs after a minute.
inline int run(const std::vector<std::string>& argv, const std::string& input_file = "") {
  ChildProcess child(argv, without_proxies(), "", input_file);
  return child.wait(std::chrono::seconds(60)).value_or(-1);
}

/// An HTTP/1.1 server on a free loopback port that stores every request and answers by path:
/// "/ok…" 200, "/created…" 201, "/empty…" 204, "/drop…" closes without an answer, else 404.
/// on_request runs on the server thread before the answer (while the client still waits).
class PutServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::string body;
  };

  explicit PutServer(std::function<void()> on_request = {}) : on_request(std::move(on_request)) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays 0, so bind takes any free port, which getsockname then reads back into
    // address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // Any failing step throws before the server thread exists.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot start the PUT server");
    }
    server_port = ntohs(address.sin_port);
    // The thread starts last, once fd and server_port are set, because serve uses fd at once.
    server = std::thread([this] { serve(); });
  }
  // serve sees stopping within its 100 ms poll. The join can take longer while a request is being
  // read, up to 5 s per read.
  ~PutServer() {
    stopping = true;
    ::shutdown(fd, SHUT_RDWR);
    server.join();
    ::close(fd);
  }
  PutServer(const PutServer&) = delete;
  PutServer& operator=(const PutServer&) = delete;

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_port) + path;
  }

  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }

 private:
  void serve() {
    // Connections are served one after another; others wait in the listen backlog of 16.
    while (!stopping) {
      pollfd waiting{fd, POLLIN, 0};
      // The 100 ms timeout makes the loop recheck stopping even when no client connects.
      if (::poll(&waiting, 1, 100) != 1) {
        continue;
      }
      const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        continue;
      }
      handle(connection);
      ::close(connection);
    }
  }

  // Waits up to 5 s for data and appends what a single recv returns. Returns false on timeout,
  // error or a closed connection.
  static bool read_more(int connection, std::string& data) {
    pollfd waiting{connection, POLLIN, 0};
    if (::poll(&waiting, 1, 5000) != 1) {
      return false;
    }
    char buffer[65536];
    const ssize_t size = ::recv(connection, buffer, sizeof(buffer), 0);
    if (size <= 0) {
      return false;
    }
    data.append(buffer, static_cast<std::size_t>(size));
    return true;
  }

  // MSG_NOSIGNAL keeps a client that already closed from raising SIGPIPE in the test process; the
  // result is not checked.
  static void send_text(int connection, const std::string& text) {
    ::send(connection, text.data(), text.size(), MSG_NOSIGNAL);
  }

  void handle(int connection) {
    std::string data;
    std::size_t header_end;
    // Bytes read past the blank line already belong to the body.
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more(connection, data)) {
        return;
      }
    }
    const std::string head = data.substr(0, header_end);
    std::string body = data.substr(header_end + 4);
    Request request;
    // From a request line such as "PUT /ok/a HTTP/1.1", method is "PUT" and target "/ok/a".
    const auto first_space = head.find(' ');
    const auto second_space = head.find(' ', first_space + 1);
    request.method = head.substr(0, first_space);
    request.target = head.substr(first_space + 1, second_space - first_space - 1);
    // Header names are found in a lowercase copy that keeps the offsets of head. The value is read
    // from head at length_at + 17, the length of "\r\ncontent-length:". stoul skips the space
    // before the digits.
    std::string lower = head;
    for (auto& c : lower) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::size_t content_length = 0;
    const auto length_at = lower.find("\r\ncontent-length:");
    if (length_at != std::string::npos) {
      content_length = std::stoul(head.substr(length_at + 17));
    }
    // A client that sent this header waits for the interim answer before sending the body.
    if (lower.find("\r\nexpect: 100-continue") != std::string::npos) {
      send_text(connection, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    // A body cut short by a timeout or close is stored as far as it came.
    while (body.size() < content_length) {
      if (!read_more(connection, body)) {
        break;
      }
    }
    request.body = body;
    // The hook runs before the request is stored and answered. While it runs, the client is still
    // blocked and requests() does not yet show this request.
    if (on_request) {
      on_request();
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      received.push_back(request);
    }
    const std::map<std::string, std::string> answers = {
        {"/ok", "200 OK"}, {"/created", "201 Created"}, {"/empty", "204 No Content"}};
    // A /drop target is stored but gets no answer; serve then closes the connection.
    if (request.target.rfind("/drop", 0) == 0) {
      return;
    }
    std::string status = "404 Not Found";
    // The prefixes do not overlap, so at most one applies; e.g. "/created/x" gives 201 and
    // "/other" keeps 404.
    for (const auto& [prefix, answer] : answers) {
      if (request.target.rfind(prefix, 0) == 0) {
        status = answer;
      }
    }
    send_text(connection, "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }

  std::function<void()> on_request;
  int fd = -1;
  std::uint16_t server_port = 0;
  std::atomic<bool> stopping{false};
  // Guards received between the server thread and requests(); mutable so the const requests() can
  // lock it.
  mutable std::mutex mutex;
  std::vector<Request> received;
  std::thread server;
};

}  // namespace kx::gateway::test
