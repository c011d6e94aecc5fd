// The REST server's handling of a request head: any bytes are either refused by the HTTP reader
// or routed to a document, a 404, a 400 or a 414, never a crash; a document found is one stored
// under the path, its path with "/" appended or its path without the trailing "/", and its reply
// body reads back as the document.

#include <algorithm>
#include <sstream>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>

#include "fuzz_check.hpp"
#include "query_handlers.hpp"

namespace rest_request_fuzz {

namespace {

using kx::restserver::Route;
using kx::restserver::SimpleRestServer;
using Status = Poco::Net::HTTPResponse::HTTPStatus;

const SimpleRestServer::Documents& documents() {
  static const SimpleRestServer::Documents stored{
      {"/v1/system", {{"serial_number", "SN1"}, {"software_version", "1.0"}}},
      {"/v1/services/", nullptr},
      {"/", {{"root", true}}},
      {"/v1/a%20b", nlohmann::json::array({1, "x"})}};
  return stored;
}

const nlohmann::json* stored_at(const std::string& path) {
  const auto found = documents().find(path);
  return found == documents().end() ? nullptr : &found->second;
}

void check_route(const kx::restserver::SimpleJsonRestQueryHandlerFactory& factory, const std::string& target) {
  const Route route = factory.route(target);
  if (target.size() > kx::restserver::MAX_URI_LENGTH) {
    kx::fuzz::check(route.status == Status::HTTP_REQUEST_URI_TOO_LONG && !route.document &&
                        route.text == kx::restserver::URI_TOO_LONG_TEXT,
                    "over-long target answered 414");
    return;
  }
  kx::fuzz::check(route.status == Status::HTTP_OK || route.status == Status::HTTP_NOT_FOUND ||
                      route.status == Status::HTTP_BAD_REQUEST,
                  "known status");
  kx::fuzz::check((route.status == Status::HTTP_OK) == route.document.has_value(), "200 exactly with a document");
  if (route.status == Status::HTTP_BAD_REQUEST) {
    return;
  }
  const std::string key = target.substr(0, target.find('?'));
  std::vector<const nlohmann::json*> candidates{stored_at(key), stored_at(key + "/")};
  if (!key.empty() && key.back() == '/') {
    candidates.push_back(stored_at(key.substr(0, key.size() - 1)));
  }
  const auto first = std::find_if(candidates.begin(), candidates.end(), [](const auto* c) { return c != nullptr; });
  const nlohmann::json* expected = first == candidates.end() ? nullptr : *first;
  if (expected == nullptr) {
    kx::fuzz::check(route.status == Status::HTTP_NOT_FOUND && route.text.empty(), "unknown path answered 404");
    return;
  }
  kx::fuzz::check(route.document && *route.document == *expected, "the document of the first matching path");
  const std::string body = kx::restserver::body_of(*route.document);
  kx::fuzz::check(nlohmann::json::parse(body) == (route.document->empty() ? nlohmann::json::object() : *route.document),
                  "reply body reads back");
}

} // namespace

KX_FUZZ_TARGET(rest_request) {
  static const kx::restserver::SimpleJsonRestQueryHandlerFactory factory(documents());
  const std::string text = kx::fuzz::text_of(data, size);
  // The bytes as a request target of their own, then as a whole request head.
  check_route(factory, text);
  std::istringstream in(text);
  Poco::Net::HTTPRequest request;
  try {
    request.read(in);
  } catch (const Poco::Exception&) {
    return 0;
  }
  check_route(factory, request.getURI());
  return 0;
}

}  // namespace rest_request_fuzz
