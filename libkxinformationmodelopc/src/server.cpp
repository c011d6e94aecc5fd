/*
 * Builds an http_frame server whose request handlers come from a QueryHandlerFactory over the
 * given model. Its request policy leaves the body for the handler to read, up to MAX_REQUEST_SIZE.
 * The shorter constructors delegate with an empty certificate and key, and with port 0 where none
 * is given. Start, stop, port and address are passed straight to the wrapped server.
 */
#include "kx/information_model/opc/server.hpp"

#include "kx/http_frame/http_frame.hpp"
#include "query_handler.hpp"
#include "soap_request.hpp"

namespace kx::information_model::opc {

namespace {

// The handler reads the SOAP body itself, up to MAX_REQUEST_SIZE.
http_frame::RequestPolicy request_policy() {
  http_frame::RequestPolicy policy;
  // The frame does not consume the body, so the handler's own bounded read and drain see all of
  // it.
  policy.body = http_frame::RequestPolicy::Body::read_by_handler;
  policy.max_body = MAX_REQUEST_SIZE;
  return policy;
}

} // namespace

class Server::Implementation : public http_frame::Server {
public:
  using http_frame::Server::Server;
};

Server::Server(const std::string& address, const std::uint16_t& port, const std::string& certificate,
               const std::string& key, const std::shared_ptr<InformationModel>& model)
    : implementation(std::make_unique<Implementation>(std::make_unique<QueryHandlerFactory>(model), request_policy(),
                                                      address, port, certificate, key)),
      tls(implementation->tls_enabled()) {}

Server::Server(const std::string& address, const std::uint16_t& port, const std::shared_ptr<InformationModel>& model)
    : Server(address, port, "", "", model) {}

Server::Server(const std::string& address, const std::shared_ptr<InformationModel>& model)
    : Server(address, 0, "", "", model) {}

Server::Server(const std::string& address, const std::string& certificate, const std::string& key,
               const std::shared_ptr<InformationModel>& model)
    : Server(address, 0, certificate, key, model) {}

Server::~Server() = default;

// Returns the port that the wrapped server reports on start, which is what callers passing port 0
// need.
std::uint16_t Server::start() { return implementation->start(); }

void Server::stop() { implementation->stop(); }

std::uint16_t Server::get_port() const { return implementation->port(); }

std::string Server::get_address() const { return implementation->address(); }

bool Server::is_tls_enabled() const { return tls; }

} // namespace kx::information_model::opc
