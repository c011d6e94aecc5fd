#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kx::restserver {

/// Serves fixed JSON documents, one per request path, over HTTP, or over TLS 1.2 when a
/// certificate and a key are given. Any method gets the document; the query string takes no part
/// in the lookup. The socket is bound and listening once constructed.
class SimpleRestServer {
public:
  using Documents = std::map<std::string, nlohmann::json>;

  SimpleRestServer(const std::string& address, const std::uint16_t& port, const std::string& certificate,
                   const std::string& key, const Documents& documents);
  SimpleRestServer(const std::string& address, const std::uint16_t& port, const Documents& documents);
  SimpleRestServer(const std::string& address, const Documents& documents);
  SimpleRestServer(const std::string& address, const std::string& certificate, const std::string& key,
                   const Documents& documents);
  SimpleRestServer(const SimpleRestServer&) = delete;
  SimpleRestServer& operator=(const SimpleRestServer&) = delete;
  /// Stops the server and closes every connection, aborting replies in progress.
  virtual ~SimpleRestServer();

  /// Starts answering requests on the HTTP library's threads; returns get_port().
  std::uint16_t start();
  /// Stops accepting connections; accepted ones are served to their end.
  void stop();
  /// Stops the server and all its connections; with abort_current, replies in progress as well.
  void stop_all(bool abort_current);

  std::uint16_t get_port() const;
  bool get_tls_enabled() const;

  /// Stores the document under the path, replacing the one stored there. Replies already being
  /// written keep the document they started with.
  void set_data(const std::string& path, const nlohmann::json& document);
  /// Replaces the whole set: paths it does not hold are no longer served.
  void set_data(const Documents& documents);

private:
  class Implementation;

  bool tls;
  std::unique_ptr<Implementation> implementation;
};

} // namespace kx::restserver
