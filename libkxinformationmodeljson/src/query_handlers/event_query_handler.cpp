/*
 * Serves event queries over HTTP. handleRequest takes the event DAO from the model, splits the
 * request target into path segments and a raw query, and turns the segments into a Path. It hands
 * the path and query to to_json along with a resolver from model_path_resolver. The resolver maps
 * a path to the address texts of its item, the items above it and the identified domains below it,
 * taking the tree's shared lock only for that mapping. Request faults become 400 replies, other
 * exceptions 500, and a model without an event DAO gets 404 with an empty object.
 */
#include "event_query_handler.hpp"

#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/URI.h>
#include <nlohmann/json.hpp>

#include "kx/information_model/json/event_json.hpp"
#include "kx/information_model/structure/invalid_absolute_path_exception.hpp"
#include "reply.hpp"

namespace kx::information_model::json {

namespace {

std::string address_of(const Item& item) { return item.get_absolute_path().as_string(); }

// Walks the subtree depth first, descending through domains only. Each domain with an identity
// adds its address in pre-order, and the walk continues below it as well, so identified domains
// nested inside identified domains are listed too.
void collect_identified(const Item& item, std::vector<std::string>& addresses) {
  for (const ChildEntry& child : item.get_children()) {
    const auto& below = static_cast<const Item&>(*child.tree);
    if (below.get_item_type() != ITEM_TYPE::DOMAIN) {
      continue;
    }
    if (static_cast<const Domain&>(below).get_identity()) {
      addresses.push_back(address_of(below));
    }
    collect_identified(below, addresses);
  }
}

PathAddresses addresses_in(const Domain& tree, const Path& path) {
  const Item* item = nullptr;
  try {
    // An empty request path is looked up as the self link, so it names the tree's own item.
    item = &tree.get_item(path.is_empty() ? Path(Path::SELF_LINK) : path, false);
  } catch (const PathNotFoundException&) {
    throw EventQueryException("Invalid path.");
  }
  PathAddresses addresses;
  // An item without an address text gets the same refusal as a missing item.
  try {
    addresses.address = address_of(*item);
  } catch (const InvalidAbsolutePathException&) {
    throw EventQueryException("Invalid path.");
  }
  addresses.is_root = item->get_parent() == nullptr;
  // Climbs to the top, inserting each address at the front, so ancestors end up ordered from the
  // topmost addressed item down to the direct parent.
  for (const Item* above = item->get_parent(); above != nullptr; above = above->get_parent()) {
    try {
      addresses.ancestors.insert(addresses.ancestors.begin(), address_of(*above));
    } catch (const InvalidAbsolutePathException&) {
      // Items above every identified domain have no address, so no event names them.
    }
  }
  // Only a domain has children to search, so a variable leaves identified_below empty.
  if (item->get_item_type() == ITEM_TYPE::DOMAIN) {
    collect_identified(*item, addresses.identified_below);
  }
  return addresses;
}

} // namespace

PathResolver model_path_resolver(std::shared_ptr<InformationModel> model) {
  // The lambda owns a copy of the shared_ptr, so the model lives as long as the resolver does.
  return [model = std::move(model)](const Path& path) {
    const Domain& tree = model->get_information_tree();
    // The lock ends when the lambda returns. The caller gets only the address strings it built,
    // not references into the tree.
    const std::shared_lock<const Domain> lock(tree);
    return addresses_in(tree, path);
  };
}

EventQueryHandler::EventQueryHandler(std::shared_ptr<InformationModel> model) : model(std::move(model)) {}

EventQueryHandler::~EventQueryHandler() = default;

void EventQueryHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
  using Status = Poco::Net::HTTPResponse::HTTPStatus;
  const std::shared_ptr<event::IEventDAO> dao = model->get_event_dao();
  // A model with no event store answers 404 with an empty JSON object instead of an error text.
  if (!dao) {
    detail::send_json_reply(response, Status::HTTP_NOT_FOUND, "{}");
    return;
  }
  std::vector<std::string> segments;
  std::string query;
  try {
    const Poco::URI uri(request.getURI());
    uri.getPathSegments(segments);
    query = uri.getRawQuery();
  } catch (const std::exception&) {
    detail::send_reply(response, Status::HTTP_BAD_REQUEST, "text/plain", "");
    return;
  }
  Path path;
  try {
    // Segments after the first two form the path, e.g. /v1/events/a/b gives the path a/b.
    path = detail::path_of_segments(segments);
  } catch (const InvalidPathException&) {
    detail::send_json_reply(response, Status::HTTP_BAD_REQUEST, "Invalid path.");
    return;
  }

  std::string body;
  try {
    // The replace handler writes invalid UTF-8 in event texts as replacement characters instead of
    // throwing during the dump.
    body = to_json(*dao, path, query, model_path_resolver(model))
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const EventQueryException& e) {
    detail::send_json_reply(response, Status::HTTP_BAD_REQUEST, e.what());
    return;
  } catch (const std::exception& e) {
    detail::send_json_reply(response, Status::HTTP_INTERNAL_SERVER_ERROR, e.what());
    return;
  }
  detail::send_json_reply(response, Status::HTTP_OK, body);
}

} // namespace kx::information_model::json
