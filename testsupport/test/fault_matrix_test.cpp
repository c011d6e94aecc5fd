// The fault-matrix harness against families that misbehave on purpose: each way a link or a pass
// can go wrong must fail its case with a message that names it, and a sound one must pass.
#include "kx/testsupport/fault_matrix.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kx::testsupport {
namespace {

namespace fm = fault_matrix;
using fm::Ended;
using fm::Endings;
using namespace std::chrono_literals;

/// The failures the statement reported, joined.
template <typename Statement>
std::string failures_of(Statement statement) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    statement();
  }
  std::string text;
  for (int i = 0; i < results.size(); ++i) text += std::string(results.GetTestPartResult(i).message()) + "\n";
  return text;
}

// A link whose proxy no program talks to: the fakes play the device.
class FakeLink : public fm::Link {
 public:
  enum Flaw { none, wrong_ending, takes_late_reply, answers_when_gone, not_own_after };
  explicit FakeLink(Flaw flaw = none) : flaw(flaw) {}

  FaultProxy& proxy() override { return relay; }
  std::chrono::milliseconds timeout() const override { return 20ms; }
  std::chrono::milliseconds margin() const override { return 50ms; }
  fm::Outcome exchange(fm::Stage stage) override {
    switch (stage) {
      case fm::Stage::faulted: return {flaw == wrong_ending ? Ended::lost : Ended::failed, "faulted"};
      case fm::Stage::while_late: return {flaw == takes_late_reply ? Ended::foreign : Ended::own, "late"};
      case fm::Stage::after:
        if (gone) return {flaw == answers_when_gone ? Ended::own : Ended::failed, "gone"};
        return {flaw == not_own_after ? Ended::failed : Ended::own, "after"};
      default: return {Ended::own, "before"};
    }
  }

  TcpFaultProxy relay{"127.0.0.1", 9};
  Flaw flaw;
  bool gone = false;
};

