/*
 * Turns request targets into reply handlers: the factory keeps the documents by path under a
 * mutex, route resolves a target to a Route that holds either a copy of a document or an error,
 * and createRequestHandler wraps that Route in a handler that writes JSON or plain text. Each
 * handler owns its copy, so a later set_data does not change replies already created.
 */
#include "query_handlers.hpp"

#include <utility>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/URI.h>

namespace kx::restserver {

std::string body_of(const nlohmann::json& document) {
  if (document.empty()) {
    return "{}";
  }
  // An indent of 1 with '\t' gives one tab per nesting level, so {"a":1} becomes "{\n\t\"a\":
  // 1\n}". With ensure_ascii false, non-ASCII characters are written as they are, not escaped.
  return document.dump(1, '\t', false, nlohmann::json::error_handler_t::replace);
}

SimpleJsonRestQueryHandlerFactory::SimpleJsonRestQueryHandlerFactory(const SimpleRestServer::Documents& documents)
    : documents(documents) {}

SimpleJsonRestQueryHandlerFactory::~SimpleJsonRestQueryHandlerFactory() = default;

void SimpleJsonRestQueryHandlerFactory::set_data(const std::string& path, const nlohmann::json& document) {
  // The copy is made before locking, so routing of requests is not held up while a large document
  // is copied.
  nlohmann::json copy = document;
  const std::lock_guard<std::mutex> lock(mutex);
  documents[path] = std::move(copy);
}

void SimpleJsonRestQueryHandlerFactory::set_data(const SimpleRestServer::Documents& new_documents) {
  SimpleRestServer::Documents copy = new_documents;
  const std::lock_guard<std::mutex> lock(mutex);
  // The swap leaves the old set in copy. The guard was declared after copy, so the lock is
  // released first and the old documents are destroyed outside it.
  documents.swap(copy);
}

Route SimpleJsonRestQueryHandlerFactory::route(const std::string& target) const {
  if (auto refusal = http_frame::refuse_target(target, REQUEST_POLICY)) {
    return Route{refusal->status, std::move(refusal->text), std::nullopt};
  }

  // With no '?', find returns npos and the whole target is kept. Example: "/a/?x=1" gives "/a/";
  // that misses, "/a//" misses, and then "/a" is tried.
  const std::string key = target.substr(0, target.find('?'));
  const std::lock_guard<std::mutex> lock(mutex);
  auto found = documents.find(key);
  if (found == documents.end()) {
    found = documents.find(key + "/");
  }
  if (found == documents.end() && !key.empty() && key.back() == '/') {
    found = documents.find(key.substr(0, key.size() - 1));
  }
  if (found == documents.end()) {
    return Route{Poco::Net::HTTPResponse::HTTP_NOT_FOUND, "", std::nullopt};
  }
  // found->second is copied while the lock is held, so the Route stays valid even if set_data runs
  // concurrently.
  return Route{Poco::Net::HTTPResponse::HTTP_OK, "", found->second};
}

Poco::Net::HTTPRequestHandler*
SimpleJsonRestQueryHandlerFactory::createRequestHandler(const Poco::Net::HTTPServerRequest& request) {
  Route route = this->route(request.getURI());
  if (route.document) {
    return new SimpleJsonQueryHandler(std::move(*route.document));
  }
  return new InvalidQueryHandler(route.status, std::move(route.text));
}

SimpleJsonQueryHandler::SimpleJsonQueryHandler(nlohmann::json document) : document(std::move(document)) {}

SimpleJsonQueryHandler::~SimpleJsonQueryHandler() = default;

void SimpleJsonQueryHandler::handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
  // Serialised before the first byte goes out.
  const std::string body = body_of(document);
  response.setChunkedTransferEncoding(true);
  response.setContentType("application/json; charset=utf-8");
  response.send().write(body.data(), static_cast<std::streamsize>(body.size()));
}

InvalidQueryHandler::InvalidQueryHandler(Poco::Net::HTTPResponse::HTTPStatus status, std::string text)
    : status(status), text(std::move(text)) {}

InvalidQueryHandler::~InvalidQueryHandler() = default;

void InvalidQueryHandler::handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
  response.setStatusAndReason(status);
  response.setChunkedTransferEncoding(true);
  response.setContentType("text/plain");
  response.send().write(text.data(), static_cast<std::streamsize>(text.size()));
}

} // namespace kx::restserver
