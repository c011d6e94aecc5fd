#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>

namespace kx::http_frame {
class Server;
}
namespace spdlog {
class logger;
}

namespace kx::gateway {

class Connection;

/// Port of the installer's HTTP service, on all interfaces.
inline constexpr unsigned short CERTIFICATE_INSTALLER_PORT = 9082;
/// The installer's settings: the two password prefixes, root-only.
inline constexpr const char* CERTIFICATE_INSTALLER_CONFIG_PATH = "/etc/korvalune/gateway/certificate_installer.conf";
inline constexpr const char* CERT_REQUEST_PATH = "/cert/certificate_request.csr";
inline constexpr const char* CERT_PASSWORD_FILE_PATH = "/cert/kxwebinterface_pwfile";
inline constexpr const char* CERT_WRITE_TEST_PATH = "/cert/write_test.txt";

/// Provisions a fresh appliance over plain HTTP: generates its key pair and CSR, installs the
/// certificate signed for that key and writes the broker password file of its three accounts;
/// once both are present it asks the settings manager for a factory reset. It serves only while no
/// certificate is installed, the certificate directory is writable and the serial number is known.
class CertificateInstaller {
 public:
  enum class Result { installed, rejected, failed };

  CertificateInstaller();
  virtual ~CertificateInstaller();
  CertificateInstaller(const CertificateInstaller&) = delete;
  CertificateInstaller& operator=(const CertificateInstaller&) = delete;

  bool is_running() const;
  /// Starts key-pair and CSR generation in the background unless one is still running.
  void generate();
  /// The CSR's text; empty when there is none.
  std::string get_csr() const;
  bool is_certificate_installed() const;
  /// installed, rejected (not a certificate of the current key, or a chain that is not only
  /// certificates) or failed (a file could not be written).
  Result install_certificate(const std::string& certificate, const std::optional<std::string>& chain);
  /// installed when all three accounts were written and the file replaced; rejected otherwise,
  /// the previous file then stays.
  Result set_password(const std::string& password);
  /// With both the certificate and the password file present: the factory-reset request and the
  /// box status cloud_not_associated.
  void finish_installation();

 private:
  struct KeyGeneration {
    pid_t pid = -1;
    std::atomic<bool> done{false};
  };

  Connection& connection;
  std::shared_ptr<spdlog::logger> logger;
  std::unique_ptr<http_frame::Server> server;
  std::shared_ptr<KeyGeneration> key_generation;
  std::mutex generation_mutex;
  std::mutex upload_mutex;  ///< one certificate or password upload at a time
  std::string serial_number;
  std::string common_name;
  bool running = false;
};

/// One handler per request, over the installer the factory was given.
class CertificateRequestHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit CertificateRequestHandlerFactory(CertificateInstaller& installer) : installer(installer) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

 private:
  CertificateInstaller& installer;
};

class CertificateRequestHandler : public Poco::Net::HTTPRequestHandler {
 public:
  explicit CertificateRequestHandler(CertificateInstaller& installer) : installer(installer) {}
  void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

 private:
  CertificateInstaller& installer;
};

/// Which input get_public_key reads.
enum class KEY_SOURCE { certificate, private_key };
/// The public key, PEM, that openssl derives from the input; empty when it writes nothing.
std::string get_public_key(const std::string& input, KEY_SOURCE source);
/// Whether the certificate directory can be written (a probe file is created and removed).
bool is_writable();

}  // namespace kx::gateway
