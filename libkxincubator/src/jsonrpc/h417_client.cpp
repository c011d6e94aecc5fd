/*
 * Carries the H417's JSON-RPC traffic. H417HttpConnector posts each request with a fresh libcurl
 * handle, caps the reply's size, reads it strictly, checks its id and hands the text to the client
 * library. H417Connection requires every result to be an object. The cache classes fetch their
 * record again once it is older than max_age and read members from the stored copy. H417Backend
 * runs each operation through translated, so library exceptions leave as JsonRpcError or
 * CommunicationError.
 */
#include "h417_client.hpp"

#include <curl/curl.h>

#include "h417_backend.hpp"
#include "h417_records.hpp"
#include "kx/device/incubator/exceptions.hpp"

namespace kx {
namespace device {
namespace incubator {

namespace {

// The reply collected so far, and whether the size cap stopped it.
struct Body {
  std::string text;
  bool too_large = false;
};

// libcurl's write callback. Returning 0 instead of bytes makes libcurl abort the transfer, and the
// flag lets the caller report the size rather than the bare write error. For example, with 1000
// bytes held and a chunk of 16 arriving, 1016 is compared against the cap.
size_t collect(char* data, size_t size, size_t count, void* target) {
  Body& body = *static_cast<Body*>(target);
  const size_t bytes = size * count;
  if (body.text.size() + bytes > h417::max_reply_size) {
    body.too_large = true;
    return 0;
  }
  body.text.append(data, bytes);
  return bytes;
}

using jsonrpc::Errors;
using jsonrpc::JsonRpcException;

// Runs f and maps library exceptions: JsonRpcException keeps its code as JsonRpcError, and JSON
// parse or type errors become CommunicationError. All other exceptions pass unchanged.
template <typename F>
auto translated(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const JsonRpcException& e) {
    throw JsonRpcError(e.GetCode(), e.what());
  } catch (const Json::Exception& e) {
    throw CommunicationError(std::string("Invalid response:\n") + e.what());
  }
}

}  // namespace

// Stored as long because CURLOPT_TIMEOUT_MS takes a long.
H417HttpConnector::H417HttpConnector(std::string url_, std::chrono::milliseconds timeout)
    : url(std::move(url_)), timeout_ms(static_cast<long>(timeout.count())) {}

void H417HttpConnector::SendRPCMessage(const std::string& message, std::string& result) throw(JsonRpcException) {
  // A new handle for each request, freed on every exit path, so no connection is reused between
  // calls.
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw JsonRpcException(Errors::ERROR_CLIENT_CONNECTOR, "libcurl error: could not initialise");
  Body body;
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(
      curl_slist_append(curl_slist_append(nullptr, "Content-Type: application/json"), "charsets: utf-8"),
      curl_slist_free_all);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // libcurl does not copy POSTFIELDS, so message must outlive curl_easy_perform, which it does as
  // the caller's reference. The explicit size keeps libcurl from measuring the text with strlen.
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, message.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(message.size()));
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, timeout_ms);
  // Keeps libcurl's time-out handling from using signals, which other threads would receive.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // Any URL with a scheme other than http is refused.
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http");
  const CURLcode code = curl_easy_perform(curl.get());
  // Checked before the curl code because the aborted transfer also returns a failing code, and the
  // size is the more useful message.
  if (body.too_large) throw JsonRpcException(Errors::ERROR_CLIENT_CONNECTOR, "reply exceeds 1 MiB");
  if (code != CURLE_OK)
    throw JsonRpcException(Errors::ERROR_CLIENT_CONNECTOR,
                           "libcurl error: " + std::to_string(code) + " -> " + curl_easy_strerror(code));
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // Any status but 200 fails, including 0 when no HTTP response arrived.
  if (status != 200)
    throw JsonRpcException(Errors::ERROR_CLIENT_CONNECTOR, "received HTTP status code " + std::to_string(status));
  // The client library's own reader accepts comments; the device's replies are read strictly first.
  if (h417::nested_too_deeply(body.text))
    throw JsonRpcException(Errors::ERROR_CLIENT_INVALID_RESPONSE, "reply nested too deeply");
  // The strict reader's CommunicationError is re-thrown as an invalid-response JsonRpcException so
  // that the client library reports it.
  Json::Value reply;
  try {
    reply = h417::read_object(body.text);
  } catch (const CommunicationError& e) {
    throw JsonRpcException(Errors::ERROR_CLIENT_INVALID_RESPONSE, e.what());
  }
  // Only the answer to this request answers it.
  if (reply.isMember("id")) {
    Json::Value request;
    Json::Reader reader;
    if (reader.parse(message, request) && request.isObject() && request.isMember("id") &&
        !(request["id"] == reply["id"]))
      throw JsonRpcException(Errors::ERROR_CLIENT_INVALID_RESPONSE, "reply id does not match the request");
  }
  // The client library reads the result again: with the bare values marked, as above.
  result = h417::values_marked(body.text);
}

