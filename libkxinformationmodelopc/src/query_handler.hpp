/*
 * Gives each HTTP request its own OPCQueryHandler, built by the factory from the information model
 * and the one subscription registry that the factory creates. Subscriptions made in one request
 * are therefore found by later ones. The handler reads the body within the size limit, answers it,
 * and sends the reply.
 */
#pragma once

#include <memory>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>

#include "kx/information_model/opc/subscription_handler.hpp"
#include "kx/information_model/structure/information_model.hpp"

namespace kx::information_model::opc {

/// One handler per request, sharing the model and the server's subscription registry.
class QueryHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
  explicit QueryHandlerFactory(std::shared_ptr<InformationModel> model);
  ~QueryHandlerFactory() override;

  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

private:
  std::shared_ptr<InformationModel> model;
  // Created once with the factory, and every handler holds a share of it.
  std::shared_ptr<SubscriptionHandler> registry;
};

class OPCQueryHandler : public Poco::Net::HTTPRequestHandler {
public:
  OPCQueryHandler(std::shared_ptr<InformationModel> model, std::shared_ptr<SubscriptionHandler> registry);
  ~OPCQueryHandler() override;

  void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
  std::shared_ptr<InformationModel> model;
  std::shared_ptr<SubscriptionHandler> registry;
};

} // namespace kx::information_model::opc
