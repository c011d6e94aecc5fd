/*
 * Public face of the REST server, built on a private Implementation. The Implementation creates
 * the document factory, keeps a plain pointer to it for set_data, and hands ownership of it to an
 * http_frame::Server configured with REQUEST_POLICY. Start, stop and port queries go to that
 * server. Document updates go straight to the factory, whose own mutex lets them run while
 * requests are being served.
 */
#include "kx/restserver/simple_rest_server.hpp"

#include "kx/http_frame/http_frame.hpp"
#include "query_handlers.hpp"

namespace kx::restserver {

class SimpleRestServer::Implementation {
public:
  Implementation(const Documents& documents, const std::string& address, std::uint16_t port,
                 const std::string& certificate, const std::string& key)
      : Implementation(std::make_unique<SimpleJsonRestQueryHandlerFactory>(documents), address, port, certificate,
                       key) {}

  // The server owns the factory and outlives every use of the plain pointer here.
  SimpleJsonRestQueryHandlerFactory* factory;
  // Must stay declared after factory: members are initialised in declaration order, so factory
  // reads owned.get() before the server constructor moves owned away. Swapping the two would leave
  // factory null.
  http_frame::Server server;

private:
  // Taking the factory as a unique_ptr lets one object be both pointed to and moved into the
  // server within a single initialiser list.
  Implementation(std::unique_ptr<SimpleJsonRestQueryHandlerFactory> owned, const std::string& address,
                 std::uint16_t port, const std::string& certificate, const std::string& key)
      : factory(owned.get()), server(std::move(owned), REQUEST_POLICY, address, port, certificate, key) {}
};

// The other three constructors delegate here, passing 0 for a missing port and empty strings for a
// missing certificate and key. tls is whatever http_frame::tls_requested makes of those two
// strings.
SimpleRestServer::SimpleRestServer(const std::string& address, const std::uint16_t& port,
                                   const std::string& certificate, const std::string& key,
                                   const Documents& documents)
    : tls(http_frame::tls_requested(certificate, key)),
      implementation(std::make_unique<Implementation>(documents, address, port, certificate, key)) {}

SimpleRestServer::SimpleRestServer(const std::string& address, const std::uint16_t& port,
                                   const Documents& documents)
    : SimpleRestServer(address, port, "", "", documents) {}

SimpleRestServer::SimpleRestServer(const std::string& address, const Documents& documents)
    : SimpleRestServer(address, 0, "", "", documents) {}

SimpleRestServer::SimpleRestServer(const std::string& address, const std::string& certificate,
                                   const std::string& key, const Documents& documents)
    : SimpleRestServer(address, 0, certificate, key, documents) {}

SimpleRestServer::~SimpleRestServer() = default;

std::uint16_t SimpleRestServer::start() { return implementation->server.start(); }

void SimpleRestServer::stop() { implementation->server.stop(); }

void SimpleRestServer::stop_all(bool abort_current) { implementation->server.stop_all(abort_current); }

std::uint16_t SimpleRestServer::get_port() const { return implementation->server.port(); }

bool SimpleRestServer::get_tls_enabled() const { return tls; }

void SimpleRestServer::set_data(const std::string& path, const nlohmann::json& document) {
  implementation->factory->set_data(path, document);
}

void SimpleRestServer::set_data(const Documents& documents) { implementation->factory->set_data(documents); }

} // namespace kx::restserver
