#pragma once

#include <deque>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kx/testsupport/sim_record.hpp"

namespace Poco::Net {
class HTTPServer;
}

namespace kx::device::incubator::sim {

struct H417Gate;

/// An H417 on a loopback HTTP server: JSON-RPC 2.0 envelopes, scripted replies, call counts.
/// Results are JSON texts; by default each method answers {"ErrorCode":0,"Value":<value>}.
class H417Simulator {
 public:
  /// Listens on address:port (port 0: a free one).
  explicit H417Simulator(const std::string& address = "127.0.0.1", unsigned short port = 0);
  ~H417Simulator();

  unsigned short port() const;
  std::string port_text() const { return std::to_string(port()); }

  /// The result (JSON text) a method answers from now on.
  void set_result(const std::string& method, const std::string& result_json);
  /// Shorthand: the result {"ErrorCode":0,"Value":<value_json>}.
  void set_value(const std::string& method, const std::string& value_json);
  /// The method answers the text of the number of times it was called so far.
  void set_counting(const std::string& method);
  /// Results answered once each, before the standing one.
  void queue_result(const std::string& method, const std::string& result_json);
  /// A whole HTTP body sent instead of any JSON-RPC reply (empty: normal replies).
  void set_raw_body(const std::string& body);
  /// Whether an accepted "SetNickName" becomes the answer of "GetNickName" (off: scripted only).
  void set_stores_nickname(bool stores);
  /// An HTTP status sent instead of 200 (0: normal replies).
  void set_http_status(int status);

  int count(const std::string& method) const;
  /// The JSON text of the parameters of every call of the method, in order ("null" for none).
  std::vector<std::string> parameters(const std::string& method) const;
  /// The request bodies received so far.
  std::vector<std::string> bodies() const;
  /// The request bodies since the last call, which the simulator then lets go.
  std::vector<std::string> take_bodies();
  /// Whether bodies and parameters are kept for their readers (from the start); the counts of
  /// calls are kept either way.
  void keep_records(bool keep);

  std::string handle(const std::string& body, int& status);

 private:
  mutable std::mutex mutex;
  std::map<std::string, std::string> results;
  std::set<std::string> counting;
  std::map<std::string, std::deque<std::string>> queued;
  std::map<std::string, kx::testsupport::SimRecord<std::string>> calls;
  kx::testsupport::SimRecord<std::string> received;
  bool keeping = true;
  std::string raw_body;
  int http_status = 0;
  bool stores_nickname = false;
  std::shared_ptr<H417Gate> gate;
  std::unique_ptr<Poco::Net::HTTPServer> server;
};

}  // namespace kx::device::incubator::sim
