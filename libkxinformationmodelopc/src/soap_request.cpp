/*
 * Turns a SOAP request body into a reply. answer_request first tries a fast parser into a
 * thread-local PlainDocument, and Read and SubscriptionPolledRefresh are answered straight from
 * its views. Other plain requests are converted to a Poco DOM, and text that the plain parser
 * refuses goes through the full SAX parser behind a nesting-depth filter. From the DOM, the
 * Envelope and Body are located, expired subscriptions are dropped, and the first known operation
 * is built and asked for its reply. Error exceptions become SOAP faults, and any other exception
 * leaves an empty default Reply.
 */
#include "soap_request.hpp"

#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <Poco/DOM/DOMBuilder.h>
#include <Poco/DOM/Element.h>
#include <Poco/SAX/SAXException.h>
#include <Poco/SAX/SAXParser.h>
#include <Poco/SAX/XMLFilterImpl.h>
#include <Poco/SAX/XMLReader.h>

#include "kx/information_model/opc/amessage.hpp"
#include "kx/information_model/opc/browse.hpp"
#include "kx/information_model/opc/error.hpp"
#include "kx/information_model/opc/get_properties.hpp"
#include "kx/information_model/opc/get_status.hpp"
#include "kx/information_model/opc/names.hpp"
#include "kx/information_model/opc/read.hpp"
#include "kx/information_model/opc/subscription.hpp"
#include "kx/information_model/opc/write.hpp"
#include "kx/information_model/utility/on_scope_exit.hpp"
#include "plain_xml.hpp"

namespace kx::information_model::opc {

namespace {

// Counts element nesting on its way to the document builder and stops a too deep one.
class DepthLimit : public Poco::XML::XMLFilterImpl {
public:
  // Sits between the SAX parser and the handler set on it, here the DOMBuilder, passing every
  // event on.
  explicit DepthLimit(Poco::XML::XMLReader* parent) : Poco::XML::XMLFilterImpl(parent) {}

  void startElement(const Poco::XML::XMLString& uri, const Poco::XML::XMLString& localName,
                    const Poco::XML::XMLString& qname, const Poco::XML::Attributes& attributes) override {
    // With MAX_ELEMENT_DEPTH of N, the root counts as depth 1 and an element at depth N passes,
    // while one at N+1 throws; the exception ends the parse.
    if (++depth > MAX_ELEMENT_DEPTH) {
      throw Poco::XML::SAXException("Element nesting too deep.");
    }
    Poco::XML::XMLFilterImpl::startElement(uri, localName, qname, attributes);
  }

