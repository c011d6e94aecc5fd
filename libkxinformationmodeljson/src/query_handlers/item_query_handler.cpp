#include "item_query_handler.hpp"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/URI.h>
#include <nlohmann/json.hpp>

#include "kx/information_model/json/item_json.hpp"
#include "reply.hpp"

namespace kx::information_model::json {

namespace {

constexpr std::size_t DEFAULT_DEPTH = 2;

// The document under the shared lock, as text: the lock is released before anything is sent, so
// that a client that does not read never holds up the writers of the model.
std::string item_document(Domain& tree, const Path& path, std::size_t depth) {
  tree.lock_shared();
  try {
    const Item& item = tree.get_item(path, false);
    std::string text = to_json(item, depth).dump(1, '\t', false, nlohmann::json::error_handler_t::replace);
    tree.unlock_shared();
    return text;
  } catch (...) {
    tree.unlock_shared();
    throw;
  }
}

} // namespace

ItemQueryHandler::ItemQueryHandler(std::shared_ptr<InformationModel> model) : model(std::move(model)) {}

ItemQueryHandler::~ItemQueryHandler() = default;

void ItemQueryHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
  using Status = Poco::Net::HTTPResponse::HTTPStatus;
  std::vector<std::string> segments;
  Poco::URI::QueryParameters parameters;
  try {
    const Poco::URI uri(request.getURI());
    uri.getPathSegments(segments);
    parameters = uri.getQueryParameters();
  } catch (const std::exception&) {
    // A malformed percent-encoding, as the routing answers a target it cannot parse.
    detail::send_reply(response, Status::HTTP_BAD_REQUEST, "text/plain", "");
    return;
  }

  std::size_t depth = DEFAULT_DEPTH;
  for (const auto& [name, value] : parameters) {
    if (name == "maxDepth") {
      try {
        depth = std::stoul(value);
      } catch (const std::logic_error&) {
        detail::send_json_reply(response, Status::HTTP_BAD_REQUEST, "Invalid max depth.");
        return;
      }
      break;
    }
  }

  Path path;
  try {
    path = detail::path_of_segments(segments);
  } catch (const InvalidPathException&) {
    detail::send_json_reply(response, Status::HTTP_BAD_REQUEST, "Invalid path.");
    return;
  }
  if (path.is_empty()) {
    path = Path(Path::SELF_LINK);
  }

  std::string body;
  try {
    body = item_document(model->get_information_tree(), path, depth);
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
