/*
 * Parses a restricted subset of XML straight into flat arrays and answers false or null for
 * anything outside it. PlainParser walks the text once with a cursor: the declaration, then the
 * root start tag, then content, which loops over text runs, end tags and nested start tags. It
 * keeps a stack of open elements and a stack of namespace bindings, which each element's close
 * pops back. Nodes and kept attributes are appended in document order, and each element records in
 * end the index one past its subtree, so build_node, inner_text and for_each_child can skip whole
 * subtrees.
 */
#include "plain_xml.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include <Poco/DOM/Attr.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/NamedNodeMap.h>
#include <Poco/DOM/NodeAppender.h>
#include <Poco/DOM/Text.h>

namespace kx::information_model::opc {

namespace {

// Namespace names reserved for the xml and xmlns prefixes; binding a prefix to either is refused.
constexpr std::string_view XML_NAMESPACE = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view XMLNS_NAMESPACE = "http://www.w3.org/2000/xmlns/";

// Thrown for input outside the plain subset; never leaves parse_plain_xml.
struct NotPlain {};

// The classes of a byte, looked up once per byte in the hot loops.
enum : unsigned char { NAME_CHAR = 1, VALUE_STOP = 2, NAME_START = 4, SPACE = 8 };

// Built at compile time: each of the 256 byte values gets the OR of its class bits, so one lookup
// answers any class test. Colon is not a name character, so qname can split a qualified name at
// it.
constexpr std::array<unsigned char, 256> BYTE_CLASSES = [] {
  std::array<unsigned char, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    const bool start = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool name = start || (c >= '0' && c <= '9') || c == '.' || c == '-';
    // Where an attribute value's scan stops: either quote, or a byte plain markup refuses there.
    const bool stop = c < 0x20 || c >= 0x80 || c == '<' || c == '&' || c == '"' || c == '\'';
    const bool space = c == ' ' || c == '\t' || c == '\n';
    classes[static_cast<std::size_t>(c)] = static_cast<unsigned char>(
        (name ? NAME_CHAR : 0) | (stop ? VALUE_STOP : 0) | (start ? NAME_START : 0) | (space ? SPACE : 0));
  }
  return classes;
}();

// Casting through unsigned char keeps bytes at or above 0x80 from indexing below the start of the
// table.
bool has_class(char c, unsigned char byte_class) {
  return (BYTE_CLASSES[static_cast<unsigned char>(c)] & byte_class) != 0;
}

bool is_name_start(char c) { return has_class(c, NAME_START); }

bool is_name_char(char c) { return has_class(c, NAME_CHAR); }

bool is_space(char c) { return has_class(c, SPACE); }

// The lowest set high bit marks the first of the eight bytes (in memory order) that stops a value
// scan; bits above it may be set wrongly (borrows of the subtraction).
std::uint64_t value_stops(std::uint64_t word) {
  constexpr std::uint64_t ONES = 0x0101010101010101u;
  constexpr std::uint64_t HIGHS = 0x8080808080808080u;
  const auto zeros = [](std::uint64_t x) { return (x - ONES) & ~x & HIGHS; };
  // Each term sets a byte's high bit for one stop reason: the byte's own high bit (non-ASCII), a
  // byte below 0x20, or a byte equal to one of the four stop characters, found by XOR-ing it to
  // zero and applying the zero-byte test.
  return (word & HIGHS) | ((word - ONES * 0x20) & ~word & HIGHS) | zeros(word ^ (ONES * '<')) |
         zeros(word ^ (ONES * '&')) | zeros(word ^ (ONES * '"')) | zeros(word ^ (ONES * '\''));
}

// The first byte from p on that stops a value scan, or end.
const char* find_value_stop(const char* p, const char* end) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Little-endian only, so that the lowest set bit belongs to the earliest byte in memory; the
  // byte loop below finishes the last fewer than eight bytes, or all of them on other platforms.
  for (; end - p >= 8; p += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);
    if (const std::uint64_t stops = value_stops(word)) {
      // Bit index to byte index: a quote in the fourth byte sets bit 31, and 31 / 8 gives offset
      // 3.
      return p + __builtin_ctzll(stops) / 8;
    }
  }