  void endElement(const Poco::XML::XMLString& uri, const Poco::XML::XMLString& localName,
                  const Poco::XML::XMLString& qname) override {
    // Counting back down keeps depth at the current nesting, so many siblings never add up: a
    // thousand children of the root each reach only depth 2.
    --depth;
    Poco::XML::XMLFilterImpl::endElement(uri, localName, qname);
  }

private:
  int depth = 0;
};

// Matches on namespace URI and local name, so any prefix in the text works; it skips non-element
// nodes and returns null when nothing matches.
const Poco::XML::Element* child_element(const Poco::XML::Node* parent, const char* uri, const char* local) {
  for (const Poco::XML::Node* child = parent->firstChild(); child != nullptr; child = child->nextSibling()) {
    if (child->nodeType() == Poco::XML::Node::ELEMENT_NODE && child->namespaceURI() == uri &&
        child->localName() == local) {
      return static_cast<const Poco::XML::Element*>(child);
    }
  }
  return nullptr;
}

// The order of the checks, not document order, picks the operation, so a body holding Read before
// GetStatus yields GetStatus. A body with no known operation throws std::runtime_error, which is
// not an Error and so gets no fault.
std::unique_ptr<AMessage> make_operation(const std::shared_ptr<InformationModel>& model,
                                         SubscriptionHandler& registry, const Poco::XML::Element& body,
                                         const Poco::XML::NamespaceSupport& namespaces) {
  if (const Poco::XML::Element* element = child_element(&body, XMLDA_NAMESPACE, "GetStatus")) {
    return std::make_unique<GetStatus>(model, element, namespaces);
  }
  if (const Poco::XML::Element* element = child_element(&body, XMLDA_NAMESPACE, "Browse")) {
    return std::make_unique<Browse>(model, element, namespaces);
  }
  if (const Poco::XML::Element* element = child_element(&body, XMLDA_NAMESPACE, "GetProperties")) {
    return std::make_unique<GetProperties>(model, element, namespaces);
  }
  if (const Poco::XML::Element* element = child_element(&body, XMLDA_NAMESPACE, "Read")) {
    return std::make_unique<Read>(model, element, namespaces);
  }
  if (const Poco::XML::Element* element = child_element(&body, XMLDA_NAMESPACE, "Write")) {
    return std::make_unique<Write>(model, element, namespaces);
  }
  if (const Poco::XML::Element* element = child_element(&body, XMLDA_NAMESPACE, "Subscribe")) {
    // Only the subscription operations get the shared registry.
    return std::make_unique<Subscribe>(model, element, namespaces, registry);
  }
  if (const Poco::XML::Element* element = child_element(&body, XMLDA_NAMESPACE, "SubscriptionPolledRefresh")) {
    return std::make_unique<SubscriptionPolledRefresh>(model, element, namespaces, registry);
  }
  if (const Poco::XML::Element* element = child_element(&body, XMLDA_NAMESPACE, "SubscriptionCancel")) {
    return std::make_unique<SubscriptionCancel>(model, element, namespaces, registry);
  }
  throw std::runtime_error("No operation.");
}

// The operations in the order make_operation looks for them.
constexpr std::string_view OPERATIONS[] = {"GetStatus", "Browse", "GetProperties", "Read", "Write",
                                           "Subscribe", "SubscriptionPolledRefresh", "SubscriptionCancel"};

// The element of the operation make_operation would take of the plain request's document, and
// its place in OPERATIONS; nothing without an envelope, a body or an operation.
std::optional<std::pair<PlainElement, std::size_t>> plain_operation(const PlainDocument& document) {
  // The element at index 0 must be a SOAP Envelope, or no operation is found.
  const PlainElement envelope(document, 0);
  if (!envelope.is(SOAP_NAMESPACE, "Envelope")) {
    return std::nullopt;
  }
  std::optional<PlainElement> body;
  // Only the first Body is taken, as child_element does.
  envelope.for_each_child([&body](const PlainElement& child) {
    if (!body && child.is(SOAP_NAMESPACE, "Body")) {
      body = child;
    }
  });
  if (!body) {
    return std::nullopt;
  }
  std::optional<std::pair<PlainElement, std::size_t>> operation;
  body->for_each_child([&](const PlainElement& child) {
    if (child.uri() != XMLDA_NAMESPACE) {
      return;
    }
    const std::string_view name = child.local();
    for (std::size_t rank = 0; rank < std::size(OPERATIONS); ++rank) {
      // A lower rank replaces an earlier find, matching make_operation: a Write (rank 4) followed
      // by a Read (rank 3) ends with the Read.
      if (name == OPERATIONS[rank] && (!operation || rank < operation->second)) {
        operation.emplace(child, rank);
      }
    }
  });
  return operation;
}

// The node lists of this thread's requests, kept allocated (and warm) from one to the next.
PlainDocument& thread_document() {
  // No two threads share it, so reusing its lists needs no lock.
  thread_local PlainDocument document;
  return document;
}

// Gives back the lists of an unusually large request.
void release_large(PlainDocument& document) {
  constexpr std::size_t KEPT_NODES = 16384;
  // Past 16384 entries of capacity in either list, the lists are swapped for empty ones and their
  // memory is freed; smaller lists stay for the next request.
  if (document.nodes.capacity() > KEPT_NODES || document.attributes.capacity() > KEPT_NODES) {
    document = PlainDocument();
  }
}

}  // namespace

Poco::AutoPtr<Poco::XML::Document> parse_request(const char* data, std::size_t size) {
  // When the plain parser yields no document, the same text goes through the full parser.
  if (Poco::AutoPtr<Poco::XML::Document> plain = parse_plain_xml(data, size, MAX_ELEMENT_DEPTH)) {
    return plain;
  }
  return parse_request_fully(data, size);
}

Poco::AutoPtr<Poco::XML::Document> parse_request_fully(const char* data, std::size_t size) {
  Poco::XML::SAXParser parser;
  DepthLimit filter(&parser);
  // Namespace processing fills namespaceURI and localName, which child_element compares; external
  // entities are turned off so the parser does not load outside content.
  filter.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, true);
  filter.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACE_PREFIXES, true);
  filter.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_GENERAL_ENTITIES, false);
  filter.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_PARAMETER_ENTITIES, false);
  Poco::XML::DOMBuilder builder(filter);
  // The NP parse hands back a document the caller owns, which AutoPtr adopts without adding a
  // reference.
  return Poco::AutoPtr<Poco::XML::Document>(builder.parseMemoryNP(data, size));
}

