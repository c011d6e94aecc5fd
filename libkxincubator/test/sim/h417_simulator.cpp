/*
 * Serves an H417 incubator as a JSON-RPC service over HTTP on a Poco server, for tests. Each
 * request reaches handle() through a Handler made by the Factory, which finds the simulator
 * through a shared H417Gate, so requests that arrive during destruction are closed unanswered.
 * handle() records the body and the method's params, then answers from the first of: a forced HTTP
 * status, a raw body, a queued result, the stored result, or a JSON-RPC method-not-found error.
 * The setters and the record readers take the simulator's mutex, which also guards handle(), so
 * tests may change answers while the server runs.
 */
#include "h417_simulator.hpp"

#include <json/json.h>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>

#include <sstream>
#include <utility>

namespace kx::device::incubator::sim {

/// The handlers' way to the simulator: emptied when the simulator goes, so that a connection
/// that reaches a handler after that is closed unanswered instead of touching a destroyed device.
struct H417Gate {
  // Every handler takes this before reading device, and the destructor takes it before clearing
  // device.
  std::mutex mutex;
  H417Simulator* device = nullptr;
};

namespace {

class Handler : public Poco::Net::HTTPRequestHandler {
 public:
  explicit Handler(std::shared_ptr<H417Gate> gate) : gate(std::move(gate)) {}
  void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
    std::string body;
    // The body is read before the gate is locked, so a slow client does not hold other handlers
    // back.
    Poco::StreamCopier::copyToString(request.stream(), body);
    int status = 200;
    std::string reply;
    {
      // The gate stays locked through handle(), so the destructor cannot clear it while a call is
      // under way.
      std::lock_guard<std::mutex> lock(gate->mutex);
      if (gate->device == nullptr) {
        // The downcast reaches the socket so the connection can be closed without any response.
        static_cast<Poco::Net::HTTPServerRequestImpl&>(request).socket().close();
        return;
      }
      reply = gate->device->handle(body, status);
    }
    // status stays 200 unless handle() changed it: 400 for an unparsable body, or the forced
    // status.
    response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
    response.setContentType("application/json");
    response.setContentLength(static_cast<std::streamsize>(reply.size()));
    response.send() << reply;
  }

 private:
  std::shared_ptr<H417Gate> gate;
};

class Factory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit Factory(std::shared_ptr<H417Gate> gate) : gate(std::move(gate)) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
    // Each request gets its own handler, which Poco's server deletes when the request is done.
    return new Handler(gate);
  }

 private:
  std::shared_ptr<H417Gate> gate;
};

// JSON is written on one line with no indentation, so the result can be recorded as params and
// spliced into reply text.
std::string compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

}  // namespace

H417Simulator::H417Simulator(const std::string& address, unsigned short port)
    : gate(std::make_shared<H417Gate>()) {
  gate->device = this;
  // These are the default answers, each wrapped by set_value in an ErrorCode 0 result; tests and
  // control lines may overwrite them.
  set_value("GetDevSerial", "\"3164AB0001\"");
  set_value("GetNickName", "\"bench 3\"");
  set_value("SetNickName", "null");
  set_value("SetSerial", "null");
  set_value("GetSwRevision", "\"4.2.1\"");
  set_value("GetTypename", "\"H417\"");
  set_value("GetDevTime", "1700000000");
  set_value("GetPendingEventCount", "0");
  set_value("ConfirmEventFetched", "null");
  set_value("GetPollData",
            R"({"TemperatureValue":37.1,"TemperatureSetpoint":37.0,"Co2Value":5.1,"Co2Setpoint":5.0,)"
            R"("TempControllerState":1,"Co2ControllerState":3,"DoorOpen":false,"TemperatureAlarmState":0,)"
            R"("Co2ConcentrationAlarmState":0,"DoorAlarm":false,"Co2SensorState":2,"DeviceState":5})");
  set_value("GetQualificationStates",
            R"({"TemperatureVerification":{"State":true,"Timestamp":1700000000},)"
            R"("Co2Verification":{"State":false,"Timestamp":1700000001},)"
            R"("RHVerification":{"State":true,"Timestamp":1700000002},)"
            R"("HTD":{"State":true,"Timestamp":1700000003},"Selftest":{"State":false,"Timestamp":1700000004}})");
  // Without SO_REUSEPORT (which the address constructor sets): a second simulator on the same
  // address and port must fail instead of taking a share of the connections.
  Poco::Net::ServerSocket socket;
  socket.bind(Poco::Net::SocketAddress(address, port), true, false);
  socket.listen(64);
  // The server takes ownership of these parameters. With keep-alive off, each connection carries a
  // single request.
  auto* parameters = new Poco::Net::HTTPServerParams;
  parameters->setKeepAlive(false);
  // The Factory is handed over as a raw pointer that the server owns.
  server = std::make_unique<Poco::Net::HTTPServer>(new Factory(gate), socket, parameters);
  server->start();
}

