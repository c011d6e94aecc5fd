/*
 * Builds the SOAP replies to OPC XML-DA requests and reads the attributes of those requests. The
 * AMessage constructor creates an event-free reply document on the thread's name pool and records
 * the receive time. generate() wraps an envelope and body around the response element that the
 * subclass's process() returns, and reply() serializes the result with write_node. Inside
 * process(), a subclass calls open_result, which places the result element first but fills its
 * attributes only when the returned guard is destroyed. The append_* templates write the same
 * markup straight into a std::string or TextBuffer, and generate_fault builds a fault document of
 * its own.
 */
#include "kx/information_model/opc/amessage.hpp"

#include <sstream>
#include <stdexcept>

#include <Poco/DOM/Attr.h>
#include <Poco/DOM/NamedNodeMap.h>
#include <Poco/DOM/Text.h>
#include <Poco/XML/NamePool.h>
#include <Poco/NumberParser.h>

#include "kx/information_model/opc/names.hpp"
#include "kx/information_model/utility/iso8601.hpp"
#include "plain_xml.hpp"
#include "reply_text.hpp"

namespace kx::information_model::opc {

namespace {

// Reply documents hold only this library's own element and attribute names, so one name pool
// per thread serves them all and spares each reply setting up a pool of its own (which reads
// the system's random source).
Poco::XML::NamePool* reply_name_pool() {
  // thread_local gives every thread its own pool, so reply documents built on different threads
  // never share one. The AutoPtr holds a reference for as long as the thread runs.
  thread_local Poco::AutoPtr<Poco::XML::NamePool> pool(new Poco::XML::NamePool(509));
  return pool.get();
}

// The envelope's namespace declarations, in order. A fault's children are unqualified, so its
// envelope declares no default namespace: it binds FAULT_CODE_PREFIX in place of the last one,
// so that a fault code names its OPC XML-DA code as a qualified name.
const std::pair<const char*, const char*> ENVELOPE_NAMESPACES[] = {
    {"xmlns:soap", SOAP_NAMESPACE}, {"xmlns:xsd", XSD_NAMESPACE}, {"xmlns:xsi", XSI_NAMESPACE},
    {"xmlns:tresmal", VENDOR_NAMESPACE}, {"xmlns", XMLDA_NAMESPACE}};
constexpr const char* FAULT_CODE_PREFIX = "xmlda";

// Namespace declarations are set as ordinary attributes, which write_node prints by name like any
// other attribute.
Poco::AutoPtr<Poco::XML::Element> make_envelope(Poco::XML::Document& document, bool fault = false) {
  Poco::AutoPtr<Poco::XML::Element> envelope = document.createElement("soap:Envelope");
  for (const auto& [name, uri] : ENVELOPE_NAMESPACES) {
    // Only the default declaration is swapped: a fault envelope carries xmlns:xmlda bound to
    // XMLDA_NAMESPACE, and the other four declarations are unchanged.
    if (fault && std::string(name) == "xmlns") {
      envelope->setAttribute(std::string("xmlns:") + FAULT_CODE_PREFIX, uri);
    } else {
      envelope->setAttribute(name, uri);
    }
  }
  document.appendChild(envelope);
  return envelope;
}

// Builds an element with one text child, e.g. <faultcode>xmlda:E_FAIL</faultcode>, and appends it
// after the parent's present children.
void append_text_element(Poco::XML::Document& document, Poco::XML::Element& parent, const std::string& name,
                         const std::string& text) {
  Poco::AutoPtr<Poco::XML::Element> element = document.createElement(name);
  Poco::AutoPtr<Poco::XML::Text> node = document.createTextNode(text);
  element->appendChild(node);
  parent.appendChild(element);
}

}  // namespace

// Binds the prefixes this library writes in its own lookup names, so a name such as "xsi:type"
// resolves through attribute_name or find_child to the right URI, whatever prefixes the client
// used.
void declare_request_namespaces(Poco::XML::NamespaceSupport& namespaces) {
  namespaces.declarePrefix("soap", SOAP_NAMESPACE);
  namespaces.declarePrefix("xmlda", XMLDA_NAMESPACE);
  namespaces.declarePrefix("xsi", XSI_NAMESPACE);
}

// receive_time is taken here and reported later as the result's RcvTime. Because the base is built
// first, it covers the subclass constructor's parsing as well as process().
AMessage::AMessage(std::shared_ptr<InformationModel> model, const Poco::XML::Node* request,
                   const Poco::XML::NamespaceSupport& namespaces)
    : request(request),
      namespaces(namespaces),
      document(new Poco::XML::Document(reply_name_pool())),
      model(std::move(model)),
      receive_time(std::chrono::system_clock::now()) {
  // Nobody listens to mutation events of a reply; dispatching them costs more than building it.
  document->suspendEvents();
}

AMessage::~AMessage() = default;

// Order matters: the envelope and body exist before process() runs, and the response is attached
// only after it returns, by which time the result guard inside process() has set the result
// attributes. If process() throws, the exception leaves here with the document half built.
Poco::AutoPtr<Poco::XML::Document> AMessage::generate() {
  Poco::AutoPtr<Poco::XML::Element> envelope = make_envelope(*document);
  Poco::AutoPtr<Poco::XML::Element> body = document->createElement("soap:Body");
  envelope->appendChild(body);
  Poco::AutoPtr<Poco::XML::Element> response = process();
  body->appendChild(response);
  return document;
}

// Serializes with write_node rather than a DOM writer, so the text is exactly the declaration
// followed by the tree as built, with no white space added.
std::string AMessage::reply() { return serialize(*generate()); }

// ClientRequestHandle appears only when the request gave one. ReplyTime is read at call time, so
// when this runs from the open_result guard it is later than RcvTime by the whole processing time.
// The locale and server state are fixed texts.
std::vector<std::pair<const char*, std::string>> AMessage::result_attributes(
    const std::optional<std::string>& client_request_handle) const {
  std::vector<std::pair<const char*, std::string>> attributes;
  if (client_request_handle) {
    attributes.emplace_back("ClientRequestHandle", *client_request_handle);
  }
  attributes.emplace_back(names::REVISED_LOCALE_ID, "en-US");
  attributes.emplace_back(names::RCV_TIME, to_iso8601_string(receive_time));
  attributes.emplace_back(names::REPLY_TIME, to_iso8601_string(std::chrono::system_clock::now()));
  attributes.emplace_back(names::SERVER_STATE, "running");
  return attributes;
}

void AMessage::set_result(Poco::AutoPtr<Poco::XML::Element> result,
                          const std::optional<std::string>& client_request_handle) {
  for (const auto& [name, value] : result_attributes(client_request_handle)) {
    result->setAttribute(name, value);
  }
}

// The result is inserted before the first child so that it stays first even though items are
// appended later; on an empty response firstChild() is null and insertBefore then appends. The
// guard holds result by AutoPtr, which keeps the element alive, but holds client_request_handle by
// reference, so that optional must outlive the guard; both shown callers pass a member.
utility::OnScopeExit AMessage::open_result(Poco::XML::Element& response, const std::string& name,
                                          const std::optional<std::string>& client_request_handle) {
  Poco::AutoPtr<Poco::XML::Element> result = document->createElement(name);
  response.insertBefore(result, response.firstChild());
  return utility::OnScopeExit([this, result, &client_request_handle] { set_result(result, client_request_handle); });
}

namespace {

// The attributes of a document element, looked up as in plain markup.
class DomAttributes {
public:
  // Adapts a DOM element to the same attribute(qname) and attribute(uri, local) calls that
  // PlainElement offers, so find_attribute serves both kinds of element. It holds a reference, so
  // the element must outlive it.
  explicit DomAttributes(const Poco::XML::Element& element) : element(element) {}
  const Poco::XML::Attr* attribute(std::string_view qname) const { return element.getAttributeNode(std::string(qname)); }
  const Poco::XML::Attr* attribute(std::string_view uri, std::string_view local) const {
    return element.getAttributeNodeNS(std::string(uri), std::string(local));
  }

private:
  const Poco::XML::Element& element;
};

// Namespace-aware when the name's prefix is declared, else by the name as written.
template <typename Element>
auto find_attribute(const Element& element, const AMessage::AttributeName& name)
    -> decltype(element.attribute(name.qname)) {
  // An empty uri means the name had no prefix or its prefix is not declared. Example: for
  // "xsi:type" with xsi declared, the lookup first tries the XSI namespace with local name "type",
  // then plain "type".
  if (name.uri.empty()) {
    return element.attribute(name.qname);
  }
  if (const auto found = element.attribute(name.uri, name.local)) {
    return found;
  }
  // OPC XML-DA clients send their attributes unqualified.
  return element.attribute(name.local);
}

}  // namespace

// qname and local are views into the argument's characters, so the argument must outlive the
// result. Example: "a:b" gives local "b" and the URI bound to "a"; plain "b" gives local "b" and
// an empty URI.
AMessage::AttributeName AMessage::attribute_name(std::string_view name) const {
  AttributeName resolved{name, name, std::string_view()};
  const std::string_view::size_type colon = name.find(':');
  if (colon != std::string_view::npos) {
    resolved.local = name.substr(colon + 1);
    resolved.uri = namespaces.getURI(std::string(name.substr(0, colon)));
  }
  return resolved;
}

// Returns null for a null node or for any node that is not an element, such as a text node, so
// callers may pass request children unchecked.
const Poco::XML::Node* AMessage::get_attribute(const Poco::XML::Node* node, const std::string& name) const {
  if (node == nullptr || node->nodeType() != Poco::XML::Node::ELEMENT_NODE) {
    return nullptr;
  }
  return find_attribute(DomAttributes(*static_cast<const Poco::XML::Element*>(node)), attribute_name(name));
}

const PlainAttribute* AMessage::get_attribute(const PlainElement& element, std::string_view name) const {
  return get_attribute(element, attribute_name(name));
}

// Takes a name already resolved by attribute_name, so a caller reading the same attribute on many
// elements resolves it only once.
const PlainAttribute* AMessage::get_attribute(const PlainElement& element, const AttributeName& name) const {
  return find_attribute(element, name);
}

namespace {

// Only the specializations below exist; no other type can be parsed.
template <typename T>
T parse_attribute(std::string text);

template <>
bool parse_attribute<bool>(std::string text) {
  // Poco::NumberParser throws Poco::SyntaxException for text it cannot read, and that exception
  // leaves get_attribute unchanged.
  return Poco::NumberParser::parseBool(text);
}

template <>
int parse_attribute<int>(std::string text) {
  // ',' is the thousands separator, so "1,000" reads as 1000.
  return Poco::NumberParser::parse(text, ',');
}

template <>
float parse_attribute<float>(std::string text) {
  // The decimal point is '.' and the thousands separator ','; "1,234.5" reads as 1234.5, narrowed
  // from double to float.
  return static_cast<float>(Poco::NumberParser::parseFloat(text, '.', ','));
}

template <>
std::chrono::system_clock::time_point parse_attribute<std::chrono::system_clock::time_point>(std::string text) {
  return date_time_from_iso8601_string(text);
}

template <>
std::string parse_attribute<std::string>(std::string text) {
  return text;
}

}  // namespace

namespace {

std::string attribute_text(const Poco::XML::Node& attribute) { return attribute.getNodeValue(); }
std::string attribute_text(const PlainAttribute& attribute) { return std::string(attribute.value); }

// A missing attribute takes the default when there is one and otherwise throws std::logic_error
// "Attribute not found.". A present attribute is always parsed, even when empty, so an empty
// number text throws from the parser.
template <typename T, typename Attribute>
T attribute_value(const Attribute* attribute, const std::optional<T>& default_value) {
  if (attribute == nullptr) {
    if (default_value) {
      return *default_value;
    }
    throw std::logic_error("Attribute not found.");
  }
  return parse_attribute<T>(attribute_text(*attribute));
}

}  // namespace

template <typename T>
T AMessage::get_attribute(const Poco::XML::Node* node, const std::string& name,
                          const std::optional<T>& default_value) const {
  return attribute_value(get_attribute(node, name), default_value);
}

template <typename T>
T AMessage::get_attribute(const PlainElement& element, std::string_view name,
                          const std::optional<T>& default_value) const {
  return attribute_value(get_attribute(element, name), default_value);
}

template <typename T>
T AMessage::get_attribute(const PlainElement& element, const AttributeName& name,
                          const std::optional<T>& default_value) const {
  return attribute_value(get_attribute(element, name), default_value);
}

// Only these pairs of type and overload are compiled; float, for instance, can be read from DOM
// nodes but not from plain elements.
template bool AMessage::get_attribute<bool>(const PlainElement&, std::string_view, const std::optional<bool>&) const;
template int AMessage::get_attribute<int>(const PlainElement&, std::string_view, const std::optional<int>&) const;
template std::chrono::system_clock::time_point AMessage::get_attribute<std::chrono::system_clock::time_point>(
    const PlainElement&, std::string_view, const std::optional<std::chrono::system_clock::time_point>&) const;
template std::string AMessage::get_attribute<std::string>(const PlainElement&, std::string_view,
                                                          const std::optional<std::string>&) const;
template std::string AMessage::get_attribute<std::string>(const PlainElement&, const AttributeName&,
                                                          const std::optional<std::string>&) const;
template bool AMessage::get_attribute<bool>(const Poco::XML::Node*, const std::string&,
                                            const std::optional<bool>&) const;
template int AMessage::get_attribute<int>(const Poco::XML::Node*, const std::string&,
                                          const std::optional<int>&) const;
template float AMessage::get_attribute<float>(const Poco::XML::Node*, const std::string&,
                                              const std::optional<float>&) const;
template std::chrono::system_clock::time_point AMessage::get_attribute<std::chrono::system_clock::time_point>(
    const Poco::XML::Node*, const std::string&, const std::optional<std::chrono::system_clock::time_point>&) const;
template std::string AMessage::get_attribute<std::string>(const Poco::XML::Node*, const std::string&,
                                                          const std::optional<std::string>&) const;

// The fault document uses the default name pool, not the per-thread one. Example: E_INVALIDFILTER
// yields faultcode "xmlda:E_INVALIDFILTER", while E_SOAP's "soap:Server" is kept as it is, because
// the envelope declares its prefix.
Poco::AutoPtr<Poco::XML::Document> generate_fault(const Error& error) {
  Poco::AutoPtr<Poco::XML::Document> document = new Poco::XML::Document;
  document->suspendEvents();
  Poco::AutoPtr<Poco::XML::Element> envelope = make_envelope(*document, true);
  Poco::AutoPtr<Poco::XML::Element> body = document->createElement("soap:Body");
  envelope->appendChild(body);
  Poco::AutoPtr<Poco::XML::Element> fault = document->createElement("soap:Fault");
  body->appendChild(fault);
  // A code of its own prefix (soap:Server) stays as it is; the others are OPC XML-DA codes.
  std::string code = error.get_error_code();
  if (code.find(':') == std::string::npos) {
    code = std::string(FAULT_CODE_PREFIX) + ":" + code;
  }
  append_text_element(*document, *fault, "faultcode", code);
  append_text_element(*document, *fault, "faultstring", error.get_error_text());
  return document;
}

// Runs of characters that need no reference are appended at once.
template <typename Out>
void append_escaped(Out& out, std::string_view text, bool attribute) {
  const char* run = text.data();
  const char* const end = run + text.size();
  for (const char* c = run; c != end; ++c) {
    const char* reference = nullptr;
    switch (*c) {
      case '&': reference = "&amp;"; break;
      case '<': reference = "&lt;"; break;
      case '>': reference = "&gt;"; break;
      case '"': reference = attribute ? "&quot;" : nullptr; break;
      case '\t': reference = attribute ? "&#9;" : nullptr; break;
      case '\n': reference = attribute ? "&#10;" : nullptr; break;
      case '\r': reference = "&#13;"; break;
      default: break;
    }
    if (reference != nullptr) {
      out.append(run, static_cast<std::size_t>(c - run));
      out += reference;
      run = c + 1;
    }
  }
  out.append(run, static_cast<std::size_t>(end - run));
}

// Writes the declaration and the start of a normal, non-fault envelope with the same namespace
// list as make_envelope. The caller must finish with append_envelope_end.
template <typename Out>
void append_envelope_start(Out& out) {
  out += XML_DECLARATION;
  out += "<soap:Envelope";
  for (const auto& [name, uri] : ENVELOPE_NAMESPACES) {
    append_attribute(out, name, uri);
  }
  out += "><soap:Body>";
}

template <typename Out>
void append_envelope_end(Out& out) {
  out += "</soap:Body></soap:Envelope>";
}

template <typename Out>
void append_attribute(Out& out, const char* name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  append_escaped(out, value, true);
  out += '"';
}

namespace {

// The model's quality and limit lists are the standard's qualityBits and limitBits, name for name;
// the defaults, good and none, are left out.
std::optional<std::string_view> quality_field(symbol_list::QUALITY quality) {
  if (quality == symbol_list::QUALITY::good) {
    return std::nullopt;
  }
  return symbol_list::symbol_name<symbol_list::QUALITY>(static_cast<std::size_t>(quality));
}

std::optional<std::string_view> limit_field(symbol_list::LIMIT limit) {
  if (limit == symbol_list::LIMIT::none) {
    return std::nullopt;
  }
  return symbol_list::symbol_name<symbol_list::LIMIT>(static_cast<std::size_t>(limit));
}

}  // namespace

// Closes an <Items start tag that the caller has opened, after adding the handle and time
// attributes. With a value, the item gets the value, then a Quality element only when the quality
// or limit differs from its default, then </Items>; without a value the tag closes itself.
// Example: good quality with a limit other than none writes <Quality> with only the limit
// attribute.
template <typename Out>
void append_item_end(Out& out, const std::string* client_item_handle, bool with_time,
                     std::chrono::system_clock::time_point timestamp, const std::optional<Value>& value,
                     symbol_list::QUALITY quality, symbol_list::LIMIT limit) {
  if (client_item_handle != nullptr) {
    append_attribute(out, names::CLIENT_ITEM_HANDLE_REPLY, *client_item_handle);
  }
  if (with_time) {
    append_attribute(out, names::TIMESTAMP, to_iso8601_string(timestamp));
  }
  if (value) {
    out += '>';
    append_value(out, *value);
    if (quality != symbol_list::QUALITY::good || limit != symbol_list::LIMIT::none) {
      out += "<Quality";
      if (const auto field = quality_field(quality)) {
        append_attribute(out, names::QUALITY_FIELD, *field);
      }
      if (const auto field = limit_field(limit)) {
        append_attribute(out, names::LIMIT_FIELD, *field);
      }
      out += "/>";
    }
    out += "</Items>";
  } else {
    out += "/>";
  }
}

// Only the TextBuffer form is compiled.
template void append_item_end(utility::TextBuffer&, const std::string*, bool, std::chrono::system_clock::time_point,
                              const std::optional<Value>&, symbol_list::QUALITY, symbol_list::LIMIT);

void AMessage::append_quality(Poco::XML::Element& item, const Variable& variable) const {
  append_quality(item, variable.get_quality(), variable.get_limit());
}

// Builds the DOM counterpart of the Quality part of append_item_end: no element when both values
// are defaults, and otherwise only the non-default attributes.
void AMessage::append_quality(Poco::XML::Element& item, symbol_list::QUALITY quality, symbol_list::LIMIT limit) const {
  const auto quality_text = quality_field(quality);
  const auto limit_text = limit_field(limit);
  if (!quality_text && !limit_text) {
    return;
  }
  Poco::AutoPtr<Poco::XML::Element> element = document->createElement(names::QUALITY);
  if (quality_text) {
    element->setAttribute(names::QUALITY_FIELD, std::string(*quality_text));
  }
  if (limit_text) {
    element->setAttribute(names::LIMIT_FIELD, std::string(*limit_text));
  }
  item.appendChild(element);
}
template void append_escaped(std::string&, std::string_view, bool);
template void append_escaped(utility::TextBuffer&, std::string_view, bool);
template void append_attribute(std::string&, const char*, std::string_view);
template void append_attribute(utility::TextBuffer&, const char*, std::string_view);
template void append_envelope_start(std::string&);
template void append_envelope_start(utility::TextBuffer&);
template void append_envelope_end(std::string&);
template void append_envelope_end(utility::TextBuffer&);

namespace {

// Element names are written as created, prefixes included, and attributes in the map's order; an
// element without children closes itself. Text is escaped as content. Every other node type writes
// only its children, so the document node passes through to its root, while comments and similar
// nodes write nothing.
void write_node(std::string& out, const Poco::XML::Node& node) {
  switch (node.nodeType()) {
    case Poco::XML::Node::ELEMENT_NODE: {
      out += '<';
      out += node.nodeName();
      if (const Poco::AutoPtr<Poco::XML::NamedNodeMap> attributes = node.attributes()) {
        for (unsigned long i = 0; i < attributes->length(); ++i) {
          const Poco::XML::Node* attribute = attributes->item(i);
          out += ' ';
          out += attribute->nodeName();
          out += "=\"";
          append_escaped(out, attribute->getNodeValue(), true);
          out += '"';
        }
      }
      if (node.firstChild() == nullptr) {
        out += "/>";
        return;
      }
      out += '>';
      for (const Poco::XML::Node* child = node.firstChild(); child != nullptr; child = child->nextSibling()) {
        write_node(out, *child);
      }
      out += "</";
      out += node.nodeName();
      out += '>';
      return;
    }
    case Poco::XML::Node::TEXT_NODE:
      append_escaped(out, node.getNodeValue(), false);
      return;
    default:
      for (const Poco::XML::Node* child = node.firstChild(); child != nullptr; child = child->nextSibling()) {
        write_node(out, *child);
      }
  }
}

}  // namespace

// The document node takes write_node's default branch, so the output is XML_DECLARATION followed
// by the root element.
std::string serialize(const Poco::XML::Document& document) {
  std::string out = XML_DECLARATION;
  write_node(out, document);
  return out;
}

// Matches by namespace URI and local name, so the client's own prefix does not matter, and returns
// the first matching direct child or null. An unprefixed name uses the URI bound to the empty
// prefix. Example: "xmlda:ItemIDs" after declare_request_namespaces matches ItemIDs in
// XMLDA_NAMESPACE under any prefix.
const Poco::XML::Element* find_child(const Poco::XML::Node* node, const std::string& name,
                                     const Poco::XML::NamespaceSupport& namespaces) {
  if (node == nullptr) {
    return nullptr;
  }
  const std::string::size_type colon = name.find(':');
  const std::string prefix = colon == std::string::npos ? std::string() : name.substr(0, colon);
  const std::string local = colon == std::string::npos ? name : name.substr(colon + 1);
  const std::string uri = namespaces.getURI(prefix);
  for (const Poco::XML::Node* child = node->firstChild(); child != nullptr; child = child->nextSibling()) {
    if (child->nodeType() == Poco::XML::Node::ELEMENT_NODE && child->namespaceURI() == uri &&
        child->localName() == local) {
      return static_cast<const Poco::XML::Element*>(child);
    }
  }
  return nullptr;
}

} // namespace kx::information_model::opc
