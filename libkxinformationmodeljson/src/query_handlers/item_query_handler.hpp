#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <Poco/Net/HTTPResponse.h>

#include <Poco/Net/HTTPRequestHandler.h>

#include "kx/information_model/structure/information_model.hpp"
#include "kx/information_model/structure/path.hpp"

namespace kx::information_model::json {

/// What the target of an item request asks for: the item's path ("." for the root) and the
/// depth, or a refusal with its status and text.
struct ItemRequest {
  Path path{Path::SELF_LINK};
  std::size_t depth = 2;
  Poco::Net::HTTPResponse::HTTPStatus status = Poco::Net::HTTPResponse::HTTP_OK;
  std::string refusal;
  /// The refusal is plain text (a target the URI parser refuses).
  bool plain_text = false;
};

ItemRequest parse_item_request(const std::string& target);

/// Answers /v1/items[/<path>][?maxDepth=<n>] with the item at the path and its subtree.
class ItemQueryHandler : public Poco::Net::HTTPRequestHandler {
public:
  explicit ItemQueryHandler(std::shared_ptr<InformationModel> model);
  ~ItemQueryHandler() override;

  void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
  std::shared_ptr<InformationModel> model;
};

} // namespace kx::information_model::json
