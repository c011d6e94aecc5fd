/*
 * Runs the provisioning HTTP service. The constructor starts the server and the Zeroconf
 * announcement only when no certificate exists, the certificate directory accepts a probe file and
 * a valid serial number arrives in the retained system-information message. Requests reach
 * handleRequest through the factory, one handler object each. POST generateKeyPair runs openssl
 * req in a detached thread that owns the child, and GET CSR reads what it wrote. The two PUT
 * uploads pass through read_body and read_multipart to install_certificate and set_password, which
 * share upload_mutex. Both uploads end in finish_installation, which queues the factory reset only
 * once the certificate and the password file both exist.
 */
#include "kx/kxcertificateinstaller/certificate_installer.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <istream>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/URI.h>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "kx/kxcertificateinstaller/certificate_upload.hpp"
#include "kx/gateway/connection.hpp"
#include "kx/gateway/exceptions.hpp"
#include "kx/gateway/hardware.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/serial_number.hpp"
#include "kx/gateway/status.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"
#include "kx/gateway/utils/file.hpp"
#include "kx/gateway/utils/process.hpp"
#include "kx/gateway/zeroconf.hpp"
#include "kx/gateway/zeroconf_service.hpp"
#include "kx/http_frame/http_frame.hpp"

namespace kx::gateway {

namespace {

// OpenSSL is run by absolute path and the password tool by name along PATH, since run_program
// looks up an argv[0] that has no slash.
constexpr const char* OPENSSL_TOOL = "/usr/bin/openssl";
constexpr const char* PASSWORD_TOOL = "mosquitto_passwd";
// Seconds the constructor waits for the retained system-information message; when it runs out, the
// installer stays idle.
constexpr double SYSTEM_INFO_WAIT_SECONDS = 10.0;
constexpr const char* SERVICE_TYPE = "_kx-certificate-deployment._tcp";
// Modes given to the private key by restrict_key and to the certificate and chain by
// write_file_atomically.
constexpr mode_t KEY_MODE = 0640;
constexpr mode_t CERTIFICATE_MODE = 0644;
// The broker of the bridge reads the key after dropping to this group's user.
constexpr const char* KEY_GROUP = "mosquitto";

// Every fixed path of this file passes through system_path before it is opened, tested or removed.
std::string path_of(std::string_view path) { return system_path(path); }

// symlink_status makes a dangling symlink count as present. With the error_code overload, a failed
// lookup yields false instead of throwing.
bool exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

// A file that is already gone is not an error, which lets generate clear old files
// unconditionally. Any other failure throws with errno.
void remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw std::system_error(errno, std::generic_category(), "cannot remove " + path);
  }
}

// Bound of the key and request files read back here (an RSA-4096 key in PEM is about 3.3 KiB).
constexpr std::size_t MAX_KEY_FILE_SIZE = 64 * 1024;

// Any exception from the bounded read yields an empty string. get_csr then reports no CSR, and
// install_certificate gets a key text from which openssl derives nothing.
std::string read_whole_file(const std::string& path) {
  try {
    return kx::utils::read_file(path, MAX_KEY_FILE_SIZE);
  } catch (const std::exception&) {
    return "";
  }
}

// Folds ASCII letters only, so the result does not depend on the locale.
std::string lower_case(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

// Owner read-write, group read, group of the broker; the others nothing.
void restrict_key(const std::string& path, spdlog::logger& logger) {
  if (const group* broker_group = ::getgrnam(KEY_GROUP)) {
    if (::chown(path.c_str(), static_cast<uid_t>(-1), broker_group->gr_gid) != 0) {
      logger.debug("could not hand {} to group {}", path, KEY_GROUP);
    }
  }
  if (::chmod(path.c_str(), KEY_MODE) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot set the mode of " + path);
  }
}

}  // namespace

// The input goes to openssl's standard input and its standard output is the result. Input that
// openssl cannot read gives an empty string.
std::string get_public_key(const std::string& input, KEY_SOURCE source) {
  const std::vector<std::string> argv =
      source == KEY_SOURCE::certificate
          ? std::vector<std::string>{OPENSSL_TOOL, "x509", "-pubkey", "-noout", "-outform", "pem"}
          : std::vector<std::string>{OPENSSL_TOOL, "pkey", "-pubout", "-outform", "pem"};
  return run_program(argv, input, true).output;
}

