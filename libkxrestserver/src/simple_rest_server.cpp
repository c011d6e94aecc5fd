#include "kx/restserver/simple_rest_server.hpp"

#include "kx/http_frame/http_frame.hpp"
#include "query_handlers.hpp"

namespace kx::restserver {

class SimpleRestServer::Implementation {
public:
  Implementation(const Documents& documents, const std::string& address, std::uint16_t port,
                 const std::string& certificate, const std::string& key)
      : Implementation(new SimpleJsonRestQueryHandlerFactory(documents), address, port, certificate, key) {}

  // The HTTP server and its connections hold the factory; the server outlives every use of the
  // plain pointer here, and the last reference is always released inside the HTTP library.
  SimpleJsonRestQueryHandlerFactory* factory;
  Poco::Net::HTTPServer server;

private:
  Implementation(Poco::SharedPtr<SimpleJsonRestQueryHandlerFactory> shared, const std::string& address,
                 std::uint16_t port, const std::string& certificate, const std::string& key)
      : factory(shared.get()),
        server(shared, http_frame::make_listening_socket(address, port, certificate, key),
               new Poco::Net::HTTPServerParams) {}
};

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

SimpleRestServer::~SimpleRestServer() {
  // Every connection is shut down, replies in progress too, before the TLS library is released.
  implementation->server.stopAll(true);
  if (tls) {
    Poco::Net::uninitializeSSL();
  }
  implementation.reset();
}

std::uint16_t SimpleRestServer::start() {
  implementation->server.start();
  return get_port();
}

void SimpleRestServer::stop() { implementation->server.stop(); }

void SimpleRestServer::stop_all(bool abort_current) { implementation->server.stopAll(abort_current); }

std::uint16_t SimpleRestServer::get_port() const { return implementation->server.socket().address().port(); }

bool SimpleRestServer::get_tls_enabled() const { return tls; }

void SimpleRestServer::set_data(const std::string& path, const nlohmann::json& document) {
  implementation->factory->set_data(path, document);
}

void SimpleRestServer::set_data(const Documents& documents) { implementation->factory->set_data(documents); }

} // namespace kx::restserver