#endif
  while (p < end && !has_class(*p, VALUE_STOP)) {
    ++p;
  }
  return p;
}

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
  PlainParser(const char* data, std::size_t size, int max_depth, PlainDocument& document)
      : cur(data), end(data + size), max_depth(max_depth), document(document) {}

  void parse() {
    document.nodes.clear();
    document.attributes.clear();
    // About one element in every few dozen bytes of markup; growing copies them all.
    const std::size_t guess = std::min<std::size_t>(static_cast<std::size_t>(end - cur) / 32, 4096);
    document.nodes.reserve(guess);
    document.attributes.reserve(guess);
    // Called before any space is skipped, so a declaration is accepted only at the very first
    // byte.
    declaration();
    skip_space();
    // The root must be a start tag; a comment, a processing instruction or a doctype before it
    // makes the text not plain.
    if (!at('<') || cur + 1 >= end || !is_name_start(cur[1])) {
      throw NotPlain();
    }
    start_tag();
    content();
    skip_space();
    // Only white space may follow the root's end tag.
    if (cur != end) {
      throw NotPlain();
    }
  }

private:
  // An open element: its node index and how many bindings were in scope before its start tag,
  // restored when it closes.
  struct Open {
    std::size_t node;
    std::size_t bindings;
  };

  bool at(char c) const { return cur < end && *cur == c; }

  void expect(std::string_view text) {
    // The length is checked first so that the comparison never reads past end.
    if (static_cast<std::size_t>(end - cur) < text.size() || std::string_view(cur, text.size()) != text) {
      throw NotPlain();
    }
    cur += text.size();
  }

  // The scans keep their cursor in a local: the member would be stored at every byte.
  bool skip_space() {
    const char* p = cur;
    while (p < end && is_space(*p)) {
      ++p;
    }
    const bool skipped = p != cur;
    cur = p;
    return skipped;
  }

  std::string_view ncname() {
    const char* const start = cur;
    // A name needs at least one character, the first a letter or an underscore.
    if (start == end || !is_name_start(*start)) {
      throw NotPlain();
    }
    const char* p = start + 1;
    while (p < end && is_name_char(*p)) {
      ++p;
    }
    cur = p;
    return std::string_view(start, static_cast<std::size_t>(p - start));
  }

  // A name with at most one prefix; sets prefix and local.
  std::string_view qname(std::string_view& prefix, std::string_view& local) {
    const char* start = cur;
    local = ncname();
    prefix = std::string_view();
    // No second colon is consumed after the local part, so a name like a:b:c leaves the cursor at
    // ':' and the caller then refuses it.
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
    const char quote = *cur;
    const char* const start = cur + 1;
    const char* p = start;
    for (;;) {
      // A value may take several scans: each stop is the closing quote, the other kind of quote,
      // which stays in the value, or a refusal; reaching end without the closing quote is refused.
      p = find_value_stop(p, end);
      if (p == end) {
        throw NotPlain();
      }
      if (*p == quote) {
        break;
      }
      // The other quote belongs to the value; anything else stopping the scan is refused.
      if (*p != '"' && *p != '\'') {
        throw NotPlain();
      }
      ++p;
    }
    cur = p + 1;
    return std::string_view(start, static_cast<std::size_t>(p - start));
  }

  void equals() {
    skip_space();
    expect("=");
    skip_space();
  }

  // Only <?xml version="1.0"?> with an optional UTF-8 encoding, at the very start.
  void declaration() {
    // Without '<?' there is no declaration; with it, only the xml declaration fits, so any other
    // processing instruction at the start is refused.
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
    // An encoding needs white space before it; standalone or any other pseudo-attribute then fails
    // at the expected '?>'.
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
    // Searched innermost first, so a nearer declaration of the same prefix wins; an unbound prefix
    // is refused, and no default binding means the empty namespace.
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

  // At '<' of a start tag: the element's node with its attributes; it stays open with its
  // bindings pushed unless it is empty.
  void start_tag() {
    ++cur;
    std::string_view prefix;
    std::string_view local;
    const std::string_view name = qname(prefix, local);
    // attributes is scratch shared by every start tag and holds only the raw attributes of this
    // one.
    attributes.clear();
    const std::size_t outer_bindings = bindings.size();
    for (;;) {
      const bool space = skip_space();
      if (at('>') || at('/')) {
        break;
      }
      // Attributes must be separated from the name and from each other by white space.
      if (!space) {
        throw NotPlain();
      }
      // Written in place: copying a just written record stalls on the copy's wide loads.
      Attribute& attribute = attributes.emplace_back();
      attribute.qname = qname(attribute.prefix, attribute.local);
      equals();
      attribute.value = quoted();
      // Duplicates are checked by written name against all earlier attributes of this tag,
      // quadratic in their count.
      for (std::size_t other = 0; other + 1 < attributes.size(); ++other) {
        if (attributes[other].qname == attribute.qname) {
          throw NotPlain();
        }
      }
      // Bindings are pushed while scanning, before the element's own name is resolved below, so a
      // tag may declare the prefix it uses, as in <a:x xmlns:a="u">.
      if (attribute.prefix == "xmlns" || (attribute.prefix.empty() && attribute.local == "xmlns")) {
        const std::string_view declared = attribute.prefix.empty() ? std::string_view() : attribute.local;
        // An empty value would undeclare a namespace, which is left to the full parser, as are
        // rebinding the reserved prefixes or binding their namespaces.
        if (attribute.value.empty() || declared == "xml" || declared == "xmlns" ||
            attribute.value == XML_NAMESPACE || attribute.value == XMLNS_NAMESPACE) {
          throw NotPlain();
        }
        bindings.push_back({declared, attribute.value});
      }
    }
    const bool empty = at('/');
    if (empty) {
      ++cur;
    }
    expect(">");
    // The depth check counts open ancestors: with max_depth 2 the root and its children pass but a
    // grandchild element is refused; max_depth 0 refuses every document.
    if (prefix == "xml" || prefix == "xmlns" || static_cast<int>(open.size()) + 1 > max_depth) {
      throw NotPlain();
    }
    PlainNode& node = document.nodes.emplace_back();
    node.markup = name;
    node.element = true;
    // Offset of the local part in the written name: 2 for "a:b", 0 without a prefix.
    node.local_at = static_cast<std::uint32_t>(local.data() - name.data());
    node.uri = uri_of(prefix);
    node.attributes_begin = static_cast<std::uint32_t>(document.attributes.size());
    // Declarations are not kept as attributes.
    for (std::size_t i = 0; i < attributes.size(); ++i) {
      const Attribute& attribute = attributes[i];
      if (attribute.prefix == "xmlns" || attribute.qname == "xmlns") {
        continue;
      }
      // xml-prefixed attributes such as xml:lang are left to the full parser.
      if (attribute.prefix == "xml") {
        throw NotPlain();
      }
      const std::string_view uri = attribute.prefix.empty() ? std::string_view() : uri_of(attribute.prefix);
      // Two prefixed attributes sharing a local name are refused when their prefixes resolve to
      // one namespace, e.g. a:x and b:x with a and b bound to the same URI; an unprefixed
      // attribute skips this, its uri being empty.
      for (std::size_t j = 0; j < i && !uri.empty(); ++j) {
        const Attribute& other = attributes[j];
        if (!other.prefix.empty() && other.prefix != "xmlns" && other.local == attribute.local &&
            uri_of(other.prefix) == uri) {
          throw NotPlain();
        }
      }
      PlainAttribute& kept = document.attributes.emplace_back();
      kept.qname = attribute.qname;
      kept.local = attribute.local;
      kept.uri = uri;
      kept.value = attribute.value;
    }
    node.attributes_end = static_cast<std::uint32_t>(document.attributes.size());
    if (empty) {
      bindings.resize(outer_bindings);
      // An empty element has no children, so its subtree ends right after its own node.
      node.end = static_cast<std::uint32_t>(document.nodes.size());
      return;
    }
    // The element is the last node, as nothing has been appended to nodes since it was created.
    open.push_back({document.nodes.size() - 1, outer_bindings});
  }

  void content() {
    while (!open.empty()) {
      const char* start = cur;
      // A text run goes up to the next '<'; white space between tags is kept as text nodes too.
      while (cur < end && *cur != '<') {
        const auto c = static_cast<unsigned char>(*cur);
        // Refuses control bytes other than tab and newline (so carriage returns), non-ASCII bytes,
        // references, and a ']]>' within the run.
        if ((c < 0x20 && c != '\t' && c != '\n') || c >= 0x80 || c == '&' ||
            (c == '>' && cur - start >= 2 && cur[-1] == ']' && cur[-2] == ']')) {
          throw NotPlain();
        }
        ++cur;
      }
      // Reaching end while elements are still open is refused.
      if (cur == end) {
        throw NotPlain();
      }
      if (cur != start) {
        PlainNode& text = document.nodes.emplace_back();
        text.markup = std::string_view(start, static_cast<std::size_t>(cur - start));
        text.attributes_begin = text.attributes_end = static_cast<std::uint32_t>(document.attributes.size());
        text.end = static_cast<std::uint32_t>(document.nodes.size());
      }
      if (cur + 1 < end && cur[1] == '/') {
        cur += 2;
        std::string_view prefix;
        std::string_view local;
        PlainNode& element = document.nodes[open.back().node];
        // Compared with the start tag's name as written, so the end tag must use the same prefix,
        // not only the same namespace.
        if (qname(prefix, local) != element.markup) {
          throw NotPlain();
        }
        skip_space();
        expect(">");
        element.end = static_cast<std::uint32_t>(document.nodes.size());
        // Drops the closed element's declarations, restoring its parent's scope.
        bindings.resize(open.back().bindings);
        open.pop_back();
        continue;
      }
      // Anything but a start tag after '<', such as a comment, a CDATA section or a processing
      // instruction, is refused.
      if (cur + 1 >= end || !is_name_start(cur[1])) {
        throw NotPlain();
      }
      start_tag();
    }
  }

  const char* cur;
  const char* end;
  const int max_depth;
  PlainDocument& document;
  std::vector<Open> open;
  std::vector<Binding> bindings;
  std::vector<Attribute> attributes;
};

