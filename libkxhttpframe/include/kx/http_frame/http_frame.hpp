#pragma once

// The listener of the HTTP servers: an optional TLS 1.2 context, a plain or secure server socket
// with a backlog of 64 and the HTTP library's default server parameters. Header-only on purpose:
// every server library compiles it in.

#include <cstdint>
#include <string>

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

namespace kx::http_frame {

inline constexpr int BACKLOG = 64;
// Anonymous and unencrypted suites are excluded: "TLSv1.2" alone admits them.
inline constexpr const char* CIPHER_LIST = "TLSv1.2:!aNULL:!eNULL";

/// TLS is used when both a certificate and a key file are given.
inline bool tls_requested(const std::string& certificate, const std::string& key) {
  return !certificate.empty() && !key.empty();
}

// Bound without SO_REUSEPORT, so that a port in use fails instead of being shared.
template <typename Socket>
Socket listen_on(const Poco::Net::SocketAddress& address) {
  Socket socket;
  socket.bind(address, true, false);
  socket.listen(BACKLOG);
  return socket;
}

/// The bound, listening socket. With TLS it takes one count of the process's TLS initialisation
/// and installs the server context as the default; when it throws, it has released that count.
inline Poco::Net::ServerSocket make_listening_socket(const std::string& address, std::uint16_t port,
                                                     const std::string& certificate, const std::string& key) {
  const Poco::Net::SocketAddress socket_address(address, port);
  if (!tls_requested(certificate, key)) {
    return listen_on<Poco::Net::ServerSocket>(socket_address);
  }
  Poco::Net::initializeSSL();
  try {
    Poco::Net::Context::Ptr context =
        new Poco::Net::Context(Poco::Net::Context::TLSV1_2_SERVER_USE, key, certificate, "",
                               Poco::Net::Context::VERIFY_RELAXED, 9, false, CIPHER_LIST);
    Poco::Net::SSLManager::instance().initializeServer(nullptr, nullptr, context);
    return listen_on<Poco::Net::SecureServerSocket>(socket_address);
  } catch (...) {
    Poco::Net::uninitializeSSL();
    throw;
  }
}

/// An HTTP server with default parameters on a socket of make_listening_socket.
class ListeningServer : public Poco::Net::HTTPServer {
public:
  ListeningServer(Poco::Net::HTTPRequestHandlerFactory::Ptr factory, const std::string& address, std::uint16_t port,
                  const std::string& certificate, const std::string& key)
      : Poco::Net::HTTPServer(factory, make_listening_socket(address, port, certificate, key),
                              new Poco::Net::HTTPServerParams) {}
};

/// Ends a server built on the listener: connections are stopped (requests in progress complete)
/// before the TLS count taken by make_listening_socket is released.
inline void stop_server(Poco::Net::HTTPServer& server, bool tls) {
  server.stopAll(false);
  if (tls) {
    Poco::Net::uninitializeSSL();
  }
}

}  // namespace kx::http_frame
