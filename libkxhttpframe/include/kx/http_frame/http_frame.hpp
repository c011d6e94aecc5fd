#pragma once

// The HTTP server of the system's servers: an optional TLS 1.2 context, a plain or secure server
// socket with a backlog of 64, the HTTP library's default server parameters, and a declared
// request policy applied around every handler. Header-only on purpose: every server library
// compiles it in.

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/SharedPtr.h>
#include <Poco/URI.h>

namespace kx::http_frame {

inline constexpr int BACKLOG = 64;
// Anonymous and unencrypted suites are excluded: "TLSv1.2" alone admits them.
inline constexpr const char* CIPHER_LIST = "TLSv1.2:!aNULL:!eNULL";

/// What a server accepts of a request before its handler runs, and what becomes of a body.
struct RequestPolicy {
  /// What happens to a request body.
  enum class Body {
    /// The handler reads it; what it leaves unread is read and dropped afterwards, up to max_body.
    read_by_handler,
    /// Read and dropped, up to max_body, before the handler runs.
    dropped,
  };

  /// Longest request target (path and query) answered; a longer one gets 414 with
  /// TARGET_TOO_LONG_TEXT. 0: no bound of its own.
  std::size_t max_target_length = 0;
  /// A target that is no URI gets 400 with an empty body.
  bool check_target = false;
  Body body = Body::dropped;
  /// Past this much unread body the connection closes with the reply, so that what follows is
  /// never taken for a request.
  std::size_t max_body = 64 * 1024;
  /// At destruction, replies in progress are aborted instead of completed.
  bool abort_replies_at_end = false;
};

/// The reason text of a 414 answer (the bound given).
inline std::string target_too_long_text(std::size_t max_length) {
  return "URI length exceeds the configured limit of " + std::to_string(max_length) + " characters";
}

/// The refusal of a request target by the policy's rules.
struct TargetRefusal {
  Poco::Net::HTTPResponse::HTTPStatus status;
  std::string text;
};

/// The policy's refusal of a request target: over-long targets first, then targets that are no URI.
inline std::optional<TargetRefusal> refuse_target(const std::string& target, const RequestPolicy& policy) {
  if (policy.max_target_length != 0 && target.size() > policy.max_target_length) {
    return TargetRefusal{Poco::Net::HTTPResponse::HTTP_REQUEST_URI_TOO_LONG,
                         target_too_long_text(policy.max_target_length)};
  }
  if (policy.check_target) {
    try {
      std::vector<std::string> segments;
      Poco::URI(target).getPathSegments(segments);
    } catch (const Poco::Exception&) {
      return TargetRefusal{Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, ""};
    }
  }
  return std::nullopt;
}

/// Reads and drops the rest of the request body, at most limit bytes; false when more remains.
/// A request with neither a length nor chunks has no body to read.
inline bool drop_body(Poco::Net::HTTPServerRequest& request, std::size_t limit) {
  if (!request.hasContentLength() && !request.getChunkedTransferEncoding()) {
    return true;
  }
  std::istream& body = request.stream();
  body.ignore(static_cast<std::streamsize>(limit) + 1);
  return body.eof();
}

/// One count of the process's TLS library initialisation, held while the object lives.
class TlsLibrary {
public:
  explicit TlsLibrary(bool needed) : held(needed) {
    if (held) {
      Poco::Net::initializeSSL();
    }
  }
  ~TlsLibrary() {
    if (held) {
      Poco::Net::uninitializeSSL();
    }
  }
  TlsLibrary(const TlsLibrary&) = delete;
  TlsLibrary& operator=(const TlsLibrary&) = delete;

