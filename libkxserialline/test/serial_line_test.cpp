#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "kx/device/serial/serial_line.hpp"
#include "kx/testsupport/elapsed.hpp"
#include "kx/testsupport/error_text.hpp"
#include "kx/testsupport/pty_peer.hpp"
#include "kx/testsupport/wait.hpp"

namespace kx::device::serial {
namespace {

using kx::testsupport::error_of;
using kx::testsupport::PtyPeer;
using namespace std::chrono_literals;

using kx::testsupport::elapsed;

// The failures as the line hands them to its owner.
struct Raised {
  Failure failure;
  boost::system::error_code error;
};

FailureHandler raise_raw() {
  return [](Failure failure, const boost::system::error_code& error) {
    throw Raised{failure, error};
  };
}

TEST(SerialLine, DropsNulCharactersWhenAsked) {
  PtyPeer peer;
  SerialLine line(Options{false, true}, raise_raw());
  line.open(peer.slave_path(), 9600, 1, 0, 0, 8, boost::posix_time::milliseconds(500));
  peer.write(std::string("A\0B\r\0\n", 6));
  EXPECT_EQ(line.read_until("\r\n"), "AB\r\n");
}

TEST(SerialLine, RawTimingAtOpenSetsVminAndVtime) {
  PtyPeer peer;
  SerialLine line(Options{true, false}, raise_raw());
  peer.write("stale");
  line.open(peer.slave_path(), 38400, 0, 2, 0, 8, boost::posix_time::milliseconds(100));
  termios attributes{};
  int slave = ::open(peer.slave_path().c_str(), O_RDONLY | O_NOCTTY);
  ASSERT_GE(slave, 0);
  ASSERT_EQ(tcgetattr(slave, &attributes), 0);
  ::close(slave);
  EXPECT_EQ(attributes.c_cc[VMIN], 1);
  EXPECT_EQ(attributes.c_cc[VTIME], 1);
  EXPECT_EQ(peer.baud_rate(), 38400u);
  EXPECT_TRUE(peer.two_stop_bits());
  // Pending input was discarded at open.
  try {
    line.read(1);
    FAIL() << "stale input was read";
  } catch (const Raised& raised) {
    EXPECT_EQ(raised.failure, Failure::read_error);
    EXPECT_EQ(raised.error, boost::asio::error::operation_aborted);
  }
}

TEST(SerialLine, HandsTheErrorToTheOwnersMapping) {
  PtyPeer peer;
  SerialLine line(Options{}, raise_raw());
  EXPECT_FALSE(line.is_open());
  line.open(peer.slave_path(), 9600, 0, 0, 0, 8, boost::posix_time::milliseconds(300));
  peer.unplug();
  try {
    line.read_until("\n");
    FAIL();
  } catch (const Raised& raised) {
    EXPECT_EQ(raised.failure, Failure::read_error);
    EXPECT_EQ(raised.error, boost::asio::error::eof);
  }
  try {
    line.write("x");
    FAIL();
  } catch (const Raised& raised) {
    EXPECT_EQ(raised.failure, Failure::write_error);
  }
}

TEST(SerialLine, DiscardInputDropsBufferedAndUnreadBytes) {
  PtyPeer peer;
  SerialLine line(Options{}, raise_raw());
  line.open(peer.slave_path(), 9600, 0, 0, 0, 8, boost::posix_time::milliseconds(300));
  peer.write("one\rtwo\r");
  EXPECT_EQ(line.read_until("\r"), "one\r");  // "two\r" stays buffered
  peer.write("three\r");
  // The input queue belongs to the terminal, so a second descriptor sees what is unread.
  const int probe = ::open(peer.slave_path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(probe, 0);
  EXPECT_TRUE(kx::testsupport::wait_for([&] {
    int unread = 0;
    return ::ioctl(probe, FIONREAD, &unread) == 0 && unread == 6;
  }));
  ::close(probe);
  EXPECT_EQ(line.discard_input(), 0);
  peer.write("four\r");
  EXPECT_EQ(line.read_until("\r"), "four\r");
}

// Unread bytes in the terminal's input queue: a second descriptor sees them.
bool waiting(const PtyPeer& peer, int count) {
  const int probe = ::open(peer.slave_path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  const bool there = probe >= 0 && kx::testsupport::wait_for([&] {
    int unread = 0;
    return ::ioctl(probe, FIONREAD, &unread) == 0 && unread == count;
  });
  if (probe >= 0) ::close(probe);
  return there;
}

// A read given no time, or one in an exchange whose time is up, takes the bytes that were there
// by then: its thread did not leave the CPU since. What is missing after them fails it at once.
TEST(SerialLine, BytesThereByTheDeadlineAreTakenByALateReader) {
  PtyPeer peer;
  SerialLine line(Options{}, raise_raw());
  line.open(peer.slave_path(), 9600, 0, 0, 0, 8, boost::posix_time::milliseconds(300));
  peer.write("abc");
  ASSERT_TRUE(waiting(peer, 3));
  EXPECT_EQ(line.read(3, boost::posix_time::milliseconds(0)), "abc");
  peer.write("one\r");
  ASSERT_TRUE(waiting(peer, 4));
  line.begin_exchange(boost::posix_time::milliseconds(0));
  EXPECT_EQ(line.read_until("\r"), "one\r");
  line.end_exchange();

  peer.write("de");
  ASSERT_TRUE(waiting(peer, 2));
  const auto took = elapsed([&] {
    try {
      line.read(3, boost::posix_time::milliseconds(0));
      ADD_FAILURE() << "a read short of its bytes ended without failing";
    } catch (const Raised& raised) {
      EXPECT_EQ(raised.error, boost::asio::error::operation_aborted);
    }
  });
  EXPECT_LT(took, 100ms);
}

// The scheduler state of a thread of this process ('S' asleep, 'R' runnable or running) and the
// system call it is in.
char state_of(pid_t thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto end = text.rfind(')');
  return end == std::string::npos || end + 2 >= text.size() ? '?' : text[end + 2];
}

bool asleep_in_a_poll(pid_t thread) {
  std::ifstream call("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  call >> number;
  return state_of(thread) == 'S' &&
         (number == SYS_ppoll || number == SYS_poll || number == SYS_epoll_wait || number == SYS_epoll_pwait);
}

void keep_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof set, &set), 0);
}

// A real-time thread spinning on one CPU: a thread kept to that CPU, once woken, waits for it as
// on a loaded machine, for as long as the hold lasts (well within the real-time share the kernel
// grants per second).
class CpuHold {
 public:
  explicit CpuHold(int cpu) {
    std::promise<bool> started;
    std::future<bool> running = started.get_future();
    spinner = std::thread([this, cpu, &started] {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      sched_param priority{};
      priority.sched_priority = 1;
      const bool held = ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) == 0 &&
                        ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &priority) == 0;
      started.set_value(held);
      while (held && spinning.load(std::memory_order_relaxed)) {
      }
    });
    holds = running.get();
  }
  ~CpuHold() { release(); }
  CpuHold(const CpuHold&) = delete;
  CpuHold& operator=(const CpuHold&) = delete;

