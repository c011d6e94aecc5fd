#include "plain_xml.hpp"

#include <deque>
#include <string_view>
#include <vector>

#include <Poco/DOM/Attr.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/NamedNodeMap.h>
#include <Poco/DOM/NodeAppender.h>
#include <Poco/DOM/Text.h>

namespace kx::information_model::opc {

namespace {

constexpr std::string_view XML_NAMESPACE = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view XMLNS_NAMESPACE = "http://www.w3.org/2000/xmlns/";

// Thrown for input outside the plain subset; never leaves parse_plain_xml.
struct NotPlain {};

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n'; }

struct Attribute {
  std::string_view qname;
  std::string_view prefix; // empty for none
  std::string_view local;
  std::string_view value;
};

struct Binding {
  std::string_view prefix; // empty for the default namespace
  std::string_view uri;
};

class PlainParser {
public:
  PlainParser(const char* data, std::size_t size, int max_depth)
      : cur(data), end(data + size), max_depth(max_depth), document(new Poco::XML::Document) {}

  Poco::AutoPtr<Poco::XML::Document> parse() {
    document->suspendEvents();
    declaration();
    skip_space();
    if (!at('<') || cur + 1 >= end || !is_name_start(cur[1])) {
      throw NotPlain();
    }
    Poco::XML::Element* root = start_tag();
    if (root != nullptr) {
      document->appendChild(root);
      root->release();
      content();
    }
    skip_space();
    if (cur != end) {
      throw NotPlain();
    }
    return document;
  }

private:
  struct Open {
    std::string_view qname;
    std::size_t bindings;
    Poco::XML::NodeAppender appender;
    Open(Poco::XML::Element* element, std::string_view qname, std::size_t bindings)
        : qname(qname), bindings(bindings), appender(element) {}
  };

  bool at(char c) const { return cur < end && *cur == c; }

  void expect(std::string_view text) {
    if (static_cast<std::size_t>(end - cur) < text.size() || std::string_view(cur, text.size()) != text) {
      throw NotPlain();
    }
    cur += text.size();
  }

  bool skip_space() {
    const char* start = cur;
    while (cur < end && is_space(*cur)) {
      ++cur;
    }
    return cur != start;
  }

  std::string_view ncname() {
    const char* start = cur;
    if (cur == end || !is_name_start(*cur)) {
      throw NotPlain();
    }
    while (cur < end && is_name_char(*cur)) {
      ++cur;
    }
    return std::string_view(start, static_cast<std::size_t>(cur - start));
  }

  // A name with at most one prefix; sets prefix and local.
  std::string_view qname(std::string_view& prefix, std::string_view& local) {
    const char* start = cur;
    local = ncname();
    prefix = std::string_view();
    if (at(':')) {
      ++cur;
      prefix = local;
      local = ncname();
    }
    return std::string_view(start, static_cast<std::size_t>(cur - start));
  }

  std::string_view quoted() {
    if (cur == end || (*cur != '"' && *cur != '\'')) {
      throw NotPlain();
    }
    const char quote = *cur++;
    const char* start = cur;
    while (cur < end && *cur != quote) {
      const auto c = static_cast<unsigned char>(*cur);
      if (c < 0x20 || c >= 0x80 || c == '<' || c == '&') {
        throw NotPlain();
      }
      ++cur;
    }
    if (cur == end) {
      throw NotPlain();
    }
    return std::string_view(start, static_cast<std::size_t>(cur++ - start));
  }

  void equals() {
    skip_space();
    expect("=");
    skip_space();
  }

  // Only <?xml version="1.0"?> with an optional UTF-8 encoding, at the very start.
  void declaration() {
    if (static_cast<std::size_t>(end - cur) < 2 || cur[0] != '<' || cur[1] != '?') {
      return;
    }
    expect("<?xml");
    if (!skip_space()) {
      throw NotPlain();
    }
    expect("version");
    equals();
    if (quoted() != "1.0") {
      throw NotPlain();
    }
    const bool space = skip_space();
    if (space && at('e')) {
      expect("encoding");
      equals();
      const std::string_view encoding = quoted();
      if (encoding != "utf-8" && encoding != "UTF-8") {
        throw NotPlain();
      }
      skip_space();
    }
    expect("?>");
  }

  std::string_view uri_of(std::string_view prefix) const {
    for (auto binding = bindings.rbegin(); binding != bindings.rend(); ++binding) {
      if (binding->prefix == prefix) {
        return binding->uri;
      }
    }
    if (!prefix.empty()) {
      throw NotPlain();
    }
    return std::string_view();
  }

