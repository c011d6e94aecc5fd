#include "query_handler.hpp"

#include <istream>
#include <string>

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include "soap_request.hpp"

namespace kx::information_model::opc {

namespace {

const char* CONTENT_TYPE = "text/xml; charset=utf-8";

// The body, or nothing when it is longer than the limit (then not read further).
bool read_body(Poco::Net::HTTPServerRequest& request, std::string& body) {
  if (request.hasContentLength() && request.getContentLength64() > static_cast<Poco::Int64>(MAX_REQUEST_SIZE)) {
    return false;
  }
  std::istream& stream = request.stream();
  char buffer[16384];
  while (stream) {
    stream.read(buffer, sizeof(buffer));
    body.append(buffer, static_cast<std::size_t>(stream.gcount()));
    if (body.size() > MAX_REQUEST_SIZE) {
      return false;
    }
  }
  return true;
}

// Reads and drops what the client still sends of an over-long body (bounded), so that it gets to
// read the reply instead of a reset from closing on unread data.
void drain_body(std::istream& stream) {
  constexpr std::size_t DRAIN_LIMIT = 2 * MAX_REQUEST_SIZE;
  char buffer[16384];
  std::size_t total = 0;
  while (stream && total < DRAIN_LIMIT) {
    stream.read(buffer, sizeof(buffer));
    total += static_cast<std::size_t>(stream.gcount());
  }
}

void send(Poco::Net::HTTPServerResponse& response, const Reply& reply) {
  switch (reply.kind) {
    case Reply::Kind::OK:
      response.setContentType(CONTENT_TYPE);
      response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_OK);
      response.erase("Connection");
      response.sendBuffer(reply.body.data(), reply.body.size());
      break;
    case Reply::Kind::FAULT: {
      response.setChunkedTransferEncoding(true);
      response.setContentType(CONTENT_TYPE);
      response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
      std::ostream& out = response.send();
      out.write(reply.body.data(), static_cast<std::streamsize>(reply.body.size()));
      out.flush();
      if (!out) {
        throw std::runtime_error("Reply not sent.");
      }
      break;
    }
    case Reply::Kind::BAD_REQUEST:
      response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
      response.sendBuffer(reply.body.data(), reply.body.size());
      break;
  }
}

}  // namespace

QueryHandlerFactory::QueryHandlerFactory(std::shared_ptr<InformationModel> model)
    : model(std::move(model)), registry(std::make_shared<SubscriptionHandler>()) {}

QueryHandlerFactory::~QueryHandlerFactory() = default;

Poco::Net::HTTPRequestHandler* QueryHandlerFactory::createRequestHandler(const Poco::Net::HTTPServerRequest&) {
  return new OPCQueryHandler(model, registry);
}

OPCQueryHandler::OPCQueryHandler(std::shared_ptr<InformationModel> model, std::shared_ptr<SubscriptionHandler> registry)
    : model(std::move(model)), registry(std::move(registry)) {}

OPCQueryHandler::~OPCQueryHandler() = default;

void OPCQueryHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
  Reply reply;
  std::string body;
  bool within_limit = false;
  try {
    within_limit = read_body(request, body);
  } catch (const std::exception&) {
    // A body that cannot be read is answered like a malformed one.
  }
  if (within_limit) {
    reply = answer_request(model, registry, body);
  } else {
    // The connection cannot carry another request after an over-long body.
    response.setKeepAlive(false);
    try {
      drain_body(request.stream());
    } catch (const std::exception&) {
      // The client stopped sending: the reply goes out as far as it can.
    }
  }
  try {
    send(response, reply);
  } catch (const std::exception&) {
    // Part of the reply may be on the wire: no second reply, and the connection ends.
    response.setKeepAlive(false);
  }
}

} // namespace kx::information_model::opc