// The node at index with its subtree.
Poco::AutoPtr<Poco::XML::Node> build_node(Poco::XML::Document& document, const PlainDocument& plain, std::size_t index) {
  // Recursion depth follows element depth, which parse_plain bounds by max_depth.
  const PlainNode& node = plain.nodes[index];
  if (!node.is_element()) {
    return document.createTextNode(std::string(node.text()));
  }
  Poco::AutoPtr<Poco::XML::Element> element = document.createElementNS(std::string(node.uri), std::string(node.qname()));
  for (std::size_t i = node.attributes_begin; i < node.attributes_end; ++i) {
    const PlainAttribute& attribute = plain.attributes[i];
    Poco::AutoPtr<Poco::XML::Attr> created =
        document.createAttributeNS(std::string(attribute.uri), std::string(attribute.qname));
    created->setValue(std::string(attribute.value));
    element->setAttributeNodeNS(created);
  }
  Poco::XML::NodeAppender children(element);
  // Steps from each child to the next through its end, skipping its subtree: for a root at 0 whose
  // child element 1 holds text 2, child goes 1 then 3 and stops at the root's end of 3.
  for (std::size_t child = index + 1; child < node.end; child = plain.nodes[child].end) {
    children.appendChild(build_node(document, plain, child));
  }
  return element;
}

