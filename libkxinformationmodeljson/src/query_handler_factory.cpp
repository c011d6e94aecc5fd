/*
 * Chooses the request handler for each HTTP request from its path segments and supplies the
 * plain-text error handler. Every event and item handler created shares the factory's model. Each
 * handler is heap-allocated and returned to Poco's server, which owns it.
 */
#include "query_handler_factory.hpp"

#include <utility>
#include <vector>

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/URI.h>

#include "query_handlers/event_query_handler.hpp"
#include "query_handlers/item_query_handler.hpp"
#include "query_handlers/reply.hpp"

namespace kx::information_model::json {

namespace {

const std::string VERSION_SEGMENT = "v1";
const std::string ITEMS_SEGMENT = "items";
const std::string EVENTS_SEGMENT = "events";
const std::string NOT_FOUND = "The requested resource could not be found";

} // namespace

QueryHandlerFactory::QueryHandlerFactory(std::shared_ptr<InformationModel> model) : model(std::move(model)) {}

QueryHandlerFactory::~QueryHandlerFactory() = default;

Poco::Net::HTTPRequestHandler* QueryHandlerFactory::createRequestHandler(const Poco::Net::HTTPServerRequest& request) {
  using Status = Poco::Net::HTTPResponse::HTTPStatus;
  // Over-long targets and targets that are no URI were refused by the server's request policy.
  const std::string& target = request.getURI();
  std::vector<std::string> segments;
  try {
    // A target that Poco cannot parse as a URI gets a 400 reply with an empty body.
    Poco::URI(target).getPathSegments(segments);
  } catch (const Poco::Exception&) {
    return new InvalidQueryHandler(Status::HTTP_BAD_REQUEST, "");
  }
  // Fewer than two segments, such as "/v1", get a 404 with the not-found text, while other unknown
  // paths get a 404 with an empty body. Segments after the second are left to the chosen handler.
  if (segments.size() < 2) {
    return new InvalidQueryHandler(Status::HTTP_NOT_FOUND, NOT_FOUND);
  }
  if (segments[0] == VERSION_SEGMENT && segments[1] == EVENTS_SEGMENT) {
    return new EventQueryHandler(model);
  }
  if (segments[0] == VERSION_SEGMENT && segments[1] == ITEMS_SEGMENT) {
    return new ItemQueryHandler(model);
  }
  return new InvalidQueryHandler(Status::HTTP_NOT_FOUND, "");
}

InvalidQueryHandler::InvalidQueryHandler(Poco::Net::HTTPResponse::HTTPStatus status, std::string text)
    : status(status), text(std::move(text)) {}

InvalidQueryHandler::~InvalidQueryHandler() = default;

void InvalidQueryHandler::handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
  // The content type is text/plain even when the body is empty.
  detail::send_reply(response, status, "text/plain", text);
}

} // namespace kx::information_model::json
