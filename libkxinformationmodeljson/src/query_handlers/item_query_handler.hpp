#pragma once

#include <memory>

#include <Poco/Net/HTTPRequestHandler.h>

#include "kx/information_model/structure/information_model.hpp"

namespace kx::information_model::json {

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
