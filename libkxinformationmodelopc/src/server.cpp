#include "kx/information_model/opc/server.hpp"

#include "kx/http_frame/http_frame.hpp"
#include "query_handler.hpp"

namespace kx::information_model::opc {

class Server::Implementation : public http_frame::ListeningServer {
public:
  using ListeningServer::ListeningServer;
};

Server::Server(const std::string& address, const std::uint16_t& port, const std::string& certificate,
               const std::string& key, const std::shared_ptr<InformationModel>& model)
    : implementation(std::make_unique<Implementation>(new QueryHandlerFactory(model), address, port, certificate, key)),
      tls(http_frame::tls_requested(certificate, key)) {}

Server::Server(const std::string& address, const std::uint16_t& port, const std::shared_ptr<InformationModel>& model)
    : Server(address, port, "", "", model) {}

Server::Server(const std::string& address, const std::shared_ptr<InformationModel>& model)
    : Server(address, 0, "", "", model) {}

Server::Server(const std::string& address, const std::string& certificate, const std::string& key,
               const std::shared_ptr<InformationModel>& model)
    : Server(address, 0, certificate, key, model) {}

Server::~Server() {
  // Connections end before the TLS library is released; then the server is destroyed.
  http_frame::stop_server(*implementation, tls);
  implementation.reset();
}

std::uint16_t Server::start() {
  implementation->start();
  return get_port();
}

void Server::stop() { implementation->stop(); }

std::uint16_t Server::get_port() const { return implementation->socket().address().port(); }

std::string Server::get_address() const { return implementation->socket().address().host().toString(); }

bool Server::is_tls_enabled() const { return tls; }

} // namespace kx::information_model::opc
