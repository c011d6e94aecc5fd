#pragma once

#include <memory>
#include <string>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>

#include "kx/information_model/structure/information_model.hpp"

namespace kx::information_model::json {

/// The longest request target that is answered (the server's request policy).
inline constexpr std::size_t MAX_URI_LENGTH = 2048;

/// Routes each request by the first two segments of its path: v1/items to the item handler,
/// v1/events to the event handler, everything else to a plain-text error.
class QueryHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
  explicit QueryHandlerFactory(std::shared_ptr<InformationModel> model);
  ~QueryHandlerFactory() override;

  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

private:
  const std::shared_ptr<InformationModel> model;
};

/// A plain-text error reply: the status with its reason phrase and the text as the whole body.
class InvalidQueryHandler : public Poco::Net::HTTPRequestHandler {
public:
  InvalidQueryHandler(Poco::Net::HTTPResponse::HTTPStatus status, std::string text);
  ~InvalidQueryHandler() override;

  void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
  Poco::Net::HTTPResponse::HTTPStatus status;
  std::string text;
};

} // namespace kx::information_model::json
