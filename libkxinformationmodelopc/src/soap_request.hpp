#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <Poco/AutoPtr.h>
#include <Poco/DOM/Document.h>

#include "kx/information_model/opc/subscription_handler.hpp"
#include "kx/information_model/structure/information_model.hpp"

namespace kx::information_model::opc {

/// Request bodies beyond this size are refused without being read whole.
inline constexpr std::size_t MAX_REQUEST_SIZE = 4 * 1024 * 1024;
/// Deeper element nesting is refused while parsing, before the document is complete.
inline constexpr int MAX_ELEMENT_DEPTH = 64;

/// What goes back for one request; serialised completely before anything is sent.
struct Reply {
  enum class Kind { OK, FAULT, BAD_REQUEST };
  Kind kind = Kind::BAD_REQUEST;
  std::string body = "Bad request";
};

/// The request document, namespace-aware; throws on malformed or too deeply nested XML. Plain
/// markup is built directly, anything else goes to the full parser.
Poco::AutoPtr<Poco::XML::Document> parse_request(const char* data, std::size_t size);
/// The same with the full parser only.
Poco::AutoPtr<Poco::XML::Document> parse_request_fully(const char* data, std::size_t size);

/// The whole answer to one request body: sweep, dispatch, reply or fault.
Reply answer_request(const std::shared_ptr<InformationModel>& model,
                     const std::shared_ptr<SubscriptionHandler>& registry, const std::string& body);

} // namespace kx::information_model::opc
