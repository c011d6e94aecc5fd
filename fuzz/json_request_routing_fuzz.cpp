// The JSON server's routing of a request target: the server's policy refuses an over-long target
// before routing; every target gets a handler (never an exception), and a target under
// "/v1/items/" or "/v1/events" with a plain rest of path the handler of items or events.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/SocketAddress.h>

#include "event_query_handler.hpp"
#include "fuzz_check.hpp"
#include "item_query_handler.hpp"
#include "kx/http_frame/http_frame.hpp"
#include "kx/information_model/testing/sample_model.hpp"
#include "query_handler_factory.hpp"

namespace json_request_routing_fuzz {

namespace {

// A request with only a target; routing reads nothing else.
class TargetOnly : public Poco::Net::HTTPServerRequest {
 public:
  explicit TargetOnly(const std::string& target) { setURI(target); }
  std::istream& stream() override { return body; }
  const Poco::Net::SocketAddress& clientAddress() const override { return address; }
  const Poco::Net::SocketAddress& serverAddress() const override { return address; }
  const Poco::Net::HTTPServerParams& serverParams() const override { throw std::logic_error("not routed on"); }
  Poco::Net::HTTPServerResponse& response() const override { throw std::logic_error("not routed on"); }
  bool secure() const override { return false; }

 private:
  std::istringstream body;
  Poco::Net::SocketAddress address;
};

bool plain(const std::string& text) {
  for (const char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '_')) return false;
  }
  return true;
}

}  // namespace

KX_FUZZ_TARGET(json_request_routing) {
  using namespace kx::information_model;
  static const auto model = testing::make_sample_model();
  static json::QueryHandlerFactory factory(model);
  const std::string text = kx::fuzz::text_of(data, size);
  const auto route = [&](const std::string& target) {
    const TargetOnly request(target);
    return std::unique_ptr<Poco::Net::HTTPRequestHandler>(factory.createRequestHandler(request));
  };
  const auto handler = route(text);
  kx::fuzz::check(handler != nullptr, "every target gets a handler");
  if (text.size() > json::MAX_URI_LENGTH) {
    kx::http_frame::RequestPolicy policy;
    policy.max_target_length = json::MAX_URI_LENGTH;
    const auto refusal = kx::http_frame::refuse_target(text, policy);
    kx::fuzz::check(refusal && refusal->status == Poco::Net::HTTPResponse::HTTP_REQUEST_URI_TOO_LONG,
                    "an over-long target is refused");
  }
  if (plain(text) && text.size() + std::string("/v1/events/").size() <= json::MAX_URI_LENGTH) {
    kx::fuzz::check(dynamic_cast<json::ItemQueryHandler*>(route("/v1/items/" + text).get()) != nullptr,
                    "items are routed to the item handler");
    kx::fuzz::check(dynamic_cast<json::EventQueryHandler*>(route("/v1/events/" + text).get()) != nullptr,
                    "events are routed to the event handler");
  }
  return 0;
}

}  // namespace json_request_routing_fuzz