void outline_into(std::string& out, const Poco::XML::Node& node, int depth) {
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
  // Each line has two spaces of indentation per level, the node type number, {namespace}local
  // name, the written name and the value in brackets; attributes follow one space deeper than
  // their element.
  out += std::to_string(node.nodeType());
  out += " {" + node.namespaceURI() + "}" + node.localName() + " " + node.nodeName() + " [" + node.getNodeValue() + "]\n";
  if (const Poco::XML::NamedNodeMap* attributes = node.attributes()) {
    for (unsigned long i = 0; i < attributes->length(); ++i) {
      const Poco::XML::Node* attribute = attributes->item(i);
      out.append(static_cast<std::size_t>(depth) * 2 + 1, ' ');
      out += "@{" + attribute->namespaceURI() + "}" + attribute->localName() + " " + attribute->nodeName() + " [" +
             attribute->getNodeValue() + "]\n";
    }
    // The map from attributes() is reference counted and released once it has been read.
    attributes->release();
  }
  for (const Poco::XML::Node* child = node.firstChild(); child != nullptr; child = child->nextSibling()) {
    outline_into(out, *child, depth + 1);
  }
}

} // namespace

std::string PlainElement::inner_text() const {
  std::string text;
  // Element nodes yield empty text, so only the text nodes of the subtree contribute, in document
  // order.
  for (std::size_t i = index + 1; i < node().end; ++i) {
    text += document->nodes[i].text();
  }
  return text;
}