H417Connection::H417Connection(jsonrpc::IClientConnector& connector)
    : jsonrpc::Client(connector, jsonrpc::JSONRPC_CLIENT_V2) {}

// Scalars, arrays and null results are refused, with the result's styled text as the message.
Json::Value H417Connection::call(const std::string& method, const Json::Value& parameters) {
  Json::Value result = CallMethod(method, parameters);
  if (!result.isObject()) throw JsonRpcException(Errors::ERROR_CLIENT_INVALID_RESPONSE, result.toStyledString());
  return result;
}

// Fetches again only when the record is older than max_age; otherwise the stored copy answers.
void H417Cache::validate() {
  const auto now = std::chrono::steady_clock::now();
  if (now - refreshed > max_age) update();
}

Json::Value H417Cache::extract_value(const Json::Value& reply) { return h417::extract_value(reply); }

// Extracts first, so that a throwing extraction leaves value, envelope and time unchanged and the
// next call tries the update again.
void H417Cache::store(const Json::Value& reply) {
  Json::Value extracted = extract_value(reply);
  value = std::move(extracted);
  envelope = reply;
  refreshed = std::chrono::steady_clock::now();
}

double H417PollData::get_double(const char* member) {
  validate();
  return h417::member_double(value, member, envelope);
}

int H417PollData::get_int(const char* member) {
  validate();
  return h417::member_int(value, member, envelope);
}

bool H417PollData::get_bool(const char* member) {
  validate();
  return h417::member_bool(value, member, envelope);
}

std::vector<h417::QualificationRecord> H417QualificationStates::get_all() {
  validate();
  return h417::qualification_states_from(value, envelope);
}

int H417HwConfiguration::get_door_state() {
  validate();
  return h417::member_int(value, "DoorState", envelope);
}

int H417HwConfiguration::get_door_type() {
  validate();
  return h417::member_int(value, "DoorType", envelope);
}

int H417HwConfiguration::get_voltage_variant() {
  validate();
  return h417::member_int(value, "VoltageVariant", envelope);
}

// A member absent from the record counts as 0. A record that is not an object, or a member that is
// not an unsigned 64-bit number, is an invalid response.
std::uint64_t H417ServiceInfo::counter(const char* member) {
  validate();
  if (!value.isObject()) h417::invalid_response(envelope);
  if (!value.isMember(member)) return 0;
  if (!value[member].isUInt64()) h417::invalid_response(envelope);
  return value[member].asUInt64();
}

std::uint64_t H417ServiceInfo::get_operating_hours() { return counter("OperatingHours"); }
std::uint64_t H417ServiceInfo::get_door_count() { return counter("DoorCount"); }
std::uint64_t H417ServiceInfo::get_co2_valve_count() { return counter("CO2ValveCount"); }
std::uint64_t H417ServiceInfo::get_hdt_count() { return counter("HTDCount"); }

