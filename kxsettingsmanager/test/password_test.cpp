/*
 * Checks how the settings manager handles web-interface password records published on the password
 * topic. A valid hash for kx_user replaces only that user's line in the broker's password file,
 * and the service then signals a mosquitto started from the expected configuration to reload it.
 * The fixture builds real hashes with mosquitto_passwd, seeds the file with the old hash plus two
 * other lines, and can start that password broker. Login attempts with mosquitto_pub show which
 * passwords the broker accepts, while refused records, a missing broker and a missing file are
 * checked through log messages and the file's contents.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kx/gateway/utils/process.hpp"
#include "kx/testsupport/child_process.hpp"
#include "settings_fixture.hpp"

namespace kx::gateway::test {
namespace {

using kx::testsupport::read_file;
using kx::testsupport::wait_for;

const std::string PASSWORD = ROOT + "/settings/password";

// The hash line mosquitto_passwd writes for the user and password.
std::string hash_of(const kx::testsupport::TempDir& dir, const std::string& user, const std::string& password) {
  // Each user and password pair gets its own file name, so -c creates a fresh one-entry file per
  // call and the hash read back belongs to this pair only.
  const std::string file = dir.file("hash-" + user + "-" + password);
  const auto result = kx::utils::get_process_output({"mosquitto_passwd", "-c", "-b", file, user, password});
  EXPECT_EQ(result.first, 0);
  std::string line = read_file(file);
  // Keeps the first line; without a newline, find yields npos and the whole text stays. The user
  // name and its colon are then dropped, leaving the hash.
  line = line.substr(0, line.find('\n'));
  return line.substr(line.find(':') + 1);
}

class PasswordTest : public SettingsManagerTest {
 protected:
  void SetUp() override {
    SettingsManagerTest::SetUp();
    // mosquitto_passwd salts each hash, so the hashes are made once here and every comparison in a
    // test uses these same strings.
    old_hash = hash_of(hashes, "kx_user", "old-secret");
    other_hash = hash_of(hashes, "other", "other-secret");
    new_hash = hash_of(hashes, "kx_user", "new-secret");
    // The xkx_user line ends with the target name, so an update matching by suffix rather than by
    // the whole name would touch it; the expected file after an update keeps both lines unchanged.
    other_lines = "other:" + other_hash + "\nxkx_user:" + other_hash + "\n";
    std::ofstream(password_file()) << "kx_user:" << old_hash << "\n" << other_lines;
  }

  std::string password_file() const { return root() + "/data/kxwebinterface_pwfile"; }

  // The broker the web interface logs in to, with the command line the service looks for.
  void start_password_broker() {
    password_port = kx::testsupport::free_port();
    const std::string conf = root() + "/etc/mosquitto/mosquitto.conf";
    std::filesystem::create_directories(root() + "/etc/mosquitto");
    std::ofstream(conf) << "listener " << password_port << " 127.0.0.1\nallow_anonymous false\npassword_file "
                        << password_file() << "\npersistence false\n";
    password_broker = std::make_unique<kx::testsupport::ChildProcess>(
        std::vector<std::string>{"mosquitto", "-c", conf}, kx::testsupport::ChildProcess::Environment{},
        root() + "/password-broker.log");
    // A login with the old password proves the broker is listening and has read the seeded file;
    // on timeout the broker's output is shown.
    ASSERT_TRUE(wait_for([&] { return logs_in("kx_user", "old-secret"); })) << password_broker->output();
  }

  bool logs_in(const std::string& user, const std::string& password) const {
    return kx::utils::get_process_output({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(password_port),
                                          "-u", user, "-P", password, "-t", "probe", "-m", "x"})
               .first == 0;
  }

  // True when any message on a topic starting with LOG contains the new hash.
  bool hash_logged() const {
    for (const auto& message : probe.messages()) {
      if (message.topic.rfind(LOG, 0) == 0 && message.payload.find(new_hash) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  kx::testsupport::TempDir hashes;
  std::string old_hash, other_hash, new_hash, other_lines;
  std::uint16_t password_port = 0;
  std::unique_ptr<kx::testsupport::ChildProcess> password_broker;
};

TEST_F(PasswordTest, NewHashReplacesOnlyTheUsersLineAndTheBrokerTakesIt) {
  start_password_broker();
  start();
  // Before the update the broker still refuses the new password, so the later success is due to
  // the reload.
  EXPECT_FALSE(logs_in("kx_user", "new-secret"));
  probe.publish(PASSWORD, nlohmann::json{{"kx_user", new_hash}}.dump());
  ASSERT_TRUE(logged("info", "user password for web interface successfully updated"));
  EXPECT_EQ(read_file(password_file()), "kx_user:" + new_hash + "\n" + other_lines);
  EXPECT_TRUE(logged("debug", "make mosquitto reload its password file, by sending SIGHUP to its pid (" +
                                  std::to_string(password_broker->pid()) + ")"));
  // The reload after SIGHUP happens asynchronously, so the login is retried until it succeeds.
  ASSERT_TRUE(wait_for([&] { return logs_in("kx_user", "new-secret"); })) << password_broker->output();
  EXPECT_FALSE(logs_in("kx_user", "old-secret"));
  EXPECT_TRUE(logs_in("other", "other-secret"));
  EXPECT_FALSE(hash_logged());
}

TEST_F(PasswordTest, RefusedRecordsChangeNothing) {
  start();
  const std::string before = read_file(password_file());
  // Four refused records follow: a user other than kx_user, a hash with an embedded newline that
  // would add a line of its own, a value that is no hash, and a record naming two users.
  probe.publish(PASSWORD, nlohmann::json{{"kx_dev", new_hash}}.dump());
  probe.publish(PASSWORD, nlohmann::json{{"kx_user", "$7$101$c2FsdA==\nevil:$7$101$x$y"}}.dump());
  probe.publish(PASSWORD, nlohmann::json{{"kx_user", "plain"}}.dump());
  probe.publish(PASSWORD, R"({"kx_user":"$7$101$a$b","other":"$7$101$a$b"})");
  // Each of the four gives one error; the file is compared only after all of them were handled.
  ASSERT_TRUE(wait_for([&] { return count_logged("error", "failed to create PasswordMessage object") == 4; }));
  EXPECT_EQ(read_file(password_file()), before);
}

TEST_F(PasswordTest, MissingFileOrBrokerIsReported) {
  start();
  probe.publish(PASSWORD, nlohmann::json{{"kx_user", new_hash}}.dump());  // no broker of that command line
  ASSERT_TRUE(logged("error", "unable to find mosquitto pid"));
  EXPECT_TRUE(logged("error", "failed to send password file reload command to mosquito"));
  EXPECT_EQ(read_file(password_file()), "kx_user:" + new_hash + "\n" + other_lines);  // the file is changed

  // With the file gone, the update must fail rather than create a new one.
  std::filesystem::remove(password_file());
  probe.publish(PASSWORD, nlohmann::json{{"kx_user", old_hash}}.dump());
  ASSERT_TRUE(logged("error", "failed to update mosquito password file"));
  EXPECT_FALSE(std::filesystem::exists(password_file()));  // no file is created
  // Neither the failed reload nor the failed write puts the hash into a log message.
  EXPECT_FALSE(hash_logged());
}

}  // namespace
}  // namespace kx::gateway::test
