/*
 * Serves item queries. parse_item_request turns the request target into a path and a depth, or
 * into a ready refusal status and body. handleRequest writes the item document through
 * item_document, which holds the tree's shared lock only while the text is built, and sends it
 * afterwards. A missing item becomes 404 with an empty object; any other exception becomes 500
 * with its text.
 */
#include "item_query_handler.hpp"

#include <cstddef>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/URI.h>

#include "item_writer.hpp"
#include "reply.hpp"

namespace kx::information_model::json {

namespace {

// The document under the shared lock, as text: the lock is released before anything is sent, so
// that a client that does not read never holds up the writers of the model.
std::string item_document(Domain& tree, const Path& path, std::size_t depth) {
  const std::shared_lock<const Domain> lock(tree);
  return detail::write_item(tree.get_item(path, false), depth);
}

} // namespace

ItemQueryHandler::ItemQueryHandler(std::shared_ptr<InformationModel> model) : model(std::move(model)) {}

ItemQueryHandler::~ItemQueryHandler() = default;

ItemRequest parse_item_request(const std::string& target) {
  using Status = Poco::Net::HTTPResponse::HTTPStatus;
  ItemRequest request;
  // Stores the refusal in request and returns a copy of it, so each failure is a single return
  // statement.
  const auto refuse = [&request](Status status, std::string text) {
    request.status = status;
    request.refusal = std::move(text);
    return request;
  };
  std::vector<std::string> segments;
  Poco::URI::QueryParameters parameters;
  try {
    const Poco::URI uri(target);
    uri.getPathSegments(segments);
    parameters = uri.getQueryParameters();
  } catch (const std::exception&) {
    // A malformed percent-encoding, as the routing answers a target it cannot parse.
    request.plain_text = true;
    return refuse(Status::HTTP_BAD_REQUEST, "");
  }
  // Only the first maxDepth parameter counts, because of the break. stoul throws invalid_argument
  // for text without digits and out_of_range for values beyond unsigned long; both derive from
  // logic_error.
  for (const auto& [name, value] : parameters) {
    if (name == "maxDepth") {
      try {
        request.depth = std::stoul(value);
      } catch (const std::logic_error&) {
        return refuse(Status::HTTP_BAD_REQUEST, "Invalid max depth.");
      }
      break;
    }
  }
  try {
    const Path path = detail::path_of_segments(segments);
    // An empty path leaves the default path of ItemRequest in place.
    if (!path.is_empty()) {
      request.path = path;
    }
  } catch (const InvalidPathException&) {
    return refuse(Status::HTTP_BAD_REQUEST, "Invalid path.");
  }
  return request;
}

void ItemQueryHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
  using Status = Poco::Net::HTTPResponse::HTTPStatus;
  const ItemRequest asked = parse_item_request(request.getURI());
  // Only an unparsable target sets plain_text; every other refusal is sent as JSON.
  if (asked.status != Status::HTTP_OK) {
    detail::send_reply(response, asked.status, asked.plain_text ? "text/plain" : detail::JSON_CONTENT_TYPE,
                       asked.refusal);
    return;
  }
  std::string body;
  try {
    body = item_document(model->get_information_tree(), asked.path, asked.depth);
  } catch (const PathNotFoundException&) {
    detail::send_json_reply(response, Status::HTTP_NOT_FOUND, "{}");
    return;
  } catch (const std::exception& e) {
    detail::send_json_reply(response, Status::HTTP_INTERNAL_SERVER_ERROR, e.what());
    return;
  }
  detail::send_json_reply(response, Status::HTTP_OK, body);
}

} // namespace kx::information_model::json