// A lost device: whatever is under way ends unanswered, and nothing touches the simulator after
// it (a connection that a pooled thread takes up after the stop is not aborted by the server).
H417Simulator::~H417Simulator() {
  {
    std::lock_guard<std::mutex> lock(gate->mutex);
    // The device is cleared first, under the gate's lock, so any handler that runs after this
    // closes its connection instead of calling handle().
    gate->device = nullptr;
  }
  // stopAll(true) also aborts the open connections before the server is destroyed.
  server->stopAll(true);
  server.reset();
}

// This reports the bound port, so a bind to port 0 gives the port the system chose.
unsigned short H417Simulator::port() const { return server->port(); }

void H417Simulator::set_result(const std::string& method, const std::string& result_json) {
  std::lock_guard<std::mutex> lock(mutex);
  results[method] = result_json;
}

void H417Simulator::set_value(const std::string& method, const std::string& value_json) {
  // value_json is embedded unparsed, so it must already be valid JSON; a string needs its own
  // quotes.
  set_result(method, R"({"ErrorCode":0,"Value":)" + value_json + "}");
}

void H417Simulator::queue_result(const std::string& method, const std::string& result_json) {
  std::lock_guard<std::mutex> lock(mutex);
  // Queued results are served once each, in order, ahead of the stored result.
  queued[method].push_back(result_json);
}

void H417Simulator::set_raw_body(const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex);
  raw_body = body;
}

void H417Simulator::set_stores_nickname(bool stores) {
  std::lock_guard<std::mutex> lock(mutex);
  stores_nickname = stores;
}

void H417Simulator::set_http_status(int status) {
  std::lock_guard<std::mutex> lock(mutex);
  http_status = status;
}

int H417Simulator::count(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mutex);
  const auto found = calls.find(method);
  // The count is 0 for a method never seen.
  return found == calls.end() ? 0 : static_cast<int>(found->second.count());
}

std::vector<std::string> H417Simulator::parameters(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mutex);
  const auto found = calls.find(method);
  return found == calls.end() ? std::vector<std::string>{} : found->second.held();
}

std::vector<std::string> H417Simulator::bodies() const {
  std::lock_guard<std::mutex> lock(mutex);
  return received.held();
}

std::vector<std::string> H417Simulator::take_bodies() {
  std::lock_guard<std::mutex> lock(mutex);
  return received.take();
}

// The setting also applies to methods first seen later, since handle() applies keeping to each new
// record.
void H417Simulator::keep_records(bool keep) {
  std::lock_guard<std::mutex> lock(mutex);
  keeping = keep;
  received.keep(keep);
  for (auto& entry : calls) entry.second.keep(keep);
}

void H417Simulator::set_counting(const std::string& method) {
  std::lock_guard<std::mutex> lock(mutex);
  counting.insert(method);
}

std::string H417Simulator::handle(const std::string& body, int& status) {
  std::lock_guard<std::mutex> lock(mutex);
  // The body is recorded before it is parsed, so bodies() includes malformed ones too.
  received.add(body);
  Json::Value request;
  std::istringstream in(body);
  Json::CharReaderBuilder builder;
  std::string errors;
  if (!Json::parseFromStream(builder, in, &request, &errors) || !request.isObject()) {
    // A body that is not JSON, or not a JSON object, gets HTTP 400 and an empty object.
    status = 400;
    return "{}";
  }
  const std::string method = request["method"].asString();
  const auto [entry, added] = calls.try_emplace(method);
  if (added) entry->second.keep(keeping);
  auto& of_method = entry->second;
  // params is recorded in compact form, or as "null" when absent.
  of_method.add(request.isMember("params") ? compact(request["params"]) : "null");
  // The forced status is checked after the call is recorded, so count() still sees muted requests.
  if (http_status != 0) {
    status = http_status;
    return "error";
  }
  // A raw body replaces every answer except the forced status, and it is not wrapped in JSON-RPC.
  if (!raw_body.empty()) return raw_body;
  if (counting.count(method) != 0)
    results[method] = R"({"ErrorCode":0,"Value":")" + std::to_string(of_method.count()) + R"("})";
  std::string result;
  auto& waiting = queued[method];
  // A queued result is used once; a stored result is used until it is replaced.
  if (!waiting.empty()) {
    result = waiting.front();
    waiting.pop_front();
  } else if (results.count(method) != 0) {
    result = results[method];
  } else {
    // With neither a queued nor a stored result, the answer is a JSON-RPC error that echoes the
    // request id.
    return R"({"jsonrpc":"2.0","id":)" + compact(request["id"]) +
           R"(,"error":{"code":-32601,"message":"Method not found"}})";
  }
  // An accepted nickname is what the device reports from then on, when asked for.
  if (stores_nickname && method == "SetNickName" && result.find(R"("ErrorCode":0)") != std::string::npos &&
      request["params"].isArray() && request["params"].size() == 1 && request["params"][0].isString()) {
    // This happens only with stores_nickname set, an ErrorCode 0 result and exactly one string
    // parameter.
    results["GetNickName"] = R"({"ErrorCode":0,"Value":)" + compact(request["params"][0]) + "}";
  }
  // The result text is spliced in as it is, so it must be valid JSON itself.
  return R"({"jsonrpc":"2.0","id":)" + compact(request["id"]) + R"(,"result":)" + result + "}";
}

}  // namespace kx::device::incubator::sim