TEST(FaultMatrixHarness, LinkRowsFailOnWhatTheLinkGetsWrong) {
  const struct {
    FakeLink::Flaw flaw;
    bool gone;
    const char* says;
  } cases[] = {
      {FakeLink::none, false, ""},
      {FakeLink::none, true, ""},
      {FakeLink::wrong_ending, false, "the faulted exchange ended lost"},
      {FakeLink::takes_late_reply, false, "while the reply is late ended foreign"},
      {FakeLink::answers_when_gone, true, "after the device went"},
      {FakeLink::not_own_after, false, "exchange 1 after the fault ended failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    FakeLink link(c.flaw);
    fm::Row row{"late", [&](fm::Link&) { link.gone = c.gone; }, Ended::failed, c.gone ? 0.0 : 3.0, false, c.gone};
    const std::string failures = failures_of([&] { fm::run_case(link, row); });
    if (*c.says == '\0') {
      EXPECT_EQ(failures, "");
    } else {
      EXPECT_NE(failures.find(c.says), std::string::npos) << failures;
    }
  }
}

// A device on loopback that answers each line at once with the same line, or, when told so,
// answers the next one only after a delay (a slow device, not a fault of the proxy's).
class LineDevice {
 public:
  LineDevice() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(stop, O_CLOEXEC) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    listening = ntohs(address.sin_port);
    thread = std::thread([this] { serve(); });
  }
  ~LineDevice() {
    (void)!::write(stop[1], "x", 1);
    thread.join();
    for (const int fd : {listener, client, stop[0], stop[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  LineDevice(const LineDevice&) = delete;
  LineDevice& operator=(const LineDevice&) = delete;

  unsigned short port() const { return listening; }
  void slow_next(std::chrono::milliseconds by) {
    std::lock_guard<std::mutex> lock(mutex);
    slow = by;
  }

 private:
  using Clock = std::chrono::steady_clock;
  void serve() {
    std::string buffer;
    while (true) {
      int wait = -1;
      if (!due.empty()) {
        wait = static_cast<int>(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(due.begin()->first - Clock::now()).count()));
      }
      pollfd fds[3] = {{stop[0], POLLIN, 0}, {listener, POLLIN, 0}, {client, POLLIN, 0}};
      if (::poll(fds, client >= 0 ? 3 : 2, wait) < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) {
        if (client >= 0) ::close(client);
        client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        buffer.clear();
        due.clear();
      }
      if (client >= 0 && fds[2].revents != 0) {
        char chunk[512];
        const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
        if (n <= 0) {
          ::close(client);
          client = -1;
          continue;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
          std::chrono::milliseconds delay{0};
          {
            std::lock_guard<std::mutex> lock(mutex);
            delay = std::exchange(slow, std::chrono::milliseconds(0));
          }
          due.emplace(Clock::now() + delay, buffer.substr(0, end + 1));
          buffer.erase(0, end + 1);
        }
      }
      while (!due.empty() && due.begin()->first <= Clock::now()) {
        if (client >= 0) (void)::send(client, due.begin()->second.data(), due.begin()->second.size(), MSG_NOSIGNAL);
        due.erase(due.begin());
      }
    }
  }

  int listener = -1;
  int client = -1;
  int stop[2] = {-1, -1};
  unsigned short listening = 0;
  std::mutex mutex;
  std::chrono::milliseconds slow{0};
  std::multimap<Clock::time_point, std::string> due;
  std::thread thread;
};

// A line that numbers its requests and reads the device's answers: out of step for a window after
// a failure, it passes over answers that are not its own; in step it takes the first that comes.
class WindowLink : public fm::Link {
 public:
  static constexpr std::chrono::milliseconds TIMEOUT = 50ms;

  WindowLink(LineDevice& device, std::chrono::milliseconds window) : device(device), window(window) {
    line = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(relay.port());
    if (::connect(line, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect to the proxy");
    }
  }
  ~WindowLink() override { ::close(line); }

  FaultProxy& proxy() override { return relay; }
  std::chrono::milliseconds timeout() const override { return TIMEOUT; }
  std::chrono::milliseconds margin() const override { return 100ms; }
  std::chrono::milliseconds late_reply_slack() const override { return TIMEOUT; }
  std::optional<int> failures_while_late() const override { return std::nullopt; }
  fm::Outcome exchange(fm::Stage stage) override {
    if (stage == fm::Stage::before && slow_befores > 0) {
      --slow_befores;
      device.slow_next(2 * TIMEOUT);
    }
    const std::string own = std::to_string(++sent);
    const std::string request = own + "\n";
    if (::send(line, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      return {Ended::lost, "send"};
    }
    const auto deadline = std::chrono::steady_clock::now() + TIMEOUT;
    while (true) {
      const auto end = buffer.find('\n');
      if (end != std::string::npos) {
        const std::string answer = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        if (answer == own) return {Ended::own, answer};
        if (std::chrono::steady_clock::now() < out_of_step_until) continue;
        return {Ended::foreign, answer + " for request " + own};
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{line, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
        out_of_step_until = std::chrono::steady_clock::now() + window;
        return {Ended::failed, "no answer to " + own};
      }
      char chunk[256];
      const ssize_t n = ::recv(line, chunk, sizeof chunk, 0);
      if (n <= 0) return {Ended::lost, "closed"};
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  LineDevice& device;
  TcpFaultProxy relay{"127.0.0.1", device.port()};
  std::chrono::milliseconds window;
  int slow_befores = 0;

 private:
  int line = -1;
  long long sent = 0;
  std::string buffer;
  std::chrono::steady_clock::time_point out_of_step_until{};
};

// A row runs again only when the machine broke its plan (here: a device slow on purpose), and a
// late reply taken while the fault happened as planned fails the row at once.
TEST(FaultMatrixHarness, LinkRowsRunAgainOnlyWhenThePlannedFaultDidNotHappenAsPlanned) {
  const auto T = WindowLink::TIMEOUT;
  const struct {
    const char* name;
    double late_by;
    Endings ends;
    std::chrono::milliseconds window;  // out of step after a failure
    int slow_arms;                     // attempts whose faulted reply the device begins 0.8 T late
    int slow_befores;                  // attempts whose exchange before the fault it answers 2 T late
    int attempts;                      // how many times the row armed its fault
    const char* says;                  // in the failures; empty: none
    bool off_plan;                     // the failures say the plan was broken every time
  } cases[] = {
      {"late reply refused within the window", 3, Ended::failed, 4 * T, 0, 0, 1, "", false},
      {"late reply taken on plan", 3, Ended::failed, T, 0, 0, 1, "while the reply is late ended foreign", false},
      // The device's delay makes a reply planned within the time-out come after it.
      {"reply within the time-out off plan once", 0.5, Ended::own, 4 * T, 1, 0, 2, "", false},
      {"reply within the time-out off plan every time", 0.5, Ended::own, 4 * T, 3, 0, 3,
       "the faulted exchange ended failed", true},
      {"device late before the fault once", 3, Ended::failed, 4 * T, 0, 1, 1, "", false},
      {"device late before the fault every time", 3, Ended::failed, 4 * T, 0, 3, 0,
       "the exchange before the fault ended failed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineDevice device;
    WindowLink link(device, c.window);
    link.slow_befores = c.slow_befores;
    int arms = 0;
    const fm::Row row{"late",
                      [&](fm::Link& l) {
                        if (arms++ < c.slow_arms) device.slow_next(T * 4 / 5);
                        fm::late(c.late_by)(l);
                      },
                      c.ends, c.late_by};
    const std::string failures = failures_of([&] { fm::run_case(link, row); });
    EXPECT_EQ(arms, c.attempts);
    if (*c.says == '\0') {
      EXPECT_EQ(failures, "");
    } else {
      EXPECT_NE(failures.find(c.says), std::string::npos) << failures;
    }
    EXPECT_EQ(failures.find("did not happen as planned in any of 3 attempts") != std::string::npos, c.off_plan)
        << failures;
  }
}

// One quantity a pass writes, as a family's mapping might: served by the device, stored with its
// quality; another one beside it. The flaws are the ways a family gets the quality wrong.
class FakeService : public fm::Service {
 public:
  enum Flaw {
    none,
    good_under_fault,
    value_made_up,
    not_a_number,
    warns_every_pass,
    never_recovers,
    other_stale,
    // A reply late by the row's late_by, once the quantity was good again: refused (the
    // quantity bad once more, with its last value) or taken (a value the device did not send).
    late_reply_refused,
    late_reply_taken,
  };
  explicit FakeService(Flaw flaw) : flaw(flaw) {}

  fm::Link& link() override { return fake; }
  std::size_t warnings() const override { return warned; }
  std::chrono::milliseconds pass_deadline() const override { return 100ms; }
  void next_values() override {
    served += 1.0;
    other_served += 1.0;
  }
  fm::Outcome pass() override {
    other_stored = flaw == other_stale && faulted ? other_stored : other_served;
    if (!faulted) {
      const bool late_reply_now = undone && ++passes_after == 2;
      if (late_reply_now && flaw == late_reply_refused) {
        quality = fm::Quality::bad;
        return {Ended::own, ""};
      }
      stored = late_reply_now && flaw == late_reply_taken ? -274.0 : served;
      quality = fm::Quality::good;
      warned_now = false;
      return {Ended::own, ""};
    }
    quality = flaw == good_under_fault ? fm::Quality::good : fm::Quality::bad;
    if (flaw == value_made_up) stored = -274.0;
    if (flaw == not_a_number) stored = NAN;
    if (!warned_now || flaw == warns_every_pass) ++warned;
    warned_now = true;
    return {Ended::own, ""};
  }

  fm::ServiceRow row() {
    fm::ServiceRow made{"a lasting fault", [this](fm::Link&) { faulted = true; }};
    made.items = {{"quantity", [this] { return fm::Sample{quality, stored}; }, [this](double v) { return v == served; }}};
    made.others = {{"other", [this] { return fm::Sample{fm::Quality::good, other_stored}; },
                    [this](double v) { return v == other_served; }}};
    made.marks_bad = true;
    made.passes = 2;
    made.undo = [this](fm::Link&) {
      faulted = flaw == never_recovers;
      undone = true;
    };
    if (flaw == late_reply_refused || flaw == late_reply_taken) made.late_by = 5.0;
    return made;
  }

 private:
  FakeLink fake;
  Flaw flaw;
  bool faulted = false;
  bool undone = false;
  int passes_after = 0;
  double served = 20.0;
  double stored = 0.0;
  fm::Quality quality = fm::Quality::bad;
  double other_served = 5.0;
  double other_stored = 0.0;
  std::size_t warned = 0;
  bool warned_now = false;
};

TEST(FaultMatrixHarness, ServiceRowsFailOnAQualityThatDoesNotTellTheTruth) {
  const struct {
    FakeService::Flaw flaw;
    const char* says;
  } cases[] = {
      {FakeService::none, ""},
      {FakeService::good_under_fault, "quantity is good under the fault"},
      {FakeService::value_made_up, "in place of its last good value"},
      {FakeService::not_a_number, "quantity holds NaN"},
      {FakeService::warns_every_pass, "warnings while the fault lasts"},
      {FakeService::never_recovers, "not good with their own values again"},
      {FakeService::other_stale, "other is good with"},
      {FakeService::late_reply_refused, ""},
      {FakeService::late_reply_taken, "a value the device did not send"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    FakeService service(c.flaw);
    const fm::ServiceRow row = service.row();
    const std::string failures = failures_of([&] { fm::run_service_case(service, row); });
    if (*c.says == '\0') {
      EXPECT_EQ(failures, "");
    } else {
      EXPECT_NE(failures.find(c.says), std::string::npos) << failures;
    }
  }
}

}  // namespace
}  // namespace kx::testsupport