// Opening with trunc creates the probe file, and a failure to create it means the directory is not
// writable.
bool is_writable() {
  const std::string path = path_of(CERT_WRITE_TEST_PATH);
  std::ofstream probe(path, std::ios::trunc);
  if (!probe) {
    return false;
  }
  probe.close();
  std::filesystem::remove(path);
  return true;
}

// The server is always built, because the destructor calls stop_all on it, but it is started only
// at the end. Each early return below leaves running false and serial_number empty, so the
// installer does not serve.
CertificateInstaller::CertificateInstaller()
    : connection(Connection::get_instance("", path_of(MQTT_CONFIG_PATH))), logger(MqttLogger::get()) {
  http_frame::RequestPolicy policy;
  // Handlers read request bodies themselves, through read_body and drain_body.
  policy.body = http_frame::RequestPolicy::Body::read_by_handler;
  policy.abort_replies_at_end = true;
  server = std::make_unique<http_frame::Server>(std::make_unique<CertificateRequestHandlerFactory>(*this), policy,
                                                "0.0.0.0", CERTIFICATE_INSTALLER_PORT);

  if (exists(path_of(CERT_CERTIFICATE_PATH))) {
    logger->debug("certificate already installed");
    return;
  }
  logger->info("starting certificate installer");
  if (!is_writable()) {
    logger->debug("writing not possible");
    return;
  }
  nlohmann::json info;
  try {
    // A timeout is the only exception caught here. Other exceptions from the connection propagate
    // out of the constructor.
    info = connection.get_retained_message(std::string(TOPIC_SYSTEM_INFO), SYSTEM_INFO_WAIT_SECONDS);
  } catch (const RetainedMessageTimeoutException&) {
    logger->debug("can not receive system information");
    return;
  }
  try {
    // Expects an array whose second element holds serial_number as a string. A short array, a
    // missing key or another type throws and is handled like a missing message.
    serial_number = info.at(1).at("serial_number").get<std::string>();
  } catch (const std::exception& error) {
    logger->debug("can not receive system information: {}", error.what());
    return;
  }
  if (!is_safe_serial_number(serial_number)) {
    // The serial number is dumped as JSON, with invalid bytes replaced, so that a malformed value
    // can still be logged. It is then cleared so that no invalid value stays behind.
    logger->error("invalid serial number {}",
                  nlohmann::json(serial_number).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    logger->debug("can not receive system information");
    serial_number.clear();
    return;
  }
  // The lower-cased prefix plus serial number becomes the CN of the request that generate creates.
  common_name = lower_case(get_common_name_prefix() + serial_number);
  server->start();
  Zeroconf::getInstance()->createService(
      {ZeroconfService{"kxDevice (" + serial_number + ")", CERTIFICATE_INSTALLER_PORT, {}, SERVICE_TYPE}});
  running = true;
}

// Interrupts an openssl run that has not finished. The detached waiting thread holds its own
// shared_ptr to the KeyGeneration, so it stays valid after this object is gone.
CertificateInstaller::~CertificateInstaller() {
  {
    std::lock_guard<std::mutex> lock(generation_mutex);
    if (key_generation && !key_generation->done) {
      ::kill(key_generation->pid, SIGINT);
    }
  }
  server->stop_all(true);
}

bool CertificateInstaller::is_running() const { return running; }

// generation_mutex is held for the whole call, so two requests cannot start two runs. While a run
// is going, further calls return at once.
void CertificateInstaller::generate() {
  std::lock_guard<std::mutex> lock(generation_mutex);
  if (key_generation && !key_generation->done) {
    return;
  }
  const std::string key = path_of(CERT_KEY_PATH);
  const std::string request = path_of(CERT_REQUEST_PATH);
  // The old key, request and certificate are removed before the new run starts. This prevents a
  // certificate for a previous key from counting as installed. A removal failure throws before
  // anything is started.
  remove_file(key);
  remove_file(request);
  remove_file(path_of(CERT_CERTIFICATE_PATH));
  const std::vector<std::string> argv = {OPENSSL_TOOL, "req", "-nodes", "-newkey", "rsa:4096", "-sha256", "-keyout", key,
                                         "-out", request, "-subj", "/CN=" + common_name};
  // The child is started by the thread that waits for it, which lives as long as the child.
  auto generation = std::make_shared<KeyGeneration>();
  // Spawning happens in the thread. The promise carries either the child's pid or the spawn
  // failure back to this call, which blocks on start.get until one of them arrives.
  std::promise<pid_t> started;
  auto start = started.get_future();
  std::thread(MqttLogger::log_unhandled_exceptions("key generation", [generation, argv, started = std::move(started)]() mutable {
    std::optional<kx::utils::ChildProcess> child;
    try {
      kx::utils::ProcessOptions options(argv);
      options.output = kx::utils::ChildStream::inherit;
      // With the umask of 077, openssl creates the key with no group or other permissions.
      // restrict_key later grants group read once a certificate is installed.
      options.umask = 077;  // the key is never readable by others, not even for a moment
      child.emplace(std::move(options));
    } catch (const std::exception&) {
      started.set_exception(std::current_exception());
      return;
    }
    started.set_value(child->pid());
    try {
      child->wait();
    } catch (const std::exception&) {
    }
    // Set even when wait throws, so a later generate is never blocked forever by a child whose
    // wait failed.
    generation->done = true;
  }, true)).detach();
  try {
    generation->pid = start.get();
  } catch (const std::exception& error) {
    // A spawn failure leaves key_generation unchanged, so the next call retries.
    throw std::runtime_error(std::string("cannot start openssl: ") + error.what());
  }
  // Assigned only after the pid is known and still under the lock, so the destructor never signals
  // a pid of -1.
  key_generation = generation;
}

std::string CertificateInstaller::get_csr() const { return read_whole_file(path_of(CERT_REQUEST_PATH)); }

bool CertificateInstaller::is_certificate_installed() const { return exists(path_of(CERT_CERTIFICATE_PATH)); }

// The certificate is accepted only when the public key openssl derives from it equals the one
// derived from the stored private key. For example, a missing key file reads as "", its derived
// key is "", and any parseable certificate is rejected against it.
CertificateInstaller::Result CertificateInstaller::install_certificate(const std::string& certificate,
                                                                       const std::optional<std::string>& chain) {
  std::lock_guard<std::mutex> lock(upload_mutex);
  const std::string certificate_key = get_public_key(certificate, KEY_SOURCE::certificate);
  const std::string key_path = path_of(CERT_KEY_PATH);
  const std::string key = get_public_key(read_whole_file(key_path), KEY_SOURCE::private_key);
  // The empty check comes first because two empty outputs would compare equal when both inputs are
  // unreadable.
  if (certificate_key.empty() || certificate_key != key) {
    return Result::rejected;
  }
  // The chain is checked before anything is written, so a rejection leaves the files as they were.
  if (chain && !is_pem_certificate_chain(*chain)) {
    return Result::rejected;
  }
  try {
    // The chain first: a certificate present means the identity is complete.
    if (chain) {
      kx::utils::write_file_atomically(path_of(CERT_CHAIN_PATH), *chain, CERTIFICATE_MODE);
    }
    kx::utils::write_file_atomically(path_of(CERT_CERTIFICATE_PATH), certificate, CERTIFICATE_MODE);
    restrict_key(key_path, *logger);
  } catch (const std::exception& error) {
    logger->error("could not install certificate: {}", error.what());
    return Result::failed;
  }
  finish_installation();
  return Result::installed;
}

// The prefixes are read before the lock is taken. If the settings file cannot be read, the call
// returns rejected and nothing is touched.
CertificateInstaller::Result CertificateInstaller::set_password(const std::string& password) {
  const std::string prefixes_path = path_of(CERTIFICATE_INSTALLER_CONFIG_PATH);
  const auto prefixes = read_password_prefixes(prefixes_path);
  if (!prefixes) {
    logger->error("could not read password prefixes from {}", prefixes_path);
    return Result::rejected;
  }
  std::lock_guard<std::mutex> lock(upload_mutex);
  const std::string target = path_of(CERT_PASSWORD_FILE_PATH);
  const std::string temporary = target + ".tmp";
  // Removing a leftover temporary lets -c start a fresh file for the first account, and the other
  // two accounts are added to it.
  remove_file(temporary);
  // The passwords go to the tool's standard input (twice: entry and confirmation), never onto its
  // command line.
  const auto run = [&](std::vector<std::string> argv, const std::string& secret) {
    argv.insert(argv.begin(), PASSWORD_TOOL);
    return run_program(argv, secret + "\n" + secret + "\n", false).exit_status == 0;
  };
  // The develop and service accounts get their prefix put before the uploaded password, and
  // kx_user gets the password alone. Each run is evaluated before && all, so all three accounts
  // are attempted even after one fails.
  bool all = run({"-c", temporary, "kx_develop"}, prefixes->first + password);
  all = run({temporary, "kx_service"}, prefixes->second + password) && all;
  all = run({temporary, "kx_user"}, password) && all;
  bool replaced = false;
  if (all) {
    try {
      // The previous password file is replaced only after all three runs succeeded. On any failure
      // the temporary is deleted and the old file stays.
      kx::utils::commit_file_atomically(temporary, target);
      replaced = true;
    } catch (const std::system_error& error) {
      logger->error("could not install passwords: {}", error.what());
    }
  }
  if (!replaced) {
    ::unlink(temporary.c_str());
  }
  // Called on rejection too. It acts only when both files already exist.
  finish_installation();
  return replaced ? Result::installed : Result::rejected;
}

void CertificateInstaller::finish_installation() {
  // Both files present means provisioning is complete. The reset command's publish result is
  // checked by check_published, and the box status moves on.
  if (exists(path_of(CERT_CERTIFICATE_PATH)) && exists(path_of(CERT_PASSWORD_FILE_PATH))) {
    MqttLogger::check_published(
        connection.publish(std::string(TOPIC_SETTINGS_CMD), nlohmann::json{{"command", "queue_reset_factory_settings"}}),
        std::string(TOPIC_SETTINGS_CMD));
    update_status(STATUS::cloud_not_associated);
  }
}

Poco::Net::HTTPRequestHandler* CertificateRequestHandlerFactory::createRequestHandler(
    const Poco::Net::HTTPServerRequest&) {
  return new CertificateRequestHandler(installer);
}

namespace {

using Poco::Net::HTTPResponse;

// The body, or nothing when it is longer than MAX_UPLOAD_BODY (then not read further).
std::optional<std::string> read_body(Poco::Net::HTTPServerRequest& request) {
  // A declared length over the bound is refused without reading anything. drain_body later deals
  // with the unread bytes.
  if (request.hasContentLength() && request.getContentLength64() > static_cast<Poco::Int64>(MAX_UPLOAD_BODY)) {
    return std::nullopt;
  }
  // Reading up to one byte past the bound catches bodies without Content-Length. For example, a
  // 65536-byte body is kept, while 65537 bytes read back mean it is too long.
  std::string body(MAX_UPLOAD_BODY + 1, '\0');
  std::istream& stream = request.stream();
  stream.read(body.data(), static_cast<std::streamsize>(body.size()));
  body.resize(static_cast<std::size_t>(stream.gcount()));
  if (body.size() > MAX_UPLOAD_BODY) {
    return std::nullopt;
  }
  return body;
}

// Reads and drops what the client still sends after a refusal (bounded), so that closing the
// connection on unread data does not reset it before the client has read the reply. A client that
// reads the reply while it sends stops early; one that sends everything first is read to the end.
void drain_body(std::istream& stream) {
  // 256 × 64 KiB, so at most 16 MiB is read and dropped per refused request.
  constexpr std::size_t DRAIN_LIMIT = 256 * MAX_UPLOAD_BODY;
  char buffer[16384];
  std::size_t total = 0;
  try {
    while (stream && total < DRAIN_LIMIT) {
      stream.read(buffer, sizeof(buffer));
      total += static_cast<std::size_t>(stream.gcount());
    }
  } catch (const std::exception&) {
    // The client closed or reset the connection: nothing is left to read.
  }
}

// installed maps to 200 and rejected to 409. failed, and any value not listed, falls through to
// 500.
HTTPResponse::HTTPStatus status_of(CertificateInstaller::Result result) {
  switch (result) {
    case CertificateInstaller::Result::installed:
      return HTTPResponse::HTTP_OK;
    case CertificateInstaller::Result::rejected:
      return HTTPResponse::HTTP_CONFLICT;
    case CertificateInstaller::Result::failed:
      break;
  }
  return HTTPResponse::HTTP_INTERNAL_SERVER_ERROR;
}

HTTPResponse::HTTPStatus upload_certificate(CertificateInstaller& installer, Poco::Net::HTTPServerRequest& request) {
  const auto body = read_body(request);
  if (!body) {
    return HTTPResponse::HTTP_BAD_REQUEST;
  }
  const auto parts = read_multipart(*body);
  if (!parts) {
    return HTTPResponse::HTTP_BAD_REQUEST;
  }
  // The certificate travels in the part named "key". A missing or empty part is a malformed
  // request (400), not a rejection (409).
  const auto certificate = parts->find("key");
  if (certificate == parts->end() || certificate->second.empty()) {
    return HTTPResponse::HTTP_BAD_REQUEST;
  }
  std::optional<std::string> chain;
  // The chain is optional, but when its part is present it must not be empty.
  if (const auto found = parts->find("chain"); found != parts->end()) {
    if (found->second.empty()) {
      return HTTPResponse::HTTP_BAD_REQUEST;
    }
    chain = found->second;
  }
  return status_of(installer.install_certificate(certificate->second, chain));
}

HTTPResponse::HTTPStatus upload_password(CertificateInstaller& installer, Poco::Net::HTTPServerRequest& request) {
  const auto body = read_body(request);
  if (!body) {
    return HTTPResponse::HTTP_BAD_REQUEST;
  }
  const auto parts = read_multipart(*body);
  if (!parts) {
    return HTTPResponse::HTTP_BAD_REQUEST;
  }
  const auto password = parts->find("password");
  // Passwords with CR, LF or NUL, or longer than MAX_PASSWORD_LENGTH, are refused here, before any
  // tool runs, because each password is fed to mosquitto_passwd as lines on standard input.
  if (password == parts->end() || password->second.empty() || !is_acceptable_password(password->second)) {
    return HTTPResponse::HTTP_BAD_REQUEST;
  }
  return status_of(installer.set_password(password->second));
}

}  // namespace

void CertificateRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                              Poco::Net::HTTPServerResponse& response) {
  // Only the path of the URI is matched, so a query string does not change the route.
  const std::string path = Poco::URI(request.getURI()).getPath();
  const std::string& method = request.getMethod();
  std::string body;
  // A method or path not listed below, or a GET of the CSR while none exists, ends as 404.
  HTTPResponse::HTTPStatus status = HTTPResponse::HTTP_NOT_FOUND;
  if (method == "POST" && path == "/v1/certificate/generateKeyPair") {
    installer.generate();
    status = HTTPResponse::HTTP_OK;
  } else if (method == "GET" && path == "/v1/certificate/CSR") {
    body = installer.get_csr();
    status = body.empty() ? HTTPResponse::HTTP_NOT_FOUND : HTTPResponse::HTTP_OK;
  } else if (method == "PUT" && path == "/v1/certificate") {
    status = upload_certificate(installer, request);
  } else if (method == "PUT" && path == "/v1/password") {
    status = upload_password(installer, request);
  } else if (method == "HEAD" && path == "/v1/certificate") {
    // 204 is the "no certificate" answer to HEAD, and it is also why no Content-Length is set for
    // that status below.
    status = installer.is_certificate_installed() ? HTTPResponse::HTTP_OK : HTTPResponse::HTTP_NO_CONTENT;
  }
  // Only 400 can leave part of the request body unread, because every other outcome either read
  // the whole body or has none. So only a 400 closes the connection and drains what is left.
  const bool refused = status == HTTPResponse::HTTP_BAD_REQUEST;
  if (refused) {
    response.setKeepAlive(false);  // an unread rest of the body ends the connection
  }
  response.setStatusAndReason(status);
  if (status != HTTPResponse::HTTP_NO_CONTENT) {
    response.setContentLength(static_cast<std::streamsize>(body.size()));
  }
  // The reply is flushed before draining, so the client can read it while it is still sending.
  std::ostream& out = response.send();
  out << body;
  out.flush();
  if (refused) {
    drain_body(request.stream());
  }
}

}  // namespace kx::gateway
