#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "kx/gateway/utils/process.hpp"
#include "kx/testsupport/avahi_rig.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/network_namespace.hpp"
#include "kx/testsupport/notify_socket.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"

namespace {

namespace fs = std::filesystem;
using kx::testsupport::read_file;
using kx::testsupport::wait_for;

// Topic root shared by the log, settings, status and system info topics.
const std::string ROOT = "com/korvalune/gateway";
// Serial published in the system info; the CSR's subject CN ends in its lower-case form.
const std::string SERIAL = "QX3R7tz5KW2M";
const std::string URL = "http://127.0.0.1:9082";
// Prefixes of 6 and 9 characters, the lengths the program requires.
const std::string PREFIXES = R"({"develop_password_prefix":"dev123","service_password_prefix":"svc123456"})";

// System info payload: a list of single-field objects, with the serial substituted in.
std::string info(const std::string& serial) {
  return R"([{"device_model":"Solvanta box 2"},{"serial_number":")" + serial +
         R"("},{"software_version":"1.2.0.0"},{"mac_address_ethernet":"00:11:22:33:44:55"}])";
}

// Returns (exit status, standard output) of the command.
std::pair<int, std::string> run(const std::vector<std::string>& argv) { return kx::utils::get_process_output(argv); }

// A client that sends its whole upload before it reads: the status line of the reply, or the
// error that ended the exchange.
std::string put_then_read(const std::string& target, std::size_t body_size) {
  // Connects straight to port 9082 on loopback, bypassing curl's upload handling.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(9082);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "connect failed";
  }
  // The body is only 'x' bytes, not a real multipart body; only its declared and sent size differ
  // between calls.
  const std::string request = "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                              "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                              std::to_string(body_size) + "\r\n\r\n" + std::string(body_size, 'x');
  std::string result;
  for (std::size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL turns a peer close during sending into an EPIPE error instead of a SIGPIPE that
    // would kill the test.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      result = std::string("send: ") + std::strerror(errno);
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  if (result.empty()) {
    char buffer[4096];
    std::string reply;
    ssize_t n = 0;
    // The CRLF check looks at data already held. The loop therefore ends on the recv after the
    // chunk carrying CRLF, or when the peer closes.
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0 && reply.find("\r\n") == std::string::npos) {
      reply.append(buffer, static_cast<std::size_t>(n));
    }
    // A recv error counts only if nothing arrived; otherwise the reply's first line is returned.
    result = n < 0 && reply.empty() ? std::string("recv: ") + std::strerror(errno) : reply.substr(0, reply.find("\r\n"));
  }
  ::close(fd);
  return result;
}

