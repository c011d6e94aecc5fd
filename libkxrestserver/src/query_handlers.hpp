#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <nlohmann/json.hpp>

#include "kx/http_frame/http_frame.hpp"

#include "kx/restserver/simple_rest_server.hpp"

namespace kx::restserver {

inline constexpr std::size_t MAX_URI_LENGTH = 2048;
inline constexpr const char* URI_TOO_LONG_TEXT = "URI length exceeds the configured limit of 2048 characters";

/// Targets up to MAX_URI_LENGTH that are URIs; a body is read and dropped before the reply (after
/// more than 64 KiB the connection closes with it); destruction aborts replies in progress.
inline const http_frame::RequestPolicy REQUEST_POLICY = [] {
  http_frame::RequestPolicy policy;
  policy.max_target_length = MAX_URI_LENGTH;
  policy.check_target = true;
  policy.body = http_frame::RequestPolicy::Body::dropped;
  policy.max_body = 64 * 1024;
  policy.abort_replies_at_end = true;
  return policy;
}();

/// What one request target is answered with: a copy of a document (status 200), or an error
/// status with its plain text.
struct Route {
  Poco::Net::HTTPResponse::HTTPStatus status = Poco::Net::HTTPResponse::HTTP_OK;
  std::string text;
  std::optional<nlohmann::json> document;
};

/// The reply body of a document: "{}" for null, an empty object or an empty array, otherwise one
/// tab per level. Invalid UTF-8 in texts is replaced, so writing it cannot fail.
std::string body_of(const nlohmann::json& document);

/// Holds the documents by request path and creates one handler per request.
class SimpleJsonRestQueryHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
  explicit SimpleJsonRestQueryHandlerFactory(const SimpleRestServer::Documents& documents);
  ~SimpleJsonRestQueryHandlerFactory() override;

  void set_data(const std::string& path, const nlohmann::json& document);
  void set_data(const SimpleRestServer::Documents& documents);

  /// The lookup of a request target (path and query as received): over-long targets first, then
  /// targets that are no URI; the path up to "?" is looked up as it is, with "/" appended, and
  /// without its trailing "/".
  Route route(const std::string& target) const;

  /// Never null.
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

private:
  mutable std::mutex mutex;
  SimpleRestServer::Documents documents;
};

/// Writes its own copy of one document.
class SimpleJsonQueryHandler : public Poco::Net::HTTPRequestHandler {
public:
  explicit SimpleJsonQueryHandler(nlohmann::json document);
  ~SimpleJsonQueryHandler() override;

  void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
  nlohmann::json document;
};

/// An error reply: the status with its reason phrase, "text/plain", the text as the whole body.
class InvalidQueryHandler : public Poco::Net::HTTPRequestHandler {
public:
  InvalidQueryHandler(Poco::Net::HTTPResponse::HTTPStatus status, std::string text);
  ~InvalidQueryHandler() override;

  void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
  Poco::Net::HTTPResponse::HTTPStatus status;
  std::string text;
};

} // namespace kx::restserver