Reply answer_request(const std::shared_ptr<InformationModel>& model,
                     const std::shared_ptr<SubscriptionHandler>& registry, const std::string& body) {
  Reply reply;
  try {
    try {
      Poco::XML::NamespaceSupport namespaces;
      // Holds the prefixes against which qualified names such as "xmlda:Options" resolve in the
      // operations.
      declare_request_namespaces(namespaces);
      PlainDocument& plain = thread_document();
      // Runs on every exit, including the early returns and thrown exceptions.
      const utility::OnScopeExit release([&plain] { release_large(plain); });
      Poco::AutoPtr<Poco::XML::Document> request;
      if (parse_plain(body.data(), body.size(), MAX_ELEMENT_DEPTH, plain)) {
        // Reads and polls of plain markup are answered from the text's views, without the document.
        const auto operation = plain_operation(plain);
        if (operation && OPERATIONS[operation->second] == "Read") {
          // Every answered operation is preceded by removing expired subscriptions.
          registry->remove_expired();
          // The Read works on views into the thread's plain document, so it is answered before
          // release_large can reset that document.
          reply.body = Read(model, operation->first, namespaces).reply();
          reply.kind = Reply::Kind::OK;
          return reply;
        }
        if (operation && OPERATIONS[operation->second] == "SubscriptionPolledRefresh") {
          registry->remove_expired();
          reply.body = SubscriptionPolledRefresh(model, operation->first, namespaces, *registry).reply();
          reply.kind = Reply::Kind::OK;
          return reply;
        }
        // Any other operation of plain markup gets a DOM built from the plain nodes and then takes
        // the common path.
        request = to_document(plain);
      } else {
        request = parse_request_fully(body.data(), body.size());
      }
      const Poco::XML::Element* envelope = child_element(request.get(), SOAP_NAMESPACE, "Envelope");
      const Poco::XML::Element* soap_body =
          envelope == nullptr ? nullptr : child_element(envelope, SOAP_NAMESPACE, "Body");
      if (soap_body == nullptr) {
        // A missing Envelope or Body is reported as a SOAP fault.
        throw Error::E_SOAP;
      }
      registry->remove_expired();
      reply.body = make_operation(model, *registry, *soap_body, namespaces)->reply();
      reply.kind = Reply::Kind::OK;
    } catch (const Error& error) {
      // An Error, including one thrown by an operation, becomes a fault that is sent as a 400 with
      // a chunked body.
      reply.body = serialize(*generate_fault(error));
      reply.kind = Reply::Kind::FAULT;
    }
  } catch (const std::exception&) {
    // Any other failure, even while building the fault, resets reply so that no half-set body is
    // kept.
    reply = Reply();
  }
  return reply;
}

} // namespace kx::information_model::opc