  /// False where real-time scheduling is not allowed.
  bool held() const { return holds; }
  void release() {
    spinning = false;
    if (spinner.joinable()) spinner.join();
  }

 private:
  std::atomic<bool> spinning{true};
  bool holds = false;
  std::thread spinner;
};

// A read whose thread is kept from its CPU past the deadline (a loaded machine). Input that woke
// it by the deadline is taken. Input that came after the deadline, to a thread that its own timer
// woke at the deadline, is not: the read fails as a time-out and the bytes stay for the next read.
TEST(SerialLine, AReadHeldPastItsDeadlineTakesOnlyWhatCameByIt) {
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "one CPU: holding it would hold the test";
  int cpu = CPU_SETSIZE - 1;
  while (!CPU_ISSET(cpu, &allowed)) --cpu;

  // Long enough for the test to see the reader asleep on a loaded machine, short enough for the
  // hold to stay within the real-time share of a second.
  constexpr auto timeout = 400ms;
  PtyPeer peer;
  SerialLine line(Options{}, raise_raw());
  line.open(peer.slave_path(), 9600, 0, 0, 0, 8, boost::posix_time::milliseconds(timeout.count()));
  for (const bool by_the_deadline : {true, false}) {
    SCOPED_TRACE(by_the_deadline ? "input by the deadline" : "input after the deadline");
    // A loaded machine may keep the test itself from setting a case up in time, or preempt the
    // reader around its wait (which then rightly takes nothing past the deadline): then the case
    // is made again.
    constexpr int attempts = 5;
    bool made = false;
    for (int attempt = 0; attempt < attempts && !made; ++attempt) {
      std::atomic<pid_t> reader_id{0};
      std::atomic<long> preempted{0};
      std::atomic<std::chrono::steady_clock::time_point> started{};
      std::string taken;
      std::optional<boost::system::error_code> failed;
      std::atomic<bool> ended{false};
      std::thread reader([&] {
        keep_to(cpu);
        reader_id = static_cast<pid_t>(::syscall(SYS_gettid));
        rusage before{};
        ::getrusage(RUSAGE_THREAD, &before);
        started = std::chrono::steady_clock::now();
        try {
          taken = line.read_until("\r");
        } catch (const Raised& raised) {
          failed = raised.error;
        }
        rusage after{};
        ::getrusage(RUSAGE_THREAD, &after);
        preempted = after.ru_nivcsw - before.ru_nivcsw;
        ended = true;
      });
      const struct Joined {
        std::thread& thread;
        ~Joined() {
          if (thread.joinable()) thread.join();
        }
      } joined{reader};
      if (!kx::testsupport::wait_for([&] { return ended || (reader_id != 0 && asleep_in_a_poll(reader_id)); }) ||
          ended) {
        reader.join();
        line.discard_input();
        continue;
      }
      // The read began before the reader slept: its deadline is between these.
      const auto deadline_from = started.load() + timeout;
      const auto deadline_by = std::chrono::steady_clock::now() + timeout;
      CpuHold hold(cpu);
      if (!hold.held()) {
        reader.join();
        GTEST_SKIP() << "real-time scheduling not allowed";
      }
      // Made when the hold began before the deadline and the reader, woken, still waits for
      // its CPU after it (the kernel lets a real-time thread have a CPU for most of a second only).
      const auto woken = [&](std::chrono::steady_clock::time_point after) {
        return kx::testsupport::wait_for([&] {
                 return ended || (std::chrono::steady_clock::now() > after && state_of(reader_id) == 'R');
               }) &&
               !ended;
      };
      if (by_the_deadline) {
        ASSERT_TRUE(peer.write("one\r"));
        made = woken({}) && std::chrono::steady_clock::now() < deadline_from;
        made = woken(deadline_by + 20ms) && made;
      } else {
        made = std::chrono::steady_clock::now() < deadline_from;
        made = woken(deadline_by) && made;
        ASSERT_TRUE(peer.write("late\r"));
        ASSERT_TRUE(waiting(peer, 5));
        made = !ended && made;
      }
      hold.release();
      reader.join();
      // A reader preempted around its wait cannot tell when the input came: it takes nothing.
      if (by_the_deadline && failed && preempted > 0) made = false;
      if (!made) {
        line.discard_input();
        continue;
      }
      if (by_the_deadline) {
        EXPECT_FALSE(failed) << failed->message();
        EXPECT_EQ(taken, "one\r");
      } else {
        EXPECT_EQ(failed, std::optional<boost::system::error_code>(boost::asio::error::operation_aborted));
        EXPECT_EQ(taken, "");
        EXPECT_EQ(line.read_until("\r"), "late\r");
      }
    }
    if (!made) GTEST_SKIP() << "the machine kept the case from being set up in " << attempts << " attempts";
  }
}

TEST(SerialLine, RefusesOptionValuesOutsideTheirEnumeration) {
  PtyPeer peer;
  SerialLine line(Options{}, raise_raw());
  EXPECT_EQ(error_of<std::out_of_range>([&] {
              line.open(peer.slave_path(), 9600, 7, 0, 0, 8, boost::posix_time::milliseconds(1));
            }),
            "invalid flow_control value");
}

}  // namespace
}  // namespace kx::device::serial
