#include "kx/testsupport/mosquitto_broker.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>

#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"

namespace {

using kx::testsupport::free_port;
using kx::testsupport::MosquittoBroker;
using kx::testsupport::read_file;
using kx::testsupport::TempDir;
using kx::testsupport::wait_for;

// Gone, or a zombie its new parent has not reaped yet.
bool has_ended(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] == 'Z' ||
         stat[end + 2] == 'X';
}

std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return output;
  }
  char buffer[256];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
    output += buffer;
  }
  ::pclose(pipe);
  return output;
}

// Test processes that choose ports at the same time are never given the same one, nor is one
// process given a port twice.
TEST(FreePortTest, ProcessesChoosingAtOnceGetNoPortInCommon) {
  constexpr int COUNT = 150;
  int ports_out[2];
  int done[2];
  ASSERT_EQ(::pipe(ports_out), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::close(ports_out[0]);
    ::close(done[1]);
    for (int i = 0; i < COUNT; ++i) {
      const std::uint16_t port = free_port();
      if (::write(ports_out[1], &port, sizeof port) != sizeof port) ::_exit(1);
    }
    // Its ports stay chosen until the test has chosen its own.
    char end;
    (void)!::read(done[0], &end, 1);
    ::_exit(0);
  }
  ::close(ports_out[1]);
  ::close(done[0]);
  std::set<std::uint16_t> chosen;
  int read_from_other = 0;
  for (std::uint16_t port = 0; read_from_other < COUNT; ++read_from_other) {
    if (::read(ports_out[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) break;
    chosen.insert(port);
  }
  EXPECT_EQ(read_from_other, COUNT);
  for (int i = 0; i < COUNT; ++i) chosen.insert(free_port());
  // The other process ends now, whatever the checks above found.
  ::close(done[1]);
  ::close(ports_out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(chosen.size(), static_cast<std::size_t>(read_from_other + COUNT));
}

TEST(MosquittoBrokerTest, ServesClientsAndWritesTheSettingsFile) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.running());
  EXPECT_EQ(read_file(broker.settings_file()),
            "host=127.0.0.1\nport=" + std::to_string(broker.port()) + "\nkeepalive=30\n");
  run("mosquitto_pub " + broker.client_args() + " -r -t fixture/t -m hello");
  EXPECT_EQ(run("mosquitto_sub " + broker.client_args() + " -t fixture/t -C 1 -W 5"), "hello\n");
}

TEST(MosquittoBrokerTest, RestartKeepsThePort) {
  MosquittoBroker broker;
  const auto port = broker.port();
  broker.restart();
  ASSERT_TRUE(broker.running());
  EXPECT_EQ(broker.port(), port);
  run("mosquitto_pub " + broker.client_args() + " -r -t fixture/t -m again");
  EXPECT_EQ(run("mosquitto_sub " + broker.client_args() + " -t fixture/t -C 1 -W 5"), "again\n");
  broker.stop();
  EXPECT_FALSE(broker.running());
}

// Another listener that took the port: it accepts connections, but the broker did not start.
TEST(MosquittoBrokerTest, APortTakenMeanwhileIsNoBrokerOfItsOwn) {
  MosquittoBroker broker;
  broker.stop();
  const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(broker.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int on = 1;
  ASSERT_EQ(::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  ASSERT_TRUE(wait_for([&] { return ::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0; }));
  ASSERT_EQ(::listen(other, 16), 0);
  EXPECT_THROW(broker.start(), std::runtime_error);
  EXPECT_FALSE(broker.running());
  ::close(other);
}

TEST(MosquittoBrokerTest, BrokerEndsWhenItsOwnerIsKilled) {
  // The killed owner's broker files go in here, which the test removes.
  const TempDir owners;
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    ::close(ends[0]);
    ::setenv("TMPDIR", owners.path().c_str(), 1);
    MosquittoBroker broker;
    const pid_t broker_pid = broker.pid();
    if (::write(ends[1], &broker_pid, sizeof broker_pid) != sizeof broker_pid) {
      ::_exit(1);
    }
    ::pause();
    ::_exit(0);
  }
  ::close(ends[1]);
  pid_t broker_pid = -1;
  const bool received = ::read(ends[0], &broker_pid, sizeof broker_pid) == sizeof broker_pid;
  ::close(ends[0]);
  ASSERT_TRUE(received);
  ASSERT_GT(broker_pid, 0);
  ASSERT_FALSE(has_ended(broker_pid));

  // No destructor runs in the owner.
  ::kill(owner, SIGKILL);
  ASSERT_EQ(::waitpid(owner, nullptr, 0), owner);
  // Typically within milliseconds; the deadline leaves room for a loaded machine.
  EXPECT_TRUE(wait_for([&] { return has_ended(broker_pid); }, std::chrono::seconds(20)));
  if (!has_ended(broker_pid)) {
    ::kill(broker_pid, SIGKILL);
  }
}

}  // namespace