H417Backend::H417Backend(const std::string& url, std::chrono::milliseconds timeout)
    : client(new H417Client(url, timeout)) {}
H417Backend::~H417Backend() = default;

double H417Backend::poll_double(const char* member) {
  return translated([&] { return client->poll_data.get_double(member); });
}

int H417Backend::poll_int(const char* member) {
  return translated([&] { return client->poll_data.get_int(member); });
}

bool H417Backend::poll_bool(const char* member) {
  return translated([&] { return client->poll_data.get_bool(member); });
}

std::string H417Backend::text_of(const char* method) {
  return translated([&] {
    const Json::Value reply = client->connection.call(method);
    return h417::as_text(h417::extract_value(reply), reply);
  });
}

// Only the result's emptiness is tested. Transport and protocol failures throw rather than return
// false.
bool H417Backend::result_not_empty(const char* method) {
  return translated([&] { return !client->connection.call(method).empty(); });
}

// The text is sent as the one positional parameter. An ErrorCode that is absent counts as success
// and the text is read back; a non-zero one returns false without any read-back. True only when
// the read-back Value equals the text exactly.
bool H417Backend::set_and_read_back(const char* set_method, const char* get_method, const std::string& text) {
  return translated([&] {
    Json::Value parameters(Json::arrayValue);
    parameters.append(text);
    const Json::Value reply = client->connection.call(set_method, parameters);
    const Json::Value* code = reply.find("ErrorCode", "ErrorCode" + 9);
    if (code != nullptr && h417::as_int(*code, reply) != 0) return false;
    const Json::Value back = client->connection.call(get_method);
    return back.isMember("Value") && back["Value"] == Json::Value(text);
  });
}

// Every JsonRpcException from the call, transport errors included, gives false rather than a
// throw. A malformed time in the reply still throws CommunicationError through translated.
bool H417Backend::device_time(std::int64_t& seconds) {
  return translated([&] {
    Json::Value reply;
    try {
      reply = client->connection.GetDevTime();
    } catch (const JsonRpcException&) {
      return false;
    }
    const Json::Value value = h417::extract_value(reply);
    // A time beyond the double's range, which the reader once refused with the call, is not read.
    if (h417::out_of_range_number(value)) return false;
    seconds = h417::as_seconds(value, reply);
    return true;
  });
}

// The pending count is read once: zero or negative fetches nothing, and 25 pending with a limit of
// 10 fetches 10. Each event is fetched, then confirmed, and kept only when both succeed. A
// connector error rethrows, and the events gathered in that pass are not returned.
std::vector<h417::EventRecord> H417Backend::events(std::size_t limit) {
  return translated([&] {
    const Json::Value count_reply = client->connection.GetPendingEventCount();
    const int pending = h417::as_int(h417::extract_value(count_reply), count_reply);
    std::vector<h417::EventRecord> events;
    const std::size_t count = pending > 0 ? std::min(static_cast<std::size_t>(pending), limit) : 0;
    // A bad record or refused confirmation skips that event; a failing transport ends the pass.
    for (std::size_t i = 0; i < count; ++i) {
      h417::EventRecord event;
      try {
        event = h417::event_from(client->connection.FetchEvent());
        h417::extract_value(client->connection.ConfirmEventFetched(event.id));
      } catch (const IncubatorException&) {
        continue;
      } catch (const Json::Exception&) {
        continue;
      } catch (const JsonRpcException& e) {
        if (e.GetCode() == Errors::ERROR_CLIENT_CONNECTOR) throw;
        continue;
      }
      events.push_back(event);
    }
    return events;
  });
}

// Served from the qualification cache, so calls within one second see the same states.
std::vector<h417::QualificationRecord> H417Backend::qualification_states() {
  return translated([&] { return client->qualification_states.get_all(); });
}

}  // namespace incubator
}  // namespace device
}  // namespace kx
