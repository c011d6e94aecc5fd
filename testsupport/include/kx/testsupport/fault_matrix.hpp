#pragma once

// The fault matrix of a device family: one table of faults per protocol, each case run on a link
// (the simulator, the device-fault proxy in front of it, the device behind the proxy). The
// simulator answers every request with a value that counts the requests of that exchange, so a
// value tells which request it answered.

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kx/testsupport/device_fault_proxy.hpp"

namespace kx::testsupport::fault_matrix {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

enum class Fault { late_half, late_1_5, late_3, late_10, silent, noise, cut, corrupt, wrong_kind, unplug };

inline const char* name_of(Fault fault) {
  switch (fault) {
    case Fault::late_half: return "late by 0.5 time-outs";
    case Fault::late_1_5: return "late by 1.5 time-outs";
    case Fault::late_3: return "late by 3 time-outs";
    case Fault::late_10: return "late by 10 time-outs";
    case Fault::silent: return "silent";
    case Fault::noise: return "noise without end";
    case Fault::cut: return "reply cut halfway";
    case Fault::corrupt: return "corrupted frame";
    case Fault::wrong_kind: return "field of the wrong kind";
    case Fault::unplug: return "unplugged in the middle";
  }
  return "?";
}

inline double late_factor(Fault fault) {
  switch (fault) {
    case Fault::late_half: return 0.5;
    case Fault::late_1_5: return 1.5;
    case Fault::late_3: return 3.0;
    case Fault::late_10: return 10.0;
    default: return 0.0;
  }
}

// How the exchange under the fault may end: with its own value; its own value or an exception of
// the library; a bad value; the protocol's lost-device exception.
enum class Ends { own_value, own_or_error, bad_value, lost };

/// One protocol under test.
struct Link {
  /// How an exception of an exchange counts.
  enum class Failure { bad_value, lost, other };

  virtual ~Link() = default;
  virtual FaultProxy& proxy() = 0;
  /// One exchange; its value counts the simulator's requests of that exchange.
  virtual double exchange() = 0;
  /// The exchange that meets a field of the wrong kind.
  virtual double wrong_kind_exchange() { return exchange(); }
  /// Requests of that exchange the simulator received so far.
  virtual std::size_t served() = 0;
  virtual milliseconds timeout() const = 0;
  /// The most one exchange may take, whatever the device sends.
  virtual milliseconds deadline() const = 0;
  /// What the device sends without end, every 2 ms.
  virtual std::string noise() const = 0;
  virtual std::size_t reply_cut() const = 0;
  virtual std::size_t corrupted_byte() const = 0;
  /// The next exchange meets a value of the wrong kind.
  virtual void arm_wrong_kind() = 0;
  virtual void clear_wrong_kind() {}
  virtual Failure classify(const std::exception& e) const = 0;
};

struct Case {
  Fault fault;
  Ends ends;
};

// An exchange's value answers a request of that exchange.
inline ::testing::AssertionResult own_value(Link& link, std::string* failure = nullptr) {
  const std::size_t before = link.served();
  try {
    const double value = link.exchange();
    const std::size_t after = link.served();
    if (value > static_cast<double>(before) && value <= static_cast<double>(after))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "value " << value << " answers none of the requests " << before + 1
                                         << " to " << after;
  } catch (const std::exception& e) {
    if (failure != nullptr) *failure = e.what();
    return ::testing::AssertionFailure() << "failed: " << e.what();
  }
}

// The exchange under the fault, then the link's recovery.
inline void run_case(Link& link, const Case& c) {
  SCOPED_TRACE(name_of(c.fault));
  ASSERT_TRUE(own_value(link));
  FaultProxy& proxy = link.proxy();
  const milliseconds late(static_cast<long>(late_factor(c.fault) * static_cast<double>(link.timeout().count())));
  std::thread unplugger;
  std::function<double()> faulted = [&] { return link.exchange(); };
  switch (c.fault) {
    case Fault::silent: proxy.set_silent(true); break;
    case Fault::noise: proxy.start_noise(link.noise(), 2ms); break;
    case Fault::cut: proxy.cut_next(link.reply_cut()); break;
    case Fault::corrupt: proxy.corrupt_next(link.corrupted_byte()); break;
    case Fault::wrong_kind:
      link.arm_wrong_kind();
      faulted = [&] { return link.wrong_kind_exchange(); };
      break;
    case Fault::unplug: {
      proxy.set_silent(true);
      const std::size_t seen = proxy.requests();
      unplugger = std::thread([&proxy, seen] {
        proxy.wait_requests(seen + 1);
        std::this_thread::sleep_for(5ms);
        proxy.unplug();
      });
      break;
    }
    default: proxy.delay_next(late); break;
  }
  const std::size_t before = link.served();
  const auto start = Clock::now();
  std::optional<double> value;
  std::string error;
  std::optional<Link::Failure> failure;
  try {
    value = faulted();
  } catch (const std::exception& e) {
    failure = link.classify(e);
    error = e.what();
  }
  const auto took = Clock::now() - start;
  if (unplugger.joinable()) unplugger.join();
  EXPECT_LE(std::chrono::duration_cast<milliseconds>(took).count(), (link.deadline() + 100ms).count())
      << "ms: the exchange outlasts its deadline";
  switch (c.ends) {
    case Ends::own_value:
      ASSERT_TRUE(value.has_value()) << error;
      EXPECT_GT(*value, static_cast<double>(before));
      EXPECT_LE(*value, static_cast<double>(link.served()));
      break;
    case Ends::bad_value:
      EXPECT_EQ(failure, Link::Failure::bad_value) << (value ? std::to_string(*value) : error);
      break;
    case Ends::lost: EXPECT_EQ(failure, Link::Failure::lost) << (value ? std::to_string(*value) : error); break;
    case Ends::own_or_error:
      if (value) {
        EXPECT_GT(*value, static_cast<double>(before));
        EXPECT_LE(*value, static_cast<double>(link.served()));
      }
      break;
  }
  if (c.fault == Fault::unplug) {
    EXPECT_FALSE(own_value(link)) << "an unplugged device answers";
    return;
  }
  proxy.clear();
  link.clear_wrong_kind();
  // Until the late reply has passed and a little after, every value is the exchange's own.
  const auto settled = start + late + link.timeout();
  while (Clock::now() < settled) {
    std::string failure;
    const auto result = own_value(link, &failure);
    if (failure.empty()) {
      EXPECT_TRUE(result);
    }
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(own_value(link)) << "exchange " << i + 1 << " after the fault";
}

}  // namespace kx::testsupport::fault_matrix
