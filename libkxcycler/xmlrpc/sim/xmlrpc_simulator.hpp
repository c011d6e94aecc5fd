#pragma once

#include <xmlrpcpp/XmlRpcValue.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kx/testsupport/sim_record.hpp"

namespace Poco {
class ThreadPool;
namespace Net {
class HTTPServer;
}
}  // namespace Poco

namespace kx::device::xmlrpc::sim {

/// A value written as JSON: integers give int, other numbers double, texts string, true and false
/// boolean, arrays array, objects struct, and {"dateTime": "20240506T07:08:09"} a dateTime.
/// Throws std::invalid_argument for text that is not JSON.
XmlRpc::XmlRpcValue from_json(const std::string& json);

/// A parameter as one word of a call line: strings as they are, numbers in decimal, anything
/// else in its XML form.
std::string word_of(const XmlRpc::XmlRpcValue& value);

/// An XML-RPC instrument on a loopback HTTP server (keep-alive, any request path). Each method
/// answers from a table keyed by the method and the words of its first parameters; a method
/// without an entry answers a fault, as instruments do for methods they lack. Replies use the
/// client library's value encoding.
class XmlRpcSimulator {
 public:
  /// A reply decided before the table: a value, or a fault when empty.
  using Answer = std::optional<XmlRpc::XmlRpcValue>;
  using Dynamic = std::function<std::optional<Answer>(const std::string& method,
                                                      const std::vector<XmlRpc::XmlRpcValue>& params)>;

  /// Listens on address:port (port 0: a free one).
  explicit XmlRpcSimulator(const std::string& address = "127.0.0.1", unsigned short port = 0);
  ~XmlRpcSimulator();
  XmlRpcSimulator(const XmlRpcSimulator&) = delete;
  XmlRpcSimulator& operator=(const XmlRpcSimulator&) = delete;

  unsigned short port() const { return listening_port; }
  /// "address:port".
  std::string where() const;

  /// The value the method answers from now on to calls whose first parameters are the words
  /// args (none: to every call); the longest matching entry wins.
  void set(const std::string& method, const std::vector<std::string>& args, const XmlRpc::XmlRpcValue& value);
  void set(const std::string& method, const XmlRpc::XmlRpcValue& value) { set(method, {}, value); }
  /// The method answers with this value's XML as it stands (one no encoder writes, such as a
  /// number with trailing characters) to calls whose first parameters are the words args, before
  /// the table; an empty text removes the entry.
  void raw_value(const std::string& method, const std::vector<std::string>& args, const std::string& value_xml);
  /// Every call of the method answers a fault from now on (false: the table again).
  void fault(const std::string& method, bool on = true);
  /// Requests are read and never answered while on (until the simulator ends).
  void silent(bool on);
  /// Silent from the next call of the method on, that call included (as silent(true)).
  void silent_from(const std::string& method);
  /// An HTTP body sent instead of every reply (empty: normal replies).
  void raw_body(const std::string& body);
  /// Stops listening and ends every connection: calls are refused from now on.
  void down();
  /// Replies the family decides before the table (the last one set).
  void set_dynamic(Dynamic dynamic);
  /// Called with each call's line ("method word …") as it arrives.
  void on_call(std::function<void(const std::string&)> listener);

  /// Every call so far, one line each.
  std::vector<std::string> calls() const;
  /// Whether the call lines are kept for calls() (from the start); the counts are kept either way.
  void keep_records(bool keep);
  /// Whether the method has an entry for every call.
  bool has_entry(const std::string& method) const;
  /// Calls of the method so far.
  int count(const std::string& method) const;

  /// The reply body to one request body; waits while silent.
  std::string handle(const std::string& body);

 private:
  std::optional<Answer> lookup(const std::string& method, const std::vector<std::string>& words) const;

  mutable std::mutex mutex;
  std::condition_variable wake;
  std::map<std::vector<std::string>, XmlRpc::XmlRpcValue> table;
  std::map<std::string, bool> faults;
  std::map<std::vector<std::string>, std::string> raw_values;
  testsupport::SimRecord<std::string> lines;
  std::map<std::string, int> counts;
  std::string raw;
  bool quiet = false;
  std::string quiet_from;
  bool ending = false;
  Dynamic dynamic;
  std::function<void(const std::string&)> listener;
  std::string address;
  unsigned short listening_port = 0;
  // The server's own threads: stopping joins them, so that no request is still being handled
  // when the simulator goes.
  std::unique_ptr<Poco::ThreadPool> threads;
  std::unique_ptr<Poco::Net::HTTPServer> server;
};

}  // namespace kx::device::xmlrpc::sim
