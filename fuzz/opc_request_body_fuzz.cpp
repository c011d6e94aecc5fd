// The OPC server's request body as the server frame hands it to the handler, over a loopback
// connection: with an exact length, a length the body falls short of, chunks framed by the client
// or chunk framing taken from the input. Every request gets one reply: 200 with a well-formed
// document, or 400 with a fault document or "Bad request".
//
// Input: byte 0 the framing (modulo 4), byte 1 the chunk size, the rest the body.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_check.hpp"
#include "kx/information_model/opc/server.hpp"
#include "kx/information_model/testing/sample_model.hpp"
#include "soap_request.hpp"

namespace opc_request_body_fuzz {

namespace {

std::string chunked(const std::string& body, std::size_t chunk) {
  std::string framed;
  char size_line[32];
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    const std::string part = body.substr(at, chunk);
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", part.size());
    framed += size_line + part + "\r\n";
  }
  return framed + "0\r\n\r\n";
}

std::string request_of(std::uint8_t framing, std::size_t chunk, const std::string& body) {
  std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: text/xml\r\n";
  switch (framing % 4) {
    case 0: return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    case 1: return head + "Content-Length: " + std::to_string(body.size() + chunk) + "\r\n\r\n" + body;
    case 2: return head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(body, chunk);
    default: return head + "Transfer-Encoding: chunked\r\n\r\n" + body;
  }
}

// Sends the request, ends the sending side and reads the reply until the server closes.
std::string send_request(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  kx::fuzz::check(fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0,
                  "a connection to the server");
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[16384];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    kx::fuzz::check(::poll(&ready, 1, 10000) == 1, "a reply within 10 s");
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

std::string unchunked(const std::string& framed) {
  std::string body;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = framed.find("\r\n", at);
    kx::fuzz::check(end != std::string::npos, "a chunk size line");
    const std::size_t size = std::strtoul(framed.substr(at, end - at).c_str(), nullptr, 16);
    if (size == 0) return body;
    kx::fuzz::check(end + 2 + size <= framed.size(), "a whole chunk");
    body += framed.substr(end + 2, size);
    at = end + 4 + size;
  }
}

}  // namespace

KX_FUZZ_TARGET(opc_request_body) {
  using namespace kx::information_model;
  static const auto model = testing::make_sample_model();
  static opc::Server server("127.0.0.1", model);
  static const std::uint16_t port = server.start();
  if (size < 2) return 0;
  const std::string body = kx::fuzz::text_of(data + 2, size - 2);
  const std::string reply = send_request(port, request_of(data[0], data[1] % 64 + 1, body));
  const std::size_t head_end = reply.find("\r\n\r\n");
  kx::fuzz::check(head_end != std::string::npos, "a reply with a header");
  const std::string head = reply.substr(0, head_end + 2);
  std::string content = reply.substr(head_end + 4);
  if (head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos) content = unchunked(content);
  const bool ok = head.rfind("HTTP/1.1 200 ", 0) == 0;
  kx::fuzz::check(ok || head.rfind("HTTP/1.1 400 ", 0) == 0, "status 200 or 400");
  if (!ok && content == "Bad request") return 0;
  try {
    opc::parse_request(content.data(), content.size());
  } catch (...) {
    kx::fuzz::check(false, "the reply is a well-formed document");
  }
  return 0;
}

}  // namespace opc_request_body_fuzz
