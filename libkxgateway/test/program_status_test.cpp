/*
 * Exercises ProgramStatus, a process-wide singleton that tracks whether the program is running and
 * reports readiness to the datagram socket named by NOTIFY_SOCKET. The first test blocks two
 * threads in wait_for_end and checks that one end call from another thread releases both. That
 * test asserts the program is still running at its start, so it needs a process in which end has
 * not yet been called. The second test binds a Unix datagram socket, points the variable at it and
 * reads what notify_readiness sends.
 */
#include "kx/gateway/program_status.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "kx/testsupport/temp_dir.hpp"

namespace kx::gateway {
namespace {

TEST(ProgramStatusTest, EndWakesEveryWaiter) {
  ProgramStatus& status = ProgramStatus::get_instance();
  EXPECT_EQ(&status, &ProgramStatus::get_instance());
  ASSERT_TRUE(status.is_running());

  auto first = std::async(std::launch::async, [&] { status.wait_for_end(); });
  auto second = std::async(std::launch::async, [&] { status.wait_for_end(); });
  // Still unfinished after 50 ms shows the waiter is really blocked before end is called.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  // Joining first makes sure end has returned before the futures are checked.
  std::thread([&] { status.end(); }).join();
  EXPECT_EQ(first.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(status.is_running());

  // Once ended, waiting returns at once.
  status.wait_for_end();
  // A second end after the first is harmless and leaves the status ended.
  status.end();
  EXPECT_FALSE(status.is_running());
}

TEST(ProgramStatusTest, ReadinessReachesTheNotificationSocket) {
  kx::testsupport::TempDir dir;
  const std::string path = dir.file("notify.sock");
  const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  // A five-second receive timeout keeps recv from hanging the test if no datagram arrives.
  timeval timeout{5, 0};
  ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  EXPECT_TRUE(ProgramStatus::get_instance().notify_readiness());
  char buffer[256] = {};
  const ssize_t received = ::recv(listener, buffer, sizeof buffer - 1, 0);
  ::close(listener);
  ASSERT_GT(received, 0) << std::strerror(errno);
  // The bytes are compared by received count, so the payload must be exactly READY=1 with no
  // newline or terminating NUL.
  EXPECT_EQ(std::string(buffer, received), "READY=1");
  ASSERT_NE(::getenv("NOTIFY_SOCKET"), nullptr);  // left set
  EXPECT_EQ(std::string(::getenv("NOTIFY_SOCKET")), path);

  // A socket that nobody listens on any more, and no socket at all.
  EXPECT_FALSE(ProgramStatus::get_instance().notify_readiness());
  ::unsetenv("NOTIFY_SOCKET");
  // Both the closed listener and the unset variable make notify_readiness report false instead of
  // throwing.
  EXPECT_FALSE(ProgramStatus::get_instance().notify_readiness());
}

}  // namespace
}  // namespace kx::gateway
