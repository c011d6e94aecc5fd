/*
 * Serves XML-RPC over Poco's HTTPServer and answers each call from state set by tests or control
 * lines. Factory gives every request a Handler, which passes the body to handle. handle parses the
 * method and parameters and records the call as a line of words. It then waits while the simulator
 * is silent and picks a reply: a raw body, a raw value, a method fault, the dynamic function, the
 * value table, and otherwise a fault. All state is guarded by one mutex. The condition variable
 * wake releases waiting calls when silence ends or the simulator stops.
 */
#include "xmlrpc_simulator.hpp"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/ThreadPool.h>
#include <xmlrpcpp/XmlRpcUtil.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <stdexcept>

namespace kx::device::xmlrpc::sim {

namespace {

XmlRpc::XmlRpcValue convert(const nlohmann::json& json) {
  switch (json.type()) {
    case nlohmann::json::value_t::boolean:
      return XmlRpc::XmlRpcValue(json.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      // Both JSON integer kinds become the int that XmlRpcValue holds.
      return XmlRpc::XmlRpcValue(static_cast<int>(json.get<long long>()));
    case nlohmann::json::value_t::number_float:
      return XmlRpc::XmlRpcValue(json.get<double>());
    case nlohmann::json::value_t::string:
      return XmlRpc::XmlRpcValue(json.get<std::string>());
    case nlohmann::json::value_t::array: {
      XmlRpc::XmlRpcValue array;
      array.setSize(0);
      for (std::size_t i = 0; i < json.size(); ++i) array[static_cast<int>(i)] = convert(json[i]);
      return array;
    }
    case nlohmann::json::value_t::object: {
      // Only an object whose single member is a string "dateTime" becomes a date-time. The text
      // must be four digits of year, then two digits each of month and day, then "T" and hh:mm:ss.
      if (json.size() == 1 && json.contains("dateTime") && json["dateTime"].is_string()) {
        struct tm time {};
        const std::string text = json["dateTime"].get<std::string>();
        if (std::sscanf(text.c_str(), "%4d%2d%2dT%2d:%2d:%2d", &time.tm_year, &time.tm_mon, &time.tm_mday,
                        &time.tm_hour, &time.tm_min, &time.tm_sec) != 6)
          throw std::invalid_argument("dateTime: " + text);
        return XmlRpc::XmlRpcValue(&time);
      }
      XmlRpc::XmlRpcValue record;
      (void)record.begin();  // a struct, also when it stays empty
      for (const auto& [key, member] : json.items()) record[key] = convert(member);
      return record;
    }
    default:
      // JSON null and any other type give a default XmlRpcValue.
      return XmlRpc::XmlRpcValue();
  }
}

// A fault reply wraps the value in <fault>, and a normal one wraps it in <params><param>.
std::string envelope(const XmlRpc::XmlRpcValue& value, bool fault) {
  std::string body = "<?xml version=\"1.0\"?>\r\n<methodResponse>";
  body += fault ? "<fault>" : "<params><param>";
  body += value.toXml();
  body += fault ? "</fault>" : "</param></params>";
  return body + "</methodResponse>\r\n";
}

XmlRpc::XmlRpcValue fault_value(const std::string& text) {
  XmlRpc::XmlRpcValue value;
  value["faultCode"] = 1;
  value["faultString"] = text;
  return value;
}

class Handler : public Poco::Net::HTTPRequestHandler {
 public:
  explicit Handler(XmlRpcSimulator& device) : device(device) {}
  // handle can block while the simulator is silent, so each waiting request holds one pool thread.
  void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
    std::string body;
    Poco::StreamCopier::copyToString(request.stream(), body);
    const std::string reply = device.handle(body);
    response.setContentType("text/xml");
    response.setContentLength(static_cast<std::streamsize>(reply.size()));
    response.send() << reply;
  }

 private:
  XmlRpcSimulator& device;
};

class Factory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit Factory(XmlRpcSimulator& device) : device(device) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
    return new Handler(device);
  }

 private:
  XmlRpcSimulator& device;
};

}  // namespace

