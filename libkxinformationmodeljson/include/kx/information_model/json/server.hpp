#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kx/information_model/structure/information_model.hpp"

namespace kx::information_model::json {

/// The JSON HTTP server of one information model: items under /v1/items, events under
/// /v1/events, with TLS 1.2 when a certificate and a key are given. The socket is bound and
/// listening once constructed. Read-only: no request changes the model or its event store.
class Server {
public:
  class Implementation;

  Server(const std::string& address, const std::uint16_t& port, const std::string& certificate,
         const std::string& key, const std::shared_ptr<InformationModel>& model);
  Server(const std::string& address, const std::uint16_t& port, const std::shared_ptr<InformationModel>& model);
  Server(const std::string& address, const std::shared_ptr<InformationModel>& model);
  Server(const std::string& address, const std::string& certificate, const std::string& key,
         const std::shared_ptr<InformationModel>& model);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  /// Stops all connections (requests in progress complete), then releases TLS.
  virtual ~Server();

  /// Starts accepting connections; returns get_port().
  std::uint16_t start();
  /// Stops accepting connections; accepted ones are served to their end.
  void stop();

  std::uint16_t get_port() const;
  std::string get_address() const;
  bool is_tls_enabled() const;

private:
  std::unique_ptr<Implementation> implementation;
  bool tls;
};

} // namespace kx::information_model::json