const PlainAttribute* PlainElement::attribute(std::string_view qname) const {
  for (std::size_t i = node().attributes_begin; i < node().attributes_end; ++i) {
    // Returns the first attribute with that written name; namespace declarations were never
    // stored, so an xmlns name never matches.
    if (utility::same_text(document->attributes[i].qname, qname)) {
      return &document->attributes[i];
    }
  }
  return nullptr;
}

const PlainAttribute* PlainElement::attribute(std::string_view uri, std::string_view local) const {
  for (std::size_t i = node().attributes_begin; i < node().attributes_end; ++i) {
    const PlainAttribute& attribute = document->attributes[i];
    // Unprefixed attributes carry an empty uri and are found by passing an empty uri.
    if (utility::same_text(attribute.uri, uri) && utility::same_text(attribute.local, local)) {
      return &attribute;
    }
  }
  return nullptr;
}

bool parse_plain(const char* data, std::size_t size, int max_depth, PlainDocument& document) {
  // Node and attribute indices are stored in 32 bits, so texts whose counts could overflow them
  // are refused up front.
  if (size >= std::numeric_limits<std::uint32_t>::max()) {
    return false;
  }
  try {
    PlainParser(data, size, max_depth, document).parse();
    return true;
  } catch (const NotPlain&) {
    return false;
  }
}

Poco::AutoPtr<Poco::XML::Document> to_document(const PlainDocument& plain) {
  Poco::AutoPtr<Poco::XML::Document> document = new Poco::XML::Document;
  // No mutation events are dispatched while the nodes are appended.
  document->suspendEvents();
  // Expects a document filled by a successful parse_plain, whose node 0 is the root element.
  document->appendChild(build_node(*document, plain, 0));
  return document;
}

Poco::AutoPtr<Poco::XML::Document> parse_plain_xml(const char* data, std::size_t size, int max_depth) {
  PlainDocument plain;
  if (!parse_plain(data, size, max_depth, plain)) {
    return nullptr;
  }
  return to_document(plain);
}

std::string outline(const Poco::XML::Node& node) {
  std::string out;
  outline_into(out, node, 0);
  return out;
}

} // namespace kx::information_model::opc
