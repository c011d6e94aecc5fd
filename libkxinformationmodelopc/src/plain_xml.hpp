#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <Poco/AutoPtr.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Node.h>

#include "kx/information_model/utility/same_text.hpp"

namespace kx::information_model::opc {

/// An attribute of plain markup, namespace declarations left out; views into the parsed text.
struct PlainAttribute {
  std::string_view qname;
  std::string_view local;
  std::string_view uri; // empty for an unprefixed attribute
  std::string_view value;
};

/// An element or a text of plain markup; views into the parsed text.
/// Kept small: the node list of a request is walked again and again.
struct PlainNode {
  std::string_view markup; // the element's name as written, or the text
  std::string_view uri;
  std::uint32_t attributes_begin = 0;
  std::uint32_t attributes_end = 0;
  std::uint32_t end = 0;      // one past the last node of its subtree
  std::uint32_t local_at = 0; // where the local name starts in the element's name
  bool element = false;

  bool is_element() const { return element; }
  std::string_view qname() const { return element ? markup : std::string_view(); }
  std::string_view local() const { return element ? markup.substr(local_at) : std::string_view(); }
  std::string_view text() const { return element ? std::string_view() : markup; }
};

/// The nodes of plain markup in document order, the root element first, and their attributes.
struct PlainDocument {
  std::vector<PlainNode> nodes;
  std::vector<PlainAttribute> attributes;
};

/// An element of a plain document (which must outlive it).
class PlainElement {
public:
  PlainElement(const PlainDocument& document, std::size_t index) : document(&document), index(index) {}

  std::string_view uri() const { return node().uri; }
  std::string_view local() const { return node().local(); }
  /// Equal texts of the same place in the parsed text are compared without reading them.
  bool is(std::string_view uri, std::string_view local) const {
    const std::string_view own = node().uri;
    return ((own.data() == uri.data() && own.size() == uri.size()) || utility::same_text(own, uri)) &&
           utility::same_text(node().local(), local);
  }
  /// The number of nodes below it: a bound on its child elements.
  std::size_t descendants() const { return node().end - index - 1; }

  /// Calls f with every child element, in order.
  template <typename F>
  void for_each_child(F f) const {
    for (std::size_t child = index + 1; child < node().end; child = document->nodes[child].end) {
      if (document->nodes[child].is_element()) {
        f(PlainElement(*document, child));
      }
    }
  }

  /// The texts of every node below it, in order (a document element's innerText()).
  std::string inner_text() const;

  /// The attribute of that name as written; null when absent.
  const PlainAttribute* attribute(std::string_view qname) const;
  /// The attribute of that namespace and local name; null when absent.
  const PlainAttribute* attribute(std::string_view uri, std::string_view local) const;

private:
  const PlainNode& node() const { return document->nodes[index]; }

  const PlainDocument* document;
  std::size_t index;
};

/// Reads plain markup into the document: elements, attributes, namespace declarations, text
/// without references, an optional UTF-8 version 1.0 declaration, ASCII only, no carriage returns,
/// at most max_depth deep, shorter than 4 GiB. False for anything else, well-formed or not, which is left to the full
/// parser. The document views the text, which must outlive it.
bool parse_plain(const char* data, std::size_t size, int max_depth, PlainDocument& document);

/// The namespace-aware document of a plain one: what the full parser builds of the same text.
Poco::AutoPtr<Poco::XML::Document> to_document(const PlainDocument& plain);

/// parse_plain, then to_document; null for anything parse_plain refuses.
Poco::AutoPtr<Poco::XML::Document> parse_plain_xml(const char* data, std::size_t size, int max_depth);

/// Every node of the tree with its names, namespace, value and attributes, in document order:
/// two parses agree when their outlines are equal.
std::string outline(const Poco::XML::Node& node);

} // namespace kx::information_model::opc
