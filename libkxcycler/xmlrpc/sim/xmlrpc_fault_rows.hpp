#pragma once

// Header-only, for GoogleTest tests: the rows of the fault matrix that the XML-RPC families share
// (testsupport's fault_matrix harness runs them). Each case runs on its own TcpFaultProxy between
// a fresh client and the simulator, which answers the family's counting method with the number
// of its requests so far: a reply shows which request it answers.

#include <xmlrpcpp/XmlRpcValue.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kx/testsupport/device_fault_proxy.hpp"
#include "kx/testsupport/fault_matrix.hpp"
#include "xmlrpc_simulator.hpp"

namespace kx::device::xmlrpc::sim {

/// One family: how to open a client on a port with a time-out, and one exchange on it (the
/// operation that asks the counting method, its value as a number).
template <typename Client>
struct MatrixFamily {
  std::function<std::unique_ptr<Client>(unsigned short port, std::chrono::milliseconds timeout)> open;
  std::function<long long(Client&)> exchange;
  std::string method;
};

/// The simulator answers the family's method with the number of its requests so far.
inline std::shared_ptr<std::atomic<long long>> count_requests(XmlRpcSimulator& simulator, const std::string& method) {
  const auto requests = std::make_shared<std::atomic<long long>>(0);
  simulator.set_dynamic([requests, method](const std::string& called, const std::vector<XmlRpc::XmlRpcValue>&)
                            -> std::optional<XmlRpcSimulator::Answer> {
    if (called != method) return std::nullopt;
    return XmlRpcSimulator::Answer(XmlRpc::XmlRpcValue(static_cast<int>(++*requests)));
  });
  return requests;
}

/// A fresh client of the family through a proxy of its own.
template <typename Client>
class XmlRpcLink : public testsupport::fault_matrix::Link {
 public:
  XmlRpcLink(XmlRpcSimulator& simulator, const MatrixFamily<Client>& family, std::shared_ptr<std::atomic<long long>> requests,
             std::chrono::milliseconds timeout, std::chrono::milliseconds margin)
      : family(family),
        counted(std::move(requests)),
        call_timeout(timeout),
        call_margin(margin),
        relay("127.0.0.1", simulator.port()),
        client(family.open(relay.port(), timeout)) {}

  testsupport::FaultProxy& proxy() override { return relay; }
  /// The family's client through the proxy (the service rows' device).
  Client& device() { return *client; }
  std::chrono::milliseconds timeout() const override { return call_timeout; }
  std::chrono::milliseconds margin() const override { return call_margin; }
  // The proxy sends a held reply on time; the margin is the call's.
  std::chrono::milliseconds late_reply_slack() const override { return std::chrono::milliseconds(50); }
  /// The simulator counted this exchange's request last: an older number is a late reply.
  testsupport::fault_matrix::Outcome exchange(testsupport::fault_matrix::Stage) override {
    using testsupport::fault_matrix::Ended;
    try {
      const long long value = family.exchange(*client);
      const long long last = counted->load();
      return {value == last ? Ended::own : Ended::foreign,
              std::to_string(value) + (value == last ? "" : ", requests " + std::to_string(last))};
    } catch (const std::exception& error) {
      const std::string text = error.what();
      return {text.rfind("received unexpected response from device", 0) == 0 ? Ended::bad_value : Ended::failed, text};
    }
  }

 private:
  const MatrixFamily<Client>& family;
  std::shared_ptr<std::atomic<long long>> counted;
  std::chrono::milliseconds call_timeout;
  std::chrono::milliseconds call_margin;
  testsupport::TcpFaultProxy relay;
  std::unique_ptr<Client> client;
};

/// An HTTP reply whose methodResponse holds the value's XML, with the status line given.
inline std::string http_reply(const std::string& value_xml, const std::string& status = "HTTP/1.1 200 OK") {
  const std::string body = "<?xml version=\"1.0\"?>\r\n<methodResponse><params><param>" + value_xml +
                           "</param></params></methodResponse>\r\n";
  return status + "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

/// The table: late by 0.5, 1.5, 3 and 10 time-outs, a foreign reply, silent, noise without end, a
/// reply cut halfway, a corrupted frame, a value of the wrong kind, numbers not read whole, a
/// proper body under the status 500, unplugged in the middle.
inline std::vector<testsupport::fault_matrix::Row> fault_rows() {
  namespace fm = testsupport::fault_matrix;
  using fm::Ended;
  return fm::late_rows(Ended::own, Ended::failed, {
      // A whole reply that no request asked for, on the connection the client keeps.
      {"foreign reply between exchanges", fm::unasked(http_reply("<value><i4>424242</i4></value>")), Ended::own},
      {"silent", fm::silent(), Ended::failed},
      {"noise without end", fm::noise("HTTP/1.1 200 OK\r\n<<\x01\xff", std::chrono::milliseconds(5)),
       Ended::own | Ended::failed},
      {"cut halfway", fm::cut_half(), Ended::failed},
      // The frame's last closing tag loses its "<": the nesting no longer closes.
      {"corrupted frame",
       [](fm::Link& link) { link.proxy().corrupt_next(link.reply.rfind("</methodResponse>"), 0x01); },
       Ended::failed},
      {"value of the wrong kind", fm::replace(http_reply("<value><string>forty-two</string></value>")),
       Ended::bad_value},
      // Numbers the client library would read by their leading digits, or wrap.
      {"half a number", fm::replace(http_reply("<value><i4>8x</i4></value>")), Ended::bad_value},
      {"an int beyond 32 bits", fm::replace(http_reply("<value><i4>4294967297</i4></value>")), Ended::bad_value},
      // A proper body under another status is no answer.
      {"HTTP 500 with a proper body",
       fm::replace(http_reply("<value><i4>424242</i4></value>", "HTTP/1.1 500 Internal Server Error")),
       Ended::failed},
      {"unplugged in the middle", fm::unplug(), Ended::failed, 0.0, true, true},
  });
}

/// Runs the rows for a family against the simulator, each on a fresh client through a proxy of
/// its own, at the time-out; an exchange may take the margin beyond it.
template <typename Client>
void run_fault_rows(XmlRpcSimulator& simulator, const MatrixFamily<Client>& family, std::chrono::milliseconds timeout,
                    std::chrono::milliseconds margin, const std::vector<testsupport::fault_matrix::Row>& rows) {
  const auto requests = count_requests(simulator, family.method);
  for (const auto& row : rows) {
    XmlRpcLink<Client> link(simulator, family, requests, timeout, margin);
    testsupport::fault_matrix::run_case(link, row);
  }
}

}  // namespace kx::device::xmlrpc::sim