// The HTTP status of one curl request ("000" when no connection was made).
std::string curl(std::vector<std::string> arguments) {
  // -w prints only the status code while the body is discarded, and each request is capped at 20
  // s.
  arguments.insert(arguments.begin(), {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20"});
  return run(arguments).second;
}

// Runs first: the test's own network namespace, so that port 9082 of 127.0.0.1 is the test's.
using FreshNetwork = kx::testsupport::FreshNetworkNamespace;

class InstallerProgramTest : public ::testing::Test {
 protected:
  // Skips when no private network namespace could be made, since port 9082 would then be shared
  // with the host.
  void SetUp() override {
    if (!network.failure.empty()) {
      GTEST_SKIP() << network.failure;
    }
    // A new broker per test, whose root() also serves as the program's KX_ROOT.
    broker = std::make_unique<kx::testsupport::MosquittoBroker>();
    probe = std::make_unique<kx::testsupport::MqttProbe>(
        *broker, std::vector<std::string>{ROOT + "/log/live/#", ROOT + "/settings/cmd", ROOT + "/system/status"});
    fs::create_directories(cert());
    fs::create_directories(broker->root() + "/proc/device-tree");
    // The model string is 24 characters plus its terminating NUL, 25 bytes in all, written with an
    // explicit length so the NUL is kept.
    std::ofstream(broker->root() + "/proc/device-tree/model") << std::string("Korvalune Solvanta box 2\0", 25);
  }
  std::string cert(const std::string& name = "") const { return broker->root() + "/cert/" + name; }
  std::string work(const std::string& name) const { return scratch.file(name); }
  // The prefix file is made readable only by its owner (0600).
  void write_prefixes() const {
    const std::string path = broker->root() + "/etc/korvalune/gateway/certificate_installer.conf";
    std::ofstream(path) << PREFIXES;
    ::chmod(path.c_str(), 0600);
  }
  // Without a bus of its own the program finds no DNS-SD daemon, never one of this machine.
  void start(const std::string& bus = "") {
    auto environment = kx::testsupport::ChildProcess::Environment{
        {"KX_ROOT", broker->root()},
        {"NOTIFY_SOCKET", notify->path()},
        {"DBUS_SYSTEM_BUS_ADDRESS", bus.empty() ? "unix:path=" + broker->root() + "/no-bus" : bus}};
    program = std::make_unique<kx::testsupport::ChildProcess>(std::vector<std::string>{KX_CERTIFICATE_INSTALLER_PROGRAM},
                                                              environment, broker->root() + "/program.log");
    // Fails with the program's output if READY=1 does not arrive within 20 s.
    ASSERT_EQ(notify->receive(std::chrono::seconds(20)), "READY=1") << program->output();
  }
  // Waits for text on the live log topic of the given level for this program.
  bool logged(const std::string& level, const std::string& text) const {
    return probe->wait_for_text(ROOT + "/log/live/" + level + "/certificate_installer", text);
  }
  // Generates the key pair through the service and returns the CSR's path.
  std::string generate() const {
    // The generation request may return before the key and CSR exist. The CSR is polled for up to
    // 90 s until it downloads and parses.
    EXPECT_EQ(curl({"-X", "POST", URL + "/v1/certificate/generateKeyPair"}), "200");
    const std::string csr = work("request.csr");
    EXPECT_TRUE(wait_for([&] { return run({"curl", "-s", "-f", "-o", csr, URL + "/v1/certificate/CSR"}).first == 0; },
                         std::chrono::seconds(90)));
    EXPECT_TRUE(wait_for([&] { return run({"openssl", "req", "-noout", "-in", csr}).first == 0; },
                         std::chrono::seconds(30)));
    return csr;
  }
  // A one-day self-signed EC CA in the scratch directory, used to sign the device's CSR.
  void make_ca() const {
    ASSERT_EQ(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-subj", "/CN=test ca", "-days", "1", "-keyout", work("ca.key"), "-out", work("ca.pem")})
                  .first,
              0);
  }
  // Signs the CSR with that CA and returns the certificate's path.
  std::string sign(const std::string& csr, const std::string& name) const {
    const std::string out = work(name);
    EXPECT_EQ(run({"openssl", "x509", "-req", "-in", csr, "-CA", work("ca.pem"), "-CAkey", work("ca.key"),
                   "-CAcreateserial", "-days", "1", "-out", out})
                  .first,
              0);
    return out;
  }
  // Exit status of publishing with credentials to the given broker; 0 means the login was
  // accepted.
  static int broker_login(const kx::testsupport::MosquittoBroker& second, const std::string& user,
                          const std::string& password) {
    return run({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(second.port()), "-u", user, "-P", password,
                "-t", "t", "-m", "m"})
        .first;
  }

  FreshNetwork network;
  kx::testsupport::TempDir scratch;
  std::unique_ptr<kx::testsupport::MosquittoBroker> broker;
  std::unique_ptr<kx::testsupport::MqttProbe> probe;
  // Created along with the fixture so its path exists before start() passes it in NOTIFY_SOCKET.
  std::unique_ptr<kx::testsupport::NotifySocket> notify = std::make_unique<kx::testsupport::NotifySocket>();
  std::unique_ptr<kx::testsupport::ChildProcess> program;
};

TEST_F(InstallerProgramTest, ProvisionsKeyCertificateAndPasswords) {
  // Published before start() so that the system info is there when the program looks for it.
  probe->publish(ROOT + "/system/info", info(SERIAL), true);
  start();
  // Before any key is generated, no CSR is served (404). HEAD on /v1/certificate gives 204 until a
  // certificate is installed, and 200 afterwards.
  EXPECT_EQ(curl({URL + "/v1/certificate/CSR"}), "404");
  EXPECT_EQ(curl({"-I", URL + "/v1/certificate"}), "204");
  EXPECT_EQ(curl({"-X", "DELETE", URL + "/v1/certificate"}), "404");
  EXPECT_EQ(curl({"-X", "PUT", "-F", "key=x", URL + "/v1/other"}), "404");

  // Before any prefixes are installed, a password upload writes nothing.
  EXPECT_EQ(curl({"-X", "PUT", "-F", "password=secret0", URL + "/v1/password"}), "409");
  // Without a prefix file the upload got 409, the missing path is logged, and no password file
  // appears.
  EXPECT_TRUE(logged("error", "could not read password prefixes from " + broker->root() +
                                  "/etc/korvalune/gateway/certificate_installer.conf"));
  EXPECT_FALSE(fs::exists(cert("kxwebinterface_pwfile")));
  write_prefixes();

  const auto asked = std::chrono::steady_clock::now();
  // The generation request answers within 3 s, so the key is still being made afterwards.
  EXPECT_EQ(curl({"-X", "POST", URL + "/v1/certificate/generateKeyPair"}), "200");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
  // A second request while the key is generated starts no second generation.
  EXPECT_EQ(curl({"-X", "POST", URL + "/v1/certificate/generateKeyPair"}), "200");
  // Counts openssl req processes that name private.key; at most one may run after two requests.
  const auto generations = run({"pgrep", "-c", "-f", "openssl req .*" + cert("private.key")}).second;
  EXPECT_LE(std::stoi(generations.empty() ? "0" : generations), 1) << generations;
  const std::string csr = generate();
  EXPECT_NE(run({"openssl", "req", "-noout", "-subject", "-in", csr}).second.find("CN = 4770-777-773-qx3r7tz5kw2m"),
            std::string::npos);
  struct stat key_status {};
  ASSERT_EQ(::stat(cert("private.key").c_str(), &key_status), 0);
  // The new key is owner-only (0600). After a certificate is installed it becomes 0640, with the
  // broker group when that group exists.
  EXPECT_EQ(key_status.st_mode & 0777, 0600u);

  // A password before the certificate: written, but no reset yet.
  EXPECT_EQ(curl({"-X", "PUT", "-F", "password=early", URL + "/v1/password"}), "200");
  EXPECT_TRUE(fs::exists(cert("kxwebinterface_pwfile")));

  make_ca();
  const std::string certificate = sign(csr, "certificate.pem");
  ASSERT_EQ(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-subj", "/CN=other", "-days", "1", "-keyout", work("other.key"), "-out", work("other.pem")})
                .first,
            0);
  std::ofstream(work("junk.pem")) << "not a certificate\n";
  // A certificate that does not match the key and a non-certificate are both refused with 409.
  EXPECT_EQ(curl({"-X", "PUT", "-F", "key=@" + work("other.pem"), URL + "/v1/certificate"}), "409");
  EXPECT_EQ(curl({"-X", "PUT", "-F", "key=@" + work("junk.pem"), URL + "/v1/certificate"}), "409");
  // An empty chain part is 400, while a chain that is not certificates is 409.
  EXPECT_EQ(curl({"-X", "PUT", "-F", "key=@" + certificate, "-F", "chain=", URL + "/v1/certificate"}), "400");
  EXPECT_EQ(curl({"-X", "PUT", "-F", "key=@" + certificate, "-F", "chain=@" + work("junk.pem"), URL + "/v1/certificate"}),
            "409");
  EXPECT_EQ(curl({"-X", "PUT", "-F", "key=", URL + "/v1/certificate"}), "400");
  EXPECT_EQ(curl({"-X", "PUT", "-H", "Content-Type: text/plain", "--data-binary", "plain", URL + "/v1/certificate"}),
            "400");
  // Over-long bodies, declared or chunked: the refusal reaches the client while it still sends.
  std::ofstream(work("big")) << std::string(70 * 1024, 'x');
  // 70 KiB and 8 MiB bodies, declared or chunked, are all refused with 400.
  std::ofstream(work("huge")) << std::string(8 * 1024 * 1024, 'x');
  for (const std::string& upload : {"key=@" + work("big"), "key=@" + work("huge")}) {
    EXPECT_EQ(curl({"-X", "PUT", "-F", upload, URL + "/v1/certificate"}), "400") << upload;
    EXPECT_EQ(curl({"-X", "PUT", "-H", "Transfer-Encoding: chunked", "-F", upload, URL + "/v1/certificate"}), "400")
        << upload;
  }
  // The raw client sends all 8 MiB before reading, and must still get the 400 status line.
  EXPECT_EQ(put_then_read("/v1/certificate", 8 * 1024 * 1024), "HTTP/1.1 400 Bad Request");
  // None of the refused uploads installed a file or sent a reset command.
  EXPECT_FALSE(fs::exists(cert("certificate.pem")));
  EXPECT_FALSE(fs::exists(cert("chain.pem")));
  EXPECT_EQ(probe->on(ROOT + "/settings/cmd").size(), 0u);

  EXPECT_EQ(curl({"-X", "PUT", "-F", "key=@" + certificate, "-F", "chain=@" + work("ca.pem"), URL + "/v1/certificate"}),
            "200");
  EXPECT_EQ(read_file(cert("certificate.pem")), read_file(certificate));
  EXPECT_EQ(read_file(cert("chain.pem")), read_file(work("ca.pem")));
  EXPECT_EQ(curl({"-I", URL + "/v1/certificate"}), "200");
  ASSERT_EQ(::stat(cert("private.key").c_str(), &key_status), 0);
  EXPECT_EQ(key_status.st_mode & 0777, 0640u);
  // Checked only when a mosquitto group exists on this machine.
  if (const group* broker_group = ::getgrnam("mosquitto")) {
    EXPECT_EQ(key_status.st_gid, broker_group->gr_gid);
  }
  // The password file was there already: the reset request follows the certificate.
  EXPECT_TRUE(probe->wait_for_message(ROOT + "/settings/cmd"));

  // The password of the accounts; the reset is requested again.
  probe->clear();
  // Each accepted password queues a factory reset and publishes cloud_not_associated.
  EXPECT_EQ(curl({"-X", "PUT", "-F", "password=secret1", URL + "/v1/password"}), "200");
  ASSERT_TRUE(probe->wait_for_message(ROOT + "/settings/cmd"));
  EXPECT_EQ(probe->on(ROOT + "/settings/cmd").front().payload, "{\"command\":\"queue_reset_factory_settings\"}\n");
  ASSERT_TRUE(probe->wait_for_text(ROOT + "/system/status", R"({"status":"cloud_not_associated"})"));
  const std::string passwords = read_file(cert("kxwebinterface_pwfile"));
  // The file holds three accounts with develop first, each entry prefixed with its user name.
  EXPECT_EQ(passwords.find("kx_develop:$7$101$"), 0u) << passwords;
  EXPECT_NE(passwords.find("\nkx_service:$7$101$"), std::string::npos);
  EXPECT_NE(passwords.find("\nkx_user:$7$101$"), std::string::npos);
  // No temporary file is left beside the password file.
  EXPECT_FALSE(fs::exists(cert("kxwebinterface_pwfile.tmp")));
  {
    // A second broker that accepts only this password file. Develop and service log in with their
    // prefix plus the password, for example "dev123" + "secret1".
    kx::testsupport::MosquittoBroker second(
        30, "password_file " + cert("kxwebinterface_pwfile") + "\nallow_anonymous false\n");
    EXPECT_EQ(broker_login(second, "kx_user", "secret1"), 0);
    EXPECT_EQ(broker_login(second, "kx_develop", "dev123secret1"), 0);
    EXPECT_EQ(broker_login(second, "kx_service", "svc123456secret1"), 0);
    // The earlier password "early" no longer works.
    EXPECT_NE(broker_login(second, "kx_user", "early"), 0);
    EXPECT_NE(broker_login(second, "kx_user", "secret2"), 0);
  }

  // Passwords that cannot go through the tool's input, and empty ones: refused, the file stays.
  std::ofstream(work("newline.body")) << "--b\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nab\ncd\r\n--b--\r\n";
  // A bare LF inside the password, sent as a hand-written body, is refused with 400, as are an
  // empty password and a missing password part. The file is left unchanged.
  EXPECT_EQ(curl({"-X", "PUT", "--data-binary", "@" + work("newline.body"), URL + "/v1/password"}), "400");
  EXPECT_EQ(curl({"-X", "PUT", "-F", "password=", URL + "/v1/password"}), "400");
  EXPECT_EQ(curl({"-X", "PUT", "-F", "other=x", URL + "/v1/password"}), "400");
  EXPECT_EQ(read_file(cert("kxwebinterface_pwfile")), passwords);

  // Blanks, quotes and semicolons reach the tool unchanged.
  EXPECT_EQ(curl({"-X", "PUT", "--form-string", "password=a b;\"c'$(d)", URL + "/v1/password"}), "200");
  {
    // --form-string sends the value literally, and the broker login proves it was stored
    // unchanged.
    kx::testsupport::MosquittoBroker second(
        30, "password_file " + cert("kxwebinterface_pwfile") + "\nallow_anonymous false\n");
    EXPECT_EQ(broker_login(second, "kx_user", "a b;\"c'$(d)"), 0);
  }

  // Neither the key nor a password appears in any log record.
  for (const auto& message : probe->messages()) {
    EXPECT_EQ(message.payload.find("secret"), std::string::npos) << message.payload;
    EXPECT_EQ(message.payload.find("PRIVATE KEY"), std::string::npos);
  }

  // The next start finds the certificate: ready, nothing served, exit 0.
  EXPECT_EQ(program->stop(SIGTERM), 128 + SIGTERM);
  // After a SIGTERM exit (128 + 15), a restart finds the installed certificate. The program then
  // exits 0 on its own, and nothing listens on 9082 (curl reports 000).
  start();
  EXPECT_EQ(program->wait(std::chrono::seconds(10)), 0);
  EXPECT_EQ(curl({URL + "/v1/certificate/CSR"}), "000");
}

// A certificate that matches but cannot be written: 500, nothing counts as installed.
TEST_F(InstallerProgramTest, CertificateThatCannotBeWrittenIsNotInstalled) {
  // Prefixes are installed before start, so the password upload succeeds at once.
  probe->publish(ROOT + "/system/info", info(SERIAL), true);
  write_prefixes();
  start();
  const std::string csr = generate();
  EXPECT_EQ(curl({"-X", "PUT", "-F", "password=secret1", URL + "/v1/password"}), "200");
  make_ca();
  const std::string certificate = sign(csr, "certificate.pem");
  // A directory occupies the chain's file name, so installing the certificate with a chain cannot
  // complete.
  fs::create_directories(cert("chain.pem/occupied"));  // the chain's name is taken by a directory
  EXPECT_EQ(curl({"-X", "PUT", "-F", "key=@" + certificate, "-F", "chain=@" + work("ca.pem"), URL + "/v1/certificate"}),
            "500");
  // A failed install leaves no certificate file, keeps HEAD at 204 and sends no reset command.
  EXPECT_TRUE(logged("error", "could not install certificate: "));
  EXPECT_FALSE(fs::exists(cert("certificate.pem")));
  EXPECT_EQ(curl({"-I", URL + "/v1/certificate"}), "204");
  EXPECT_TRUE(probe->on(ROOT + "/settings/cmd").empty());
  // Without the chain the same certificate is installed, and the reset follows.
  EXPECT_EQ(curl({"-X", "PUT", "-F", "key=@" + certificate, URL + "/v1/certificate"}), "200");
  // Without a chain part, the same certificate installs and the reset follows; the blocking
  // directory is left alone.
  EXPECT_TRUE(probe->wait_for_text(ROOT + "/settings/cmd", "queue_reset_factory_settings"));
  EXPECT_TRUE(fs::is_directory(cert("chain.pem")));
}

TEST_F(InstallerProgramTest, ServesNothingWithoutUsableSystemInformation) {
  // An unsafe serial number.
  probe->publish(ROOT + "/system/info", info("../x"), true);
  start();
  EXPECT_EQ(program->wait(std::chrono::seconds(10)), 0);
  EXPECT_TRUE(logged("error", "invalid serial number"));
  // A certificate directory that cannot be written.
  fs::remove_all(cert());
  // With the cert directory removed, the program exits 0 and nothing answers on 9082.
  probe->publish(ROOT + "/system/info", info(SERIAL), true);
  start();
  EXPECT_EQ(program->wait(std::chrono::seconds(10)), 0);
  EXPECT_EQ(curl({URL + "/v1/certificate/CSR"}), "000");
}

TEST_F(InstallerProgramTest, AnnouncesItselfOverDnsSd) {
  // Skipped when no private DNS-SD daemon can be set up.
  const std::string why = kx::testsupport::AvahiRig::unavailable_reason();
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
  kx::testsupport::AvahiRig rig;
  probe->publish(ROOT + "/system/info", info(SERIAL), true);
  // The program uses the bus of side A, and the service is browsed from side B until an instance
  // named after the serial appears.
  start(rig.bus_address(kx::testsupport::AvahiRig::Side::A));
  const auto found = rig.browse_until(kx::testsupport::AvahiRig::Side::B, "_kx-certificate-deployment._tcp",
                                      [](const std::vector<kx::testsupport::BrowsedService>& services) {
                                        return !kx::testsupport::services_named(services, "kxDevice (" + SERIAL + ")").empty();
                                      });
  const auto named = kx::testsupport::services_named(found, "kxDevice (" + SERIAL + ")");
  ASSERT_FALSE(named.empty()) << program->output();
  // The announced port is the HTTP port the tests use.
  EXPECT_EQ(named.front().port, 9082);
}

}  // namespace
