#pragma once

// Header-only, for GoogleTest tests: the device faults of an XML-RPC family's exchanges, one
// table shared by the families. Each case runs on its own TcpFaultProxy between a fresh client
// and the simulator, which answers the family's counting method with the number of its requests
// so far: a reply shows which request it answers.

#include <gtest/gtest.h>
#include <xmlrpcpp/XmlRpcValue.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kx/testsupport/device_fault_proxy.hpp"
#include "kx/testsupport/wait.hpp"
#include "xmlrpc_simulator.hpp"

namespace kx::device::xmlrpc::sim {

/// What an exchange gave: its value, or the text of the exception it threw.
struct Exchanged {
  std::optional<long long> value;
  std::string failure;
  std::chrono::steady_clock::duration took{};
};

/// One family: how to open a client on a port with a time-out, and one exchange on it (the
/// operation that asks the counting method, its value as a number).
template <typename Client>
struct MatrixFamily {
  std::function<std::unique_ptr<Client>(unsigned short port, std::chrono::milliseconds timeout)> open;
  std::function<long long(Client&)> exchange;
  std::string method;
};

enum class Expect {
  own,       ///< the exchange returns its own value
  failure,   ///< the exchange fails (a lost device)
  wrong,     ///< the exchange fails as a reply of the wrong kind
  either,    ///< its own value or a failure
  lost,      ///< fails, and so do the exchanges after it (the device is gone)
};

struct FaultCase {
  std::string name;
  /// Arms the fault; reply is a normal reply as the proxy passed it.
  std::function<void(testsupport::FaultProxy& proxy, const std::string& reply)> arm;
  Expect expect;
  /// How long after the exchange a late reply may still come: the later exchanges run at least
  /// this long (a multiple of the time-out).
  double late_by = 0.0;
  /// Whether the fault strikes while the exchange is under way (armed after its request left).
  bool during = false;
  /// Undone before the exchanges after it.
  std::function<void(testsupport::FaultProxy& proxy)> undo = [](testsupport::FaultProxy& proxy) { proxy.clear(); };
};

/// An HTTP reply whose methodResponse holds the value's XML.
inline std::string http_reply(const std::string& value_xml) {
  const std::string body = "<?xml version=\"1.0\"?>\r\n<methodResponse><params><param>" + value_xml +
                           "</param></params></methodResponse>\r\n";
  return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

/// The table: late by 0.5, 1.5, 3 and 10 time-outs, a foreign reply, silent, noise without end, a
/// reply cut halfway, a corrupted frame, a value of the wrong kind, unplugged in the middle.
inline std::vector<FaultCase> fault_cases(std::chrono::milliseconds timeout) {
  using std::chrono::milliseconds;
  const auto late = [timeout](double factor) {
    return [timeout, factor](testsupport::FaultProxy& proxy, const std::string&) {
      proxy.delay_next(milliseconds(static_cast<long long>(static_cast<double>(timeout.count()) * factor)));
    };
  };
  const auto nothing = [](testsupport::FaultProxy&) {};
  return {
      {"late by 0.5", late(0.5), Expect::own, 0.5, false, nothing},
      {"late by 1.5", late(1.5), Expect::failure, 1.5, false, nothing},
      {"late by 3", late(3.0), Expect::failure, 3.0, false, nothing},
      {"late by 10", late(10.0), Expect::failure, 10.0, false, nothing},
      // A whole reply that no request asked for, on the connection the client keeps.
      {"foreign reply between exchanges",
       [](testsupport::FaultProxy& proxy, const std::string&) {
         proxy.start_noise(http_reply("<value><i4>424242</i4></value>"), milliseconds(20));
         const bool sent = testsupport::wait_for([&] {
           for (const auto& record : proxy.traffic())
             if (!record.from_program && record.bytes.find("424242") != std::string::npos) return true;
           return false;
         });
         proxy.stop_noise();
         EXPECT_TRUE(sent);
       },
       Expect::own},
      {"silent", [](testsupport::FaultProxy& proxy, const std::string&) { proxy.set_silent(true); },
       Expect::failure},
      {"noise without end",
       [](testsupport::FaultProxy& proxy, const std::string&) {
         proxy.start_noise("HTTP/1.1 200 OK\r\n<<\x01\xff", milliseconds(5));
       },
       Expect::either},
      {"cut halfway", [](testsupport::FaultProxy& proxy, const std::string& reply) { proxy.cut_next(reply.size() / 2); },
       Expect::failure},
      // The frame's last closing tag loses its "<": the nesting no longer closes.
      {"corrupted frame",
       [](testsupport::FaultProxy& proxy, const std::string& reply) {
         proxy.corrupt_next(reply.rfind("</methodResponse>"), 0x01);
       },
       Expect::failure},
      {"value of the wrong kind",
       [](testsupport::FaultProxy& proxy, const std::string&) {
         proxy.replace_next(http_reply("<value><string>forty-two</string></value>"));
       },
       Expect::wrong},
      {"unplugged in the middle", [](testsupport::FaultProxy& proxy, const std::string&) { proxy.unplug(); },
       Expect::lost, 0.0, true},
  };
}

/// Runs the table for a family against the simulator: each exchange ends within its time-out
/// plus margin; after it, exchanges (for at least late_by time-outs, then three more) return their
/// own values, never a late or foreign one.
template <typename Client>
void run_fault_matrix(XmlRpcSimulator& simulator, const MatrixFamily<Client>& family, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds margin, const std::vector<FaultCase>& cases) {
  using Clock = std::chrono::steady_clock;
  const auto requests = std::make_shared<std::atomic<long long>>(0);
  simulator.set_dynamic([requests, method = family.method](const std::string& called,
                                                           const std::vector<XmlRpc::XmlRpcValue>&)
                            -> std::optional<XmlRpcSimulator::Answer> {
    if (called != method) return std::nullopt;
    return XmlRpcSimulator::Answer(XmlRpc::XmlRpcValue(static_cast<int>(++*requests)));
  });
  const auto run = [&](Client& client) {
    Exchanged result;
    const auto start = Clock::now();
    try {
      result.value = family.exchange(client);
    } catch (const std::exception& error) {
      result.failure = error.what();
    }
    result.took = Clock::now() - start;
    return result;
  };
  /// The simulator counted this exchange's request last: an older number is a late reply.
  const auto expect_own = [&](const Exchanged& result) {
    EXPECT_TRUE(result.value) << result.failure;
    if (!result.value) return false;
    EXPECT_EQ(*result.value, requests->load());
    return *result.value == requests->load();
  };
  for (const FaultCase& fault : cases) {
    SCOPED_TRACE(fault.name);
    testsupport::TcpFaultProxy proxy("127.0.0.1", simulator.port());
    const std::unique_ptr<Client> client = family.open(proxy.port(), timeout);
    expect_own(run(*client));
    std::string reply;
    for (const auto& record : proxy.traffic())
      if (!record.from_program) reply = record.bytes;
    ASSERT_NE(reply.rfind("</methodResponse>"), std::string::npos) << reply;

    Exchanged faulted;
    const auto start = Clock::now();
    if (fault.during) {
      proxy.set_silent(true);
      const std::size_t before = proxy.requests();
      auto pending = std::async(std::launch::async, [&] { return run(*client); });
      ASSERT_TRUE(proxy.wait_requests(before + 1));
      fault.arm(proxy, reply);
      faulted = pending.get();
    } else {
      fault.arm(proxy, reply);
      faulted = run(*client);
    }
    EXPECT_LE(faulted.took, timeout + margin);
    switch (fault.expect) {
      case Expect::own:
        expect_own(faulted);
        break;
      case Expect::failure:
      case Expect::lost:
        EXPECT_FALSE(faulted.value) << "value " << faulted.value.value_or(0) << ", requests " << requests->load()
                                    << ", after " << std::chrono::duration_cast<std::chrono::milliseconds>(faulted.took).count()
                                    << " ms";
        break;
      case Expect::wrong:
        EXPECT_FALSE(faulted.value);
        EXPECT_EQ(faulted.failure.rfind("received unexpected response from device", 0), 0u) << faulted.failure;
        break;
      case Expect::either:
        if (faulted.value) expect_own(faulted);
        break;
    }
    fault.undo(proxy);

    // The first exchange after it that goes wrong ends the case.
    const auto late_until =
        start + std::chrono::duration_cast<Clock::duration>(timeout * fault.late_by) + std::chrono::milliseconds(50);
    for (int after = 0; after < 3 || Clock::now() < late_until; ++after) {
      const Exchanged next = run(*client);
      EXPECT_LE(next.took, timeout + margin);
      bool proper = next.took <= timeout + margin;
      if (fault.expect == Expect::lost) {
        EXPECT_FALSE(next.value);
        proper = proper && !next.value;
      } else {
        proper = expect_own(next) && proper;
      }
      if (!proper) break;
    }
  }
}

/// The silent case alone, at the given (the real) time-out.
template <typename Client>
void run_silent_case(XmlRpcSimulator& simulator, const MatrixFamily<Client>& family, std::chrono::milliseconds timeout,
                     std::chrono::milliseconds margin) {
  std::vector<FaultCase> cases;
  for (auto& fault : fault_cases(timeout))
    if (fault.name == "silent") cases.push_back(fault);
  ASSERT_EQ(cases.size(), 1u);
  run_fault_matrix(simulator, family, timeout, margin, cases);
}

}  // namespace kx::device::xmlrpc::sim
