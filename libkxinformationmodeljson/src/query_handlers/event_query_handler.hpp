#pragma once

#include <memory>

#include <Poco/Net/HTTPRequestHandler.h>

#include "kx/information_model/json/sql_statement_creator.hpp"
#include "kx/information_model/structure/information_model.hpp"

namespace kx::information_model::json {

/// Answers /v1/events[/<path>][?<query>] with a page of the model's events or the two neighbours
/// of one event. Takes no model lock, only the shared lock for a moment when it maps a path of
/// the request to the addresses its events carry.
class EventQueryHandler : public Poco::Net::HTTPRequestHandler {
public:
  explicit EventQueryHandler(std::shared_ptr<InformationModel> model);
  ~EventQueryHandler() override;

  void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
  std::shared_ptr<InformationModel> model;
};

/// Maps a path of the model to the address texts of its item, the items above it and the
/// identified domains below it, under the tree's shared lock; EventQueryException
/// "Invalid path." when no item with an address is there.
PathResolver model_path_resolver(std::shared_ptr<InformationModel> model);

} // namespace kx::information_model::json