// Parse errors are turned into invalid_argument, the exception common_control catches.
XmlRpc::XmlRpcValue from_json(const std::string& json) {
  try {
    return convert(nlohmann::json::parse(json));
  } catch (const nlohmann::json::exception& error) {
    throw std::invalid_argument(error.what());
  }
}

// These words make up both the wire-log line and the key for table lookups. Strings stay as they
// are, ints become decimal, booleans become 1 or 0, and other types become their XML. The
// const_cast is there because the reference conversions need a non-const value.
std::string word_of(const XmlRpc::XmlRpcValue& value) {
  auto& v = const_cast<XmlRpc::XmlRpcValue&>(value);
  switch (value.getType()) {
    case XmlRpc::XmlRpcValue::TypeString:
      return static_cast<std::string&>(v);
    case XmlRpc::XmlRpcValue::TypeInt:
      return std::to_string(static_cast<int&>(v));
    case XmlRpc::XmlRpcValue::TypeBoolean:
      return static_cast<bool&>(v) ? "1" : "0";
    default:
      return value.toXml();
  }
}

// With port 0 the system picks a free port, so listening_port is read back from the server once it
// has started. The server takes ownership of the factory and the parameters.
XmlRpcSimulator::XmlRpcSimulator(const std::string& address, unsigned short port) : address(address) {
  Poco::Net::ServerSocket socket(Poco::Net::SocketAddress(address, port));
  auto* parameters = new Poco::Net::HTTPServerParams;
  parameters->setKeepAlive(true);
  parameters->setMaxThreads(8);
  threads = std::make_unique<Poco::ThreadPool>();
  server = std::make_unique<Poco::Net::HTTPServer>(new Factory(*this), *threads, socket, parameters);
  server->start();
  listening_port = server->port();
}

// ending is set and broadcast before stopping, so handlers blocked in the silence wait can return
// and the pool can join.
XmlRpcSimulator::~XmlRpcSimulator() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    ending = true;
  }
  wake.notify_all();
  // After down() the server is already gone.
  if (!server) return;
  server->stopAll(true);
  threads->joinAll();
}

std::string XmlRpcSimulator::where() const { return address + ":" + std::to_string(listening_port); }

void XmlRpcSimulator::set(const std::string& method, const std::vector<std::string>& args,
                          const XmlRpc::XmlRpcValue& value) {
  std::vector<std::string> key{method};
  key.insert(key.end(), args.begin(), args.end());
  std::lock_guard<std::mutex> lock(mutex);
  // The key is the method followed by its selecting words, and setting the same key again replaces
  // its value.
  table[key] = value;
}

void XmlRpcSimulator::raw_value(const std::string& method, const std::vector<std::string>& args,
                                const std::string& value_xml) {
  std::vector<std::string> key{method};
  key.insert(key.end(), args.begin(), args.end());
  std::lock_guard<std::mutex> lock(mutex);
  // An empty value removes the entry.
  if (value_xml.empty()) {
    raw_values.erase(key);
  } else {
    raw_values[key] = value_xml;
  }
}

void XmlRpcSimulator::fault(const std::string& method, bool on) {
  std::lock_guard<std::mutex> lock(mutex);
  // Applies to every call of the method whatever its parameters; turning it off lets the tables
  // answer again.
  faults[method] = on;
}

void XmlRpcSimulator::silent(bool on) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    quiet = on;
  }
  wake.notify_all();
}

// The first later call to this method turns silence on itself, including for that call. The name
// is kept, so every such call silences the simulator again.
void XmlRpcSimulator::silent_from(const std::string& method) {
  std::lock_guard<std::mutex> lock(mutex);
  quiet_from = method;
}

// While it is non-empty, this body replaces every reply; an empty body turns it off.
void XmlRpcSimulator::raw_body(const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex);
  raw = body;
}

void XmlRpcSimulator::down() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    ending = true;
  }
  wake.notify_all();
  if (!server) return;
  server->stopAll(true);
  threads->joinAll();
  // Only destroying the server closes its listening socket.
  server.reset();
}

void XmlRpcSimulator::set_dynamic(Dynamic function) {
  std::lock_guard<std::mutex> lock(mutex);
  dynamic = std::move(function);
}