  // At '<' of a start tag: the new element (owned by the caller), with its bindings pushed.
  // Null for an empty element, which is then appended to the open one.
  Poco::XML::Element* start_tag() {
    ++cur;
    std::string_view prefix;
    std::string_view local;
    const std::string_view name = qname(prefix, local);
    attributes.clear();
    const std::size_t outer_bindings = bindings.size();
    for (;;) {
      const bool space = skip_space();
      if (at('>') || at('/')) {
        break;
      }
      if (!space) {
        throw NotPlain();
      }
      Attribute attribute;
      attribute.qname = qname(attribute.prefix, attribute.local);
      equals();
      attribute.value = quoted();
      for (const Attribute& other : attributes) {
        if (other.qname == attribute.qname) {
          throw NotPlain();
        }
      }
      if (attribute.prefix == "xmlns" || (attribute.prefix.empty() && attribute.local == "xmlns")) {
        const std::string_view declared = attribute.prefix.empty() ? std::string_view() : attribute.local;
        if (attribute.value.empty() || declared == "xml" || declared == "xmlns" ||
            attribute.value == XML_NAMESPACE || attribute.value == XMLNS_NAMESPACE) {
          throw NotPlain();
        }
        bindings.push_back({declared, attribute.value});
      }
      attributes.push_back(attribute);
    }
    const bool empty = at('/');
    if (empty) {
      ++cur;
    }
    expect(">");
    if (prefix == "xml" || prefix == "xmlns" || static_cast<int>(open.size()) + 1 > max_depth) {
      throw NotPlain();
    }
    Poco::AutoPtr<Poco::XML::Element> element =
        document->createElementNS(std::string(uri_of(prefix)), std::string(name));
    // Declarations are not kept as attributes.
    for (std::size_t i = 0; i < attributes.size(); ++i) {
      const Attribute& attribute = attributes[i];
      if (attribute.prefix == "xmlns" || attribute.qname == "xmlns") {
        continue;
      }
      if (attribute.prefix == "xml") {
        throw NotPlain();
      }
      const std::string_view uri = attribute.prefix.empty() ? std::string_view() : uri_of(attribute.prefix);
      for (std::size_t j = 0; j < i && !uri.empty(); ++j) {
        const Attribute& other = attributes[j];
        if (!other.prefix.empty() && other.prefix != "xmlns" && other.local == attribute.local &&
            uri_of(other.prefix) == uri) {
          throw NotPlain();
        }
      }
      Poco::AutoPtr<Poco::XML::Attr> node = document->createAttributeNS(std::string(uri), std::string(attribute.qname));
      node->setValue(std::string(attribute.value));
      element->setAttributeNodeNS(node);
    }
    if (empty) {
      bindings.resize(outer_bindings);
      if (open.empty()) {
        return element.duplicate();
      }
      open.back().appender.appendChild(element);
      return nullptr;
    }
    open.emplace_back(element.get(), name, outer_bindings);
    return element.duplicate();
  }

  void content() {
    while (!open.empty()) {
      const char* start = cur;
      while (cur < end && *cur != '<') {
        const auto c = static_cast<unsigned char>(*cur);
        if ((c < 0x20 && c != '\t' && c != '\n') || c >= 0x80 || c == '&' ||
            (c == '>' && cur - start >= 2 && cur[-1] == ']' && cur[-2] == ']')) {
          throw NotPlain();
        }
        ++cur;
      }
      if (cur == end) {
        throw NotPlain();
      }
      if (cur != start) {
        Poco::AutoPtr<Poco::XML::Text> text =
            document->createTextNode(std::string(start, static_cast<std::size_t>(cur - start)));
        open.back().appender.appendChild(text);
      }
      if (cur + 1 < end && cur[1] == '/') {
        cur += 2;
        std::string_view prefix;
        std::string_view local;
        if (qname(prefix, local) != open.back().qname) {
          throw NotPlain();
        }
        skip_space();
        expect(">");
        bindings.resize(open.back().bindings);
        open.pop_back();
        continue;
      }
      if (cur + 1 >= end || !is_name_start(cur[1])) {
        throw NotPlain();
      }
      const std::size_t depth = open.size();
      if (Poco::XML::Element* child = start_tag()) {
        // A non-empty child is open now, one below its parent's appender.
        open[depth - 1].appender.appendChild(child);
        child->release();
      }
    }
  }

  const char* cur;
  const char* end;
  const int max_depth;
  Poco::AutoPtr<Poco::XML::Document> document;
  std::deque<Open> open; // a deque: the appenders cannot move
  std::vector<Binding> bindings;
  std::vector<Attribute> attributes;
};

void outline_into(std::string& out, const Poco::XML::Node& node, int depth) {
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
  out += std::to_string(node.nodeType());
  out += " {" + node.namespaceURI() + "}" + node.localName() + " " + node.nodeName() + " [" + node.getNodeValue() + "]\n";
  if (const Poco::XML::NamedNodeMap* attributes = node.attributes()) {
    for (unsigned long i = 0; i < attributes->length(); ++i) {
      const Poco::XML::Node* attribute = attributes->item(i);
      out.append(static_cast<std::size_t>(depth) * 2 + 1, ' ');
      out += "@{" + attribute->namespaceURI() + "}" + attribute->localName() + " " + attribute->nodeName() + " [" +
             attribute->getNodeValue() + "]\n";
    }
    attributes->release();
  }
  for (const Poco::XML::Node* child = node.firstChild(); child != nullptr; child = child->nextSibling()) {
    outline_into(out, *child, depth + 1);
  }
}

} // namespace

Poco::AutoPtr<Poco::XML::Document> parse_plain_xml(const char* data, std::size_t size, int max_depth) {
  try {
    return PlainParser(data, size, max_depth).parse();
  } catch (const NotPlain&) {
    return nullptr;
  }
}

std::string outline(const Poco::XML::Node& node) {
  std::string out;
  outline_into(out, node, 0);
  return out;
}

} // namespace kx::information_model::opc
