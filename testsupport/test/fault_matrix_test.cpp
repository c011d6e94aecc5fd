// The fault-matrix harness against families that misbehave on purpose: each way a link or a pass
// can go wrong must fail its case with a message that names it, and a sound one must pass.
#include "kx/testsupport/fault_matrix.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kx/testsupport/wait.hpp"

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

/// A count of what a row did in each attempt (armed its fault, ran): as planned, or more by up to
/// the attempts beyond the planned ones that the harness found off their plan (a loaded machine
/// can take any attempt off its plan, and that attempt runs again).
::testing::AssertionResult counted_as_planned(int count, int planned, int planned_off_plan) {
  const int off_plan = fm::last_row_off_plan_attempts();
  const int extra = std::max(0, off_plan - planned_off_plan);
  if (count >= planned && count <= planned + extra) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << count << ", planned " << planned << " (" << off_plan
                                       << " attempts off their plan, " << planned_off_plan << " of them planned)";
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
  /// No answer is waiting to go.
  bool idle() const { return scheduled == 0; }
  /// The bytes of the answers sent so far.
  std::size_t bytes_sent() const { return sent_bytes; }
  void slow_next(std::chrono::milliseconds by) {
    std::lock_guard<std::mutex> lock(mutex);
    slow = by;
  }
  /// How much later than due a copy went, at most.
  std::chrono::steady_clock::duration copy_lateness() const { return copy_late; }
  /// The next answer goes twice, the copy this long after it.
  void twice_next(std::chrono::milliseconds apart) {
    std::lock_guard<std::mutex> lock(mutex);
    copy_after = apart;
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
        // A copy goes when it is due, not when the proxy acknowledges the answer before it.
        const int on = 1;
        if (client >= 0) (void)::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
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
          std::optional<std::chrono::milliseconds> copy;
          {
            std::lock_guard<std::mutex> lock(mutex);
            delay = std::exchange(slow, std::chrono::milliseconds(0));
            copy = std::exchange(copy_after, std::nullopt);
          }
          due.emplace(Clock::now() + delay, Answer{buffer.substr(0, end + 1), copy, false});
          scheduled = due.size();
          buffer.erase(0, end + 1);
        }
      }
      while (!due.empty() && due.begin()->first <= Clock::now()) {
        Answer answer = std::move(due.begin()->second);
        const auto due_at = due.begin()->first;
        due.erase(due.begin());
        if (client >= 0) {
          const ssize_t n = ::send(client, answer.bytes.data(), answer.bytes.size(), MSG_NOSIGNAL);
          if (n > 0) sent_bytes += static_cast<std::size_t>(n);
        }
        // The copy is timed from when the answer went, however late that was.
        const auto went = Clock::now();
        if (answer.copy_after) {
          due.emplace(went + *answer.copy_after, Answer{std::move(answer.bytes), std::nullopt, true});
        } else if (answer.copy) {
          copy_late = std::max(copy_late.load(), went - due_at);
        }
      }
      scheduled = due.size();
    }
  }

  int listener = -1;
  int client = -1;
  int stop[2] = {-1, -1};
  unsigned short listening = 0;
  std::mutex mutex;
  std::chrono::milliseconds slow{0};
  std::optional<std::chrono::milliseconds> copy_after;
  struct Answer {
    std::string bytes;
    /// It goes again this long after it went.
    std::optional<std::chrono::milliseconds> copy_after;
    bool copy = false;
  };
  std::multimap<Clock::time_point, Answer> due;
  std::atomic<std::size_t> scheduled{0};
  std::atomic<std::size_t> sent_bytes{0};
  std::atomic<Clock::duration> copy_late{Clock::duration::zero()};
  std::thread thread;
};