void XmlRpcSimulator::on_call(std::function<void(const std::string&)> function) {
  std::lock_guard<std::mutex> lock(mutex);
  listener = std::move(function);
}

std::vector<std::string> XmlRpcSimulator::calls() const {
  std::lock_guard<std::mutex> lock(mutex);
  // Returns the lines as kept by lines, which keep_records can switch off.
  return lines.held();
}

void XmlRpcSimulator::keep_records(bool keep) {
  std::lock_guard<std::mutex> lock(mutex);
  lines.keep(keep);
}

int XmlRpcSimulator::count(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mutex);
  const auto found = counts.find(method);
  return found == counts.end() ? 0 : found->second;
}

// Checks only the entry keyed by the method alone, with no words.
bool XmlRpcSimulator::has_entry(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mutex);
  return table.count({method}) > 0;
}

// Tries the longest key first and then drops words from the end. For words [a, b] it tries [m, a,
// b], then [m, a], then [m]. handle calls it with the mutex held.
std::optional<XmlRpcSimulator::Answer> XmlRpcSimulator::lookup(const std::string& method,
                                                               const std::vector<std::string>& words) const {
  std::vector<std::string> key{method};
  key.insert(key.end(), words.begin(), words.end());
  for (;;) {
    const auto entry = table.find(key);
    if (entry != table.end()) return Answer{entry->second};
    if (key.size() == 1) return std::nullopt;
    key.pop_back();
  }
}

std::string XmlRpcSimulator::handle(const std::string& body) {
  int offset = 0;
  const std::string method = XmlRpc::XmlRpcUtil::parseTag("<methodName>", body, &offset);
  std::vector<XmlRpc::XmlRpcValue> params;
  std::vector<std::string> words;
  if (XmlRpc::XmlRpcUtil::findTag("<params>", body, &offset)) {
    while (XmlRpc::XmlRpcUtil::nextTagIs("<param>", body, &offset)) {
      XmlRpc::XmlRpcValue param(body, &offset);
      // Parsing stops at the first parameter that does not read; any parameters after it are
      // ignored.
      if (!param.valid()) break;
      words.push_back(word_of(param));
      params.push_back(param);
      (void)XmlRpc::XmlRpcUtil::nextTagIs("</param>", body, &offset);
    }
  }
  std::string line = method;
  for (const auto& word : words) line += " " + word;

  std::unique_lock<std::mutex> lock(mutex);
  // The call is recorded, counted and passed to the listener before any silence wait, so silent
  // calls still appear. The listener runs under the mutex, so it must not call back into the
  // simulator.
  lines.add(line);
  ++counts[method];
  if (listener) listener(line);
  if (!quiet_from.empty() && method == quiet_from) quiet = true;
  // Once ending is set, a waiting call goes on and still gets its reply.
  wake.wait(lock, [&] { return !quiet || ending; });
  if (!raw.empty()) return raw;
  // Raw values use the same longest-prefix order as lookup, and they take precedence over the
  // method fault.
  for (std::vector<std::string> key = [&] {
         std::vector<std::string> all{method};
         all.insert(all.end(), words.begin(), words.end());
         return all;
       }();
       !key.empty(); key.pop_back()) {
    const auto entry = raw_values.find(key);
    if (entry != raw_values.end()) {
      return "<?xml version=\"1.0\"?>\r\n<methodResponse><params><param>" + entry->second +
             "</param></params></methodResponse>\r\n";
    }
  }
  const auto faulted = faults.find(method);
  if (faulted != faults.end() && faulted->second) return envelope(fault_value("fault of " + method), true);
  std::optional<Answer> answer;
  if (dynamic) {
    // The function is copied and the lock released, so the function can run long or call the
    // simulator; the lock is taken again before lookup reads the table.
    const Dynamic decide = dynamic;
    lock.unlock();
    answer = decide(method, params);
    lock.lock();
  }
  // If the dynamic function returns nothing, the table answers instead.
  if (!answer) answer = lookup(method, words);
  if (!answer || !*answer) return envelope(fault_value("fault of " + method), true);
  return envelope(**answer, false);
}

}  // namespace kx::device::xmlrpc::sim
