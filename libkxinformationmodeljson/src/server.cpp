/*
 * Puts the JSON information-model API on an HTTP or HTTPS listener by holding an
 * http_frame::Server behind a private Implementation pointer. Every constructor ends in the
 * five-argument one. That one hands the listener a QueryHandlerFactory over the shared model and a
 * request policy that caps and checks the target and drops any body. The shorter forms pass port 0
 * or an empty certificate and key. start, stop, get_port and get_address forward to the listener,
 * while the TLS flag is read once at construction.
 */
#include "kx/information_model/json/server.hpp"

#include "kx/http_frame/http_frame.hpp"
#include "query_handler_factory.hpp"

namespace kx::information_model::json {

namespace {

// No handler reads a body: it is dropped before the reply.
http_frame::RequestPolicy request_policy() {
  http_frame::RequestPolicy policy;
  policy.max_target_length = MAX_URI_LENGTH;
  policy.check_target = true;
  policy.body = http_frame::RequestPolicy::Body::dropped;
  return policy;
}

} // namespace

class Server::Implementation : public http_frame::Server {
public:
  using http_frame::Server::Server;
};

// tls is taken from implementation, so implementation must already be constructed when tls is
// initialised.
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

std::uint16_t Server::start() { return implementation->start(); }

void Server::stop() { implementation->stop(); }

std::uint16_t Server::get_port() const { return implementation->port(); }

std::string Server::get_address() const { return implementation->address(); }

bool Server::is_tls_enabled() const { return tls; }

} // namespace kx::information_model::json