/// A line to the proxy on the loopback port.
int connect_to_proxy(unsigned short port) {
  const int line = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (line < 0 || ::connect(line, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (line >= 0) ::close(line);
    throw std::runtime_error("cannot connect to the proxy");
  }
  return line;
}

/// Until the proxy's connection to the device stands: an answer to a request of its own (0) is back,
/// so that no row's first exchange waits for the connection.
void await_device_through(int line) {
  if (::send(line, "0\n", 2, MSG_NOSIGNAL) != 2) throw std::runtime_error("cannot send to the proxy");
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (answer.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{line, POLLIN, 0};
    char chunk[64];
    ssize_t n = 0;
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0 ||
        (n = ::recv(line, chunk, sizeof chunk, 0)) <= 0) {
      throw std::runtime_error("no answer through the proxy");
    }
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  if (answer != "0\n") throw std::runtime_error("answer through the proxy: " + answer);
}

/// A line to the proxy once the proxy's connection to the device stands.
int line_to_device(unsigned short port) {
  const int line = connect_to_proxy(port);
  try {
    await_device_through(line);
  } catch (...) {
    ::close(line);
    throw;
  }
  return line;
}

/// What waits on the line and in its buffer is thrown away.
void drain(int line, std::string& buffer) {
  char chunk[256];
  while (::recv(line, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
  }
  buffer.clear();
}

// A line that numbers its requests and reads the device's answers: it passes over answers waiting
// before a request; out of step for a window after a failure, it passes over answers that are not
// its own; in step it takes the first that comes.
class WindowLink : public fm::Link {
 public:
  static constexpr std::chrono::milliseconds TIMEOUT = 50ms;

  WindowLink(LineDevice& device, std::chrono::milliseconds window) : device(device), window(window) {
    line = line_to_device(relay.port());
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
    if (drains) drain(line, buffer);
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
  /// Answers waiting before a request are passed over as late (off: it takes them as they come).
  bool drains = true;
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
    bool drains;                       // passes over answers waiting before a request
    int slow_arms;                     // attempts whose faulted reply the device begins 0.8 T late
    int slow_befores;                  // attempts whose exchange before the fault it answers 2 T late
    int attempts;                      // how many times the row armed its fault
    const char* says;                  // in the failures; empty: none
    bool off_plan;                     // the failures say the plan was broken every time
  } cases[] = {
      {"late reply refused within the window", 3, Ended::failed, 4 * T, true, 0, 0, 1, "", false},
      {"late reply taken on plan", 3, Ended::failed, T, false, 0, 0, 1, "while the reply is late ended foreign", false},
      // The device's delay makes a reply planned within the time-out come after it.
      {"reply within the time-out off plan once", 0.5, Ended::own, 4 * T, true, 1, 0, 2, "", false},
      {"reply within the time-out off plan every time", 0.5, Ended::own, 4 * T, true, 3, 0, 3,
       "the faulted exchange ended failed", true},
      {"device late before the fault once", 3, Ended::failed, 4 * T, true, 0, 1, 1, "", false},
      {"device late before the fault every time", 3, Ended::failed, 4 * T, true, 0, 3, 0,
       "the exchange before the fault ended failed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineDevice device;
    WindowLink link(device, c.window);
    link.drains = c.drains;
    link.slow_befores = c.slow_befores;
    int arms = 0;
    const fm::Row row{"late",
                      [&](fm::Link& l) {
                        if (arms++ < c.slow_arms) device.slow_next(T * 4 / 5);
                        fm::late(c.late_by)(l);
                      },
                      c.ends, c.late_by};
    const std::string failures = failures_of([&] { fm::run_case(link, row); });
    EXPECT_TRUE(counted_as_planned(arms, c.attempts, c.slow_arms + c.slow_befores)) << failures;
    if (*c.says == '\0') {
      EXPECT_EQ(failures, "");
    } else {
      EXPECT_NE(failures.find(c.says), std::string::npos) << failures;
    }
    EXPECT_EQ(failures.find("did not happen as planned in any of 3 attempts") != std::string::npos, c.off_plan)
        << failures;
  }
}

// A line that pairs replies with requests as a device line must, and the ways one gets it wrong.
// Bytes waiting before a request are drained as late; from its opening and for ten time-outs
// after a failure it is in doubt and takes a reply only when the line stays quiet for the gap
// after it, dropping the exchange when bytes follow. The requests are numbered so that the
// harness sees whose answer was taken; the line never looks at the numbers.
class PairingLink : public fm::Link {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds TIMEOUT = 100ms;
  static constexpr std::chrono::milliseconds GAP = 40ms;
  enum Flaw {
    none,
    takes_later_copy,
    takes_reply_with_bytes_behind,
    long_timeout,
    fails_on_waiting_bytes,
    // In doubt for one time-out after a failure, not ten.
    short_doubt,
    // Stray bytes drained before a request leave a line in step as it was.
    stray_keeps_step,
  };

  PairingLink(LineDevice& device, Flaw flaw) : device(device), flaw(flaw) {
    line = line_to_device(relay.port());
  }
  ~PairingLink() override { ::close(line); }
  PairingLink(const PairingLink&) = delete;
  PairingLink& operator=(const PairingLink&) = delete;

  FaultProxy& proxy() override { return relay; }
  std::chrono::milliseconds timeout() const override { return TIMEOUT; }
  std::chrono::milliseconds margin() const override { return 150ms; }
  std::chrono::milliseconds late_reply_slack() const override { return TIMEOUT; }
  std::optional<std::chrono::milliseconds> quiet_gap() const override { return GAP; }
  std::optional<int> failures_while_late() const override { return allowed_failures; }
  // Its thread's wait for a CPU: the stalls it makes itself, and (with machine_wait) the
  // kernel's count and the process's own stalls.
  Clock::duration cpu_wait() const override { return stalled + (machine_wait ? fm::Link::cpu_wait() : Clock::duration{}); }
  Clock::duration stall_time() const override { return machine_wait ? fm::Link::stall_time() : Clock::duration{}; }

  /// Where the first exchange while a reply is late meets it: its request sent lead before the
  /// late reply is due, the device's own answer delay after the request.
  struct Placing {
    std::chrono::milliseconds lead;
    std::chrono::milliseconds delay;
  };
  /// The placing in attempts up to the first number, in the later ones the second.
  std::optional<Placing> placed;
  std::optional<Placing> placed_later;
  int placed_attempts = 1;
  /// Attempts whose faulted exchange stalls its thread this long after its request, as if it
  /// waited for a CPU.
  int stalled_attempts = 0;
  std::chrono::milliseconds stall{0};
  /// Before every exchange while a reply is late: until the device has answered every request
  /// and the late reply has come (it is then waiting before the request).
  bool lockstep = false;
  /// Attempts whose first exchange while a reply is late the device answers after two time-outs.
  int slow_late_attempts = 0;
  std::optional<int> allowed_failures = std::nullopt;
  bool machine_wait = false;

  /// Set by the row's fault: the attempt now running.
  int attempt = 0;
  /// Attempts whose faulted exchange ended own, and whose placed exchange ended foreign.
  std::vector<int> faulted_own;
  std::vector<int> placed_foreign;

  /// One exchange: the request, then the line's rule for its reply.
  fm::Outcome exchange(fm::Stage stage) override {
    const bool first_late = stage == fm::Stage::while_late && placed_in != attempt;
    if (first_late) placed_in = attempt;
    if (stage != fm::Stage::before && stage != fm::Stage::faulted && lockstep) await_device();
    if (first_late) place();
    if (first_late && attempt <= slow_late_attempts) device.slow_next(2 * TIMEOUT);
    const std::string own = std::to_string(++sent);
    if (flaw == fails_on_waiting_bytes && waiting()) {
      drain(line, buffer);
      return failed("bytes before request " + own);
    }
    // Stray bytes before a request on a line in step: in doubt for this exchange.
    const bool stray_doubt = waiting() && flaw != stray_keeps_step;
    drain(line, buffer);
    if (first_late && attempt == 1) placed_at = Clock::now();
    const std::string request = own + "\n";
    if (::send(line, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      return {Ended::lost, "send"};
    }
    const auto deadline = Clock::now() + (flaw == long_timeout ? 4 * TIMEOUT : TIMEOUT);
    if (stage == fm::Stage::faulted && attempt <= stalled_attempts) {
      std::this_thread::sleep_for(stall);
      stalled += stall;
    }
    std::string answer;
    if (!read_line(deadline, answer)) return failed("no answer to " + own);
    fm::Outcome outcome = judged(answer, own);
    if ((stray_doubt || Clock::now() < doubt_until) && flaw != takes_reply_with_bytes_behind && bytes_within(GAP)) {
      std::string second;
      if (flaw != takes_later_copy || !read_line(Clock::now() + GAP, second)) {
        return failed("bytes behind the answer " + answer + " to " + own);
      }
      outcome = judged(second, own);
    }
    if (stage == fm::Stage::faulted && outcome.ended == Ended::own) faulted_own.push_back(attempt);
    if (first_late && outcome.ended == Ended::foreign) placed_foreign.push_back(attempt);
    return outcome;
  }

  /// Whether the first attempt's placed exchange met the late reply as placed: its request before
  /// the late reply went on, the device's own answer on the planned side of it and within the gap.
  /// A loaded machine can miss the placing (a sleep that overruns, an answer that goes late).
  bool placed_as_planned() const {
    if (!placed || !placed_at) return true;
    const auto held = relay.held_replies();
    if (held.empty() || !held.front().sent) return false;
    const auto late = *held.front().sent;
    const auto records = relay.traffic();
    std::size_t i = 0;
    while (i < records.size() && !(records[i].from_program && records[i].time >= *placed_at)) ++i;
    if (i == records.size() || records[i].time >= late) return false;
    while (i < records.size() && (records[i].from_program || records[i].held_since)) ++i;
    if (i == records.size()) return false;
    const auto own = records[i].time;
    const bool own_first = placed->delay < placed->lead;
    return (own < late) == own_first && (own < late ? late - own : own - late) <= GAP;
  }

  /// No failure for ten time-outs (or since it was made).
  bool in_step() const { return Clock::now() >= doubt_until; }

  /// The device has begun an answer to every request, and what passed the proxy last is out.
  bool answered() const {
    const auto records = relay.traffic();
    return relay.replies() >= relay.requests() &&
           (records.empty() || (!records.back().from_program && records.back().written.has_value()));
  }
  /// The proxy has passed on every byte the device sent, and the device has no answer left to send.
  bool device_quiet() const {
    const std::size_t sent = device.bytes_sent();
    if (!device.idle()) return false;
    std::size_t passed = 0;
    const auto records = relay.traffic();
    for (const auto& record : records) passed += record.from_program ? 0 : record.bytes.size();
    return passed == sent && device.idle() && device.bytes_sent() == sent &&
           (records.empty() || records.back().from_program || records.back().written.has_value());
  }

  LineDevice& device;
  /// The device sends each answer whole: 5 ms of quiet part two replies.
  TcpFaultProxy relay{"127.0.0.1", device.port(), 5ms};

 private:
  static fm::Outcome judged(const std::string& answer, const std::string& own) {
    if (answer == own) return {Ended::own, answer};
    return {Ended::foreign, answer + " for request " + own};
  }
  fm::Outcome failed(std::string why) {
    doubt_until = Clock::now() + (flaw == short_doubt ? 1 : 10) * TIMEOUT;
    return {Ended::failed, std::move(why)};
  }
  void place() {
    const std::optional<Placing>& now = attempt <= placed_attempts ? placed : placed_later;
    if (!now) return;
    const auto held = relay.held_replies();
    if (held.empty() || held.back().sent) return;
    std::this_thread::sleep_until(held.back().due - now->lead);
    device.slow_next(now->delay);
  }
  void await_device() {
    EXPECT_TRUE(wait_for([&] {
      const auto held = relay.held_replies();
      return answered() && (held.empty() || held.back().done());
    }, 5s));
  }
  bool waiting() {
    pollfd ready{line, POLLIN, 0};
    return !buffer.empty() || ::poll(&ready, 1, 0) > 0;
  }
  /// Bytes in the buffer or on the line within the time.
  bool bytes_within(std::chrono::milliseconds time) {
    if (!buffer.empty()) return true;
    pollfd ready{line, POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(time.count())) > 0;
  }
  /// The next line by the deadline; one already there when the deadline has passed is taken.
  bool read_line(Clock::time_point deadline, std::string& answer) {
    while (true) {
      const auto end = buffer.find('\n');
      if (end != std::string::npos) {
        answer = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        return true;
      }
      const auto left = std::max<long long>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      pollfd ready{line, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left)) <= 0) return false;
      char chunk[256];
      const ssize_t n = ::recv(line, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  Flaw flaw;
  int line = -1;
  long long sent = 0;
  std::string buffer;
  Clock::time_point doubt_until = Clock::now() + 10 * TIMEOUT;
  Clock::duration stalled{0};
  int placed_in = 0;
  std::optional<Clock::time_point> placed_at;
};

// Each explanation that makes a failed row the machine's stays out of a link's own fault, judged
// from the whole record: a faulty link fails its row at once, as a fault; a sound link on a
// machine really off its plan passes (run again where the plan broke).
TEST(FaultMatrixHarness, ExplanationsNeverCoverAFaultyLink) {
  using L = PairingLink;
  const auto T = L::TIMEOUT;
  const L::Placing copy_after_own{40ms, 10ms};  // own answer 30 ms before the late one
  const L::Placing copy_before_own{25ms, 30ms};  // late answer 25 ms after the request, own 5 ms after it
  const struct {
    const char* name;
    L::Flaw flaw;
    std::optional<L::Placing> placed;
    std::optional<L::Placing> placed_later;
    int stalled_attempts;
    std::chrono::milliseconds stall;
    bool lockstep;
    int slow_late_attempts;
    std::optional<int> allowed_failures;
    const char* says;  // empty: the row passes
  } cases[] = {
      {"takes the later of two copies", L::takes_later_copy, copy_after_own, copy_after_own, 0, 0ms, false, 0,
       std::nullopt, "while the reply is late ended foreign"},
      {"sound, two copies", L::none, copy_after_own, copy_after_own, 0, 0ms, false, 0, std::nullopt, ""},
      {"takes a reply with bytes behind it", L::takes_reply_with_bytes_behind, copy_before_own, copy_before_own, 0,
       0ms, false, 0, std::nullopt, "while the reply is late ended foreign"},
      {"sound, bytes behind the late reply", L::none, copy_before_own, copy_before_own, 0, 0ms, false, 0,
       std::nullopt, ""},
      // The own answer begun 60 ms after the request, 50 ms after the late one: beyond the gap.
      {"sound, own answer late after the late one once", L::none, L::Placing{10ms, 60ms}, L::Placing{10ms, 10ms}, 0,
       0ms, false, 0, std::nullopt, ""},
      {"time-out too long", L::long_timeout, std::nullopt, std::nullopt, 0, 0ms, false, 0, std::nullopt,
       "the faulted exchange ended own"},
      {"time-out too long, its thread 40 ms from a CPU", L::long_timeout, std::nullopt, std::nullopt, 3, 40ms, false,
       0, std::nullopt, "the faulted exchange ended own"},
      // Its thread from a CPU past the late reply, it takes what it finds there after the deadline.
      {"takes a reply that came after its deadline", L::none, std::nullopt, std::nullopt, 1, 19 * T / 10, false, 0,
       std::nullopt, "the faulted exchange ended own"},
      {"fails on bytes waiting before a request", L::fails_on_waiting_bytes, std::nullopt, std::nullopt, 0, 0ms, true,
       0, 0, "exchanges that failed while the reply was late: 1, more than 0"},
      {"sound, the device's answer beyond the time-out while late", L::none, std::nullopt, std::nullopt, 0, 0ms, true,
       3, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A flaw shows only where the exchange met the late reply as placed: tried again (up to three
    // times) where the machine missed the placing.
    for (int tries = 1;; ++tries) {
      LineDevice device;
      L link(device, c.flaw);
      link.placed = c.placed;
      link.placed_later = c.placed_later;
      link.stalled_attempts = c.stalled_attempts;
      link.stall = c.stall;
      link.lockstep = c.lockstep;
      link.slow_late_attempts = c.slow_late_attempts;
      link.allowed_failures = c.allowed_failures;
      const fm::Row row{"late",
                        [&](fm::Link& l) {
                          ++link.attempt;
                          fm::late(1.5)(l);
                        },
                        Ended::failed, 1.5};
      const std::string failures = failures_of([&] { fm::run_case(link, row); });
      if (*c.says != '\0' && !link.placed_as_planned() && tries < 3) {
        std::cout << "[ again    ] " << c.name << ": the exchange missed the late reply's placing\n" << failures;
        continue;
      }
      EXPECT_EQ(failures.find("did not happen as planned"), std::string::npos) << failures;
      if (*c.says != '\0') {
        EXPECT_NE(failures.find(c.says), std::string::npos) << failures;
        // In its first attempt, but where the machine took that off its plan.
        EXPECT_TRUE(counted_as_planned(link.attempt, 1, 0)) << failures;
        break;
      }
      EXPECT_EQ(failures, "");
      // The row ran again after each attempt where the late reply met the line off its placing
      // (by design or by a loaded machine), and otherwise only where the machine took an attempt
      // off its plan.
      const auto broke = [&](int attempt) {
        const auto in = [attempt](const std::vector<int>& attempts) {
          return std::find(attempts.begin(), attempts.end(), attempt) != attempts.end();
        };
        return in(link.faulted_own) || in(link.placed_foreign);
      };
      int ran = 1;
      while (broke(ran)) ++ran;
      EXPECT_TRUE(counted_as_planned(link.attempt, ran, ran - 1)) << failures;
      break;
    }
  }
}

// The rows that pin a line's rule: a reply one time-out short of the doubt bound that goes into an
// exchange is refused by a line still in doubt, and taken by one whose doubt ended too soon; stray
// bytes before a request put a line in step in doubt for that exchange, which then refuses a
// foreign reply right behind its request. A sound line passes both, a faulty one fails as a fault.
TEST(FaultMatrixHarness, LineRuleRowsFailALinkThatLeavesDoubtTooSoon) {
  using L = PairingLink;
  const struct {
    const char* name;
    L::Flaw flaw;
    bool stray;
    // The row runs again on the same link, in step once more: its stray bytes go again.
    bool again;
    const char* says;  // empty: the row passes
  } cases[] = {
      {"sound, late short of the bound", L::none, false, false, ""},
      {"doubt of one time-out", L::short_doubt, false, false, "while the reply is late ended foreign"},
      {"sound, stray bytes then a foreign reply", L::none, true, false, ""},
      {"sound, stray bytes then a foreign reply, twice", L::none, true, true, ""},
      {"stray bytes keep the line in step", L::stray_keeps_step, true, false, "the faulted exchange ended foreign"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineDevice device;
    L link(device, c.flaw);
    // No failure allowed while late but the one the late reply went into.
    link.allowed_failures = 0;
    ASSERT_TRUE(wait_for([&] { return link.in_step(); }, 5s));
    const fm::Row row = c.stray ? fm::Row{"stray then foreign", fm::stray_then_foreign("5\n", "9999\n"), Ended::failed}
                                : fm::short_of_bound(link, Ended::failed);
    if (!c.stray) {
      EXPECT_DOUBLE_EQ(row.late_by, 9.0);
    }
    const std::string failures = failures_of([&] {
      fm::run_case(link, row);
      if (!c.again) return;
      fm::exchange_until_in_step(link, L::Clock::now());
      fm::run_case(link, row);
    });
    if (*c.says == '\0') {
      EXPECT_EQ(failures, "");
    } else {
      EXPECT_NE(failures.find(c.says), std::string::npos) << failures;
      EXPECT_EQ(failures.find("did not happen as planned"), std::string::npos) << failures;
    }
  }
}

// A line brought in step by exchanges: the doubt bound waited out from the opening, or from the
// last exchange that failed; an exchange that takes a foreign answer meanwhile fails the test.
TEST(FaultMatrixHarness, ExchangesUntilInStepWaitTheBoundOutFromTheLastFailure) {
  using L = PairingLink;
  const struct {
    const char* name;
    std::function<void(fm::Link&)> first;
    const char* says;  // empty: the line is in step at the end
  } cases[] = {
      {"just opened", nullptr, ""},
      {"its first exchange failed", [](fm::Link& l) { l.proxy().drop_next(); }, ""},
      {"a foreign answer", [](fm::Link& l) { l.proxy().replace_next("999\n"); }, "ended foreign: 999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineDevice device;
    L link(device, L::none);
    if (c.first) c.first(link);
    const std::string failures = failures_of([&] { fm::exchange_until_in_step(link, L::Clock::now()); });
    if (*c.says == '\0') {
      EXPECT_EQ(failures, "");
      EXPECT_TRUE(link.in_step());
    } else {
      EXPECT_NE(failures.find(c.says), std::string::npos) << failures;
    }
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

// A process held up as a whole (stopped here by a child for 150 ms) shows on no thread's run
// queue; the link's stall time counts it.
TEST(FaultMatrixHarness, AProcessHeldUpAsAWholeCountsAsStalled) {
  LineDevice device;
  PairingLink link(device, PairingLink::none);
  link.machine_wait = true;
  const auto before = link.stall_time();
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::kill(parent, SIGSTOP);
    ::usleep(150000);
    ::kill(parent, SIGCONT);
    ::_exit(0);
  }
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(kx::testsupport::wait_for([&] { return link.stall_time() - before >= 140ms; }, 2s))
      << std::chrono::duration_cast<std::chrono::milliseconds>(link.stall_time() - before).count() << " ms";
}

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

// A quantity read from the line device in every pass, with the quality a mapping would give it:
// the row's fault makes it bad with one warning, and a read that fails makes it bad with one
// warning of its own. Each pass starts once the device has sent all it was going to.
class LineService : public fm::Service {
 public:
  enum Flaw { none, warns_twice };
  explicit LineService(Flaw flaw) : flaw(flaw) {
    line.machine_wait = true;
    // Once the proxy's connection to the device stands.
    EXPECT_TRUE(wait_for([&] { return line.exchange(fm::Stage::after).ended == Ended::own; }, 5s));
  }

  fm::Link& link() override { return line; }
  std::size_t warnings() const override { return warned; }
  std::chrono::milliseconds pass_deadline() const override { return 400ms; }
  void next_values() override { served += 1.0; }
  fm::Outcome pass() override {
    EXPECT_TRUE(wait_for([&] { return line.device_quiet(); }, 5s));
    if (faulted && ++under == slow_pass && attempt <= slow_attempts) device.slow_next(2 * PairingLink::TIMEOUT);
    const fm::Outcome read = line.exchange(fm::Stage::after);
    if (faulted) {
      quality = fm::Quality::bad;
      if (!warned_fault) warned += flaw == warns_twice ? 2 : 1;
      warned_fault = true;
    } else {
      warned_fault = false;
      quality = fm::Quality::good;
      stored = served;
    }
    if (read.ended != Ended::own) {
      ++warned;
      quality = fm::Quality::bad;
    }
    return {Ended::own, ""};
  }

  /// The quantity bad while the fault lasts; with copy_after, the device's answer in the first
  /// pass under it goes twice.
  fm::ServiceRow row(std::optional<std::chrono::milliseconds> copy_after) {
    fm::ServiceRow made{"a lasting fault", [this, copy_after](fm::Link&) {
                          faulted = true;
                          under = 0;
                          ++attempt;
                          if (copy_after) device.twice_next(*copy_after);
                        }};
    made.items = {{"quantity", [this] { return fm::Sample{quality, stored}; }, [this](double v) { return v == served; }}};
    made.marks_bad = true;
    made.passes = 2;
    if (copy_after) made.or_warnings = 2;
    made.undo = [this](fm::Link&) { faulted = false; };
    return made;
  }

  LineDevice device;
  PairingLink line{device, PairingLink::none};
  /// The pass under the fault whose read the device answers after two time-outs, in attempts up
  /// to slow_attempts.
  int slow_pass = 3;
  int slow_attempts = 0;
  int attempt = 0;

 private:
  Flaw flaw;
  bool faulted = false;
  bool warned_fault = false;
  int under = 0;
  double served = 20.0;
  double stored = 0.0;
  fm::Quality quality = fm::Quality::bad;
  std::size_t warned = 0;
};

/// How close after an answer the proxy passed on its copy (the same bytes, no other answer
/// between), of the closest pair; nullopt without a copy.
std::optional<std::chrono::milliseconds> copy_apart_at_proxy(FaultProxy& proxy) {
  std::optional<std::chrono::milliseconds> apart;
  const FaultProxy::Record* previous = nullptr;
  const auto records = proxy.traffic();
  for (const auto& record : records) {
    if (record.from_program) continue;
    if (previous && previous->bytes == record.bytes) {
      const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(record.time - previous->time);
      if (!apart || gap < *apart) apart = gap;
    }
    previous = &record;
  }
  return apart;
}

// More warnings than planned are the machine's only where the passes that logged them were taken
// off plan; the other count of a row only where a pass shows its second reply meeting the line's
// pause.
TEST(FaultMatrixHarness, WarningsBeyondThePlanAreTheServicesUnlessTheirPassesWereOffPlan) {
  const struct {
    const char* name;
    LineService::Flaw flaw;
    int slow_attempts;  // attempts whose third pass under the fault the device answers too late
    std::optional<std::chrono::milliseconds> copy_after;
    const char* says;  // empty: the row passes
    int attempts;
  } cases[] = {
      {"sound", LineService::none, 0, std::nullopt, "", 1},
      {"sound, a read the device answered too late once", LineService::none, 1, std::nullopt, "", 2},
      {"warns twice for one cause", LineService::warns_twice, 0, std::nullopt,
       "warnings while the fault lasts: 2, not 1", 1},
      {"warns twice for one cause, a read answered too late in every attempt", LineService::warns_twice, 3,
       std::nullopt, "warnings while the fault lasts: 3, not 1", 1},
      {"sound, the second answer after the pause", LineService::none, 0, 90ms, "", 1},
      // The copy goes 22 ms after the answer: a reply of its own beyond the proxy's 5 ms reply gap,
      // within the line's 40 ms pause (met there, or past it and taken as a single answer).
      {"sound, the second answer in the pause", LineService::none, 0, 22ms, "", 1},
      {"warns twice, the second answer after the pause", LineService::warns_twice, 0, 90ms,
       "no pass shows a second reply within the line's quiet gap", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy that went later than planned meets the line where the machine put it: such a try
    // shows nothing of the case, and runs again (up to three times).
    for (int tries = 1;; ++tries) {
      LineService service(c.flaw);
      service.slow_attempts = c.slow_attempts;
      const fm::ServiceRow row = service.row(c.copy_after);
      const std::string failures = failures_of([&] { fm::run_service_case(service, row); });
      // So does one the proxy passed on more than 5 ms closer behind the answer or further from it
      // than it went (one of the two relayed late): the line may meet it as part of the answer, or
      // past its pause.
      if (c.copy_after && tries < 3) {
        const auto late = service.device.copy_lateness();
        const auto apart = copy_apart_at_proxy(service.line.proxy());
        if (late > 5ms || (apart && (*apart + 5ms < *c.copy_after || *apart > *c.copy_after + 5ms))) {
          std::cout << "[ again    ] " << c.name << ": the copy went "
                    << std::chrono::duration_cast<std::chrono::milliseconds>(late).count() << " ms late, "
                    << (apart ? apart->count() : -1) << " ms behind the answer at the proxy\n"
                    << failures;
          continue;
        }
      }
      EXPECT_EQ(failures.find("did not happen as planned"), std::string::npos) << failures;
      if (*c.says == '\0') {
        EXPECT_EQ(failures, "");
      } else {
        EXPECT_NE(failures.find(c.says), std::string::npos) << failures;
      }
      EXPECT_TRUE(counted_as_planned(service.attempt, c.attempts, c.slow_attempts)) << failures;
      break;
    }
  }
}

}  // namespace
}  // namespace kx::testsupport