  bool enabled() const { return held; }

private:
  bool held;
};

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

/// The bound, listening socket; with TLS (the library held by a TlsLibrary) it installs the
/// server context as the default.
inline Poco::Net::ServerSocket make_listening_socket(const std::string& address, std::uint16_t port,
                                                     const std::string& certificate, const std::string& key) {
  const Poco::Net::SocketAddress socket_address(address, port);
  if (!tls_requested(certificate, key)) {
    return listen_on<Poco::Net::ServerSocket>(socket_address);
  }
  Poco::Net::Context::Ptr context =
      new Poco::Net::Context(Poco::Net::Context::TLSV1_2_SERVER_USE, key, certificate, "",
                             Poco::Net::Context::VERIFY_RELAXED, 9, false, CIPHER_LIST);
  Poco::Net::SSLManager::instance().initializeServer(nullptr, nullptr, context);
  return listen_on<Poco::Net::SecureServerSocket>(socket_address);
}

namespace detail {

inline void send_refusal(Poco::Net::HTTPServerResponse& response, const TargetRefusal& refusal) {
  response.setStatusAndReason(refusal.status);
  response.setChunkedTransferEncoding(true);
  response.setContentType("text/plain");
  std::ostream& out = response.send();
  out.write(refusal.text.data(), static_cast<std::streamsize>(refusal.text.size()));
  out.flush();
}

// Runs the handler (or the refusal) inside the policy's body rules.
class PolicyHandler : public Poco::Net::HTTPRequestHandler {
public:
  PolicyHandler(RequestPolicy policy, std::unique_ptr<Poco::Net::HTTPRequestHandler> handler,
                std::optional<TargetRefusal> refusal)
      : policy(std::move(policy)), handler(std::move(handler)), refusal(std::move(refusal)) {}

  void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
    if (policy.body == RequestPolicy::Body::dropped || refusal) {
      drop(request, response);
    }
    if (refusal) {
      send_refusal(response, *refusal);
    } else if (handler) {
      handler->handleRequest(request, response);
    }
    if (response.getKeepAlive()) {
      drop(request, response);
    }
  }

private:
  void drop(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) const {
    bool all = false;
    try {
      all = drop_body(request, policy.max_body);
    } catch (const std::exception&) {
      // The client stopped sending: the connection cannot carry another request.
    }
    if (!all) {
      response.setKeepAlive(false);
    }
  }

  const RequestPolicy policy;
  std::unique_ptr<Poco::Net::HTTPRequestHandler> handler;
  std::optional<TargetRefusal> refusal;
};

// Owns the server's factory; wraps each handler it makes in the policy.
class PolicyFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
  PolicyFactory(std::unique_ptr<Poco::Net::HTTPRequestHandlerFactory> factory, RequestPolicy policy)
      : factory(std::move(factory)), policy(std::move(policy)) {}

  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override {
    std::optional<TargetRefusal> refusal = refuse_target(request.getURI(), policy);
    std::unique_ptr<Poco::Net::HTTPRequestHandler> handler;
    if (!refusal) {
      handler.reset(factory->createRequestHandler(request));
    }
    return new PolicyHandler(policy, std::move(handler), std::move(refusal));
  }

private:
  std::unique_ptr<Poco::Net::HTTPRequestHandlerFactory> factory;
  const RequestPolicy policy;
};

}  // namespace detail

/// An HTTP server (plain, or TLS 1.2 when a certificate and a key are given) over the owned
/// handler factory, with the request policy applied around every handler. The socket is bound
/// and listening once constructed. Destruction stops every connection (replies in progress
/// complete, or are aborted as the policy says) before the TLS library is released.
class Server {
public:
  Server(std::unique_ptr<Poco::Net::HTTPRequestHandlerFactory> factory, const RequestPolicy& policy,
         const std::string& address, std::uint16_t port, const std::string& certificate = "",
         const std::string& key = "")
      : tls(tls_requested(certificate, key)),
        abort_at_end(policy.abort_replies_at_end),
        server(Poco::makeShared<detail::PolicyFactory>(std::move(factory), policy),
               make_listening_socket(address, port, certificate, key), new Poco::Net::HTTPServerParams) {}
  ~Server() { server.stopAll(abort_at_end); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Starts accepting connections; returns port().
  std::uint16_t start() {
    server.start();
    return port();
  }
  /// Stops accepting connections; accepted ones are served to their end.
  void stop() { server.stop(); }
  /// Stops the server and all its connections; with abort_current, replies in progress as well.
  void stop_all(bool abort_current) { server.stopAll(abort_current); }

  std::uint16_t port() const { return server.socket().address().port(); }
  std::string address() const { return server.socket().address().host().toString(); }
  bool tls_enabled() const { return tls.enabled(); }

private:
  TlsLibrary tls;  // first member: released after the server is gone
  bool abort_at_end;
  Poco::Net::HTTPServer server;
};

}  // namespace kx::http_frame
