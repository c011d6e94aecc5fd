/*
 * Checks the framing of direct USB replies and turns a gzip-compressed XML object pool into the
 * index, offset, length and array size of a named variable. Reply payloads are taken apart from
 * their end: pop_value removes little-endian fields from the back, reply_data strips the CR/LF and
 * ACK trailer, and check_frame compares the remaining header with the parameters lookup produced.
 * The pool is first inflated by inflate_object_pool, then parsed by ObjectPool, which refuses
 * oversized or too deeply nested XML before building its DOM. lookup resolves a DirectUSBPath
 * through the path expression from getXPathExpression.
 */
#include "kx/device/centrifuge/direct_usb_protocol.hpp"

#include <Poco/AutoPtr.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/Node.h>
#include <Poco/Exception.h>
#include <Poco/SAX/DefaultHandler.h>
#include <Poco/SAX/InputSource.h>
#include <Poco/SAX/SAXParser.h>

#include <zlib.h>

#include <algorithm>
#include <sstream>

namespace kx::device::centrifuge {

// Reads the last width bytes as a little-endian number and cuts them off, so repeated calls walk a
// payload backwards; e.g. a payload ending in 0x34 0x12 with width 2 yields 0x1234 and is two
// bytes shorter afterwards. A payload shorter than width throws and stays unchanged.
std::uint64_t DirectUSBPayload::pop_value(std::size_t width) {
  if (size() < width) throw ProtocolErrorException("USB error: Wrong received frame format");
  std::uint64_t value = 0;
  const std::size_t start = size() - width;
  for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{(*this)[start + i]} << (8 * i);
  resize(start);
  return value;
}

// Each non-empty lower level adds one record step; e.g. record "a", subrecord "b" and variable "v"
// give /cefu/record[@name='a']/record[@name='b']/variable[@name='v'].
std::string DirectUSBPath::getXPathExpression() const {
  std::string xpath = "/cefu/record[@name='" + record_name;
  if (!subrecord_name.empty()) xpath += "']/record[@name='" + subrecord_name;
  if (!subsubrecord_name.empty()) xpath += "']/record[@name='" + subsubrecord_name;
  return xpath + "']/variable[@name='" + variable_name + "']";
}

namespace direct_usb {

// A reply must start with the 0x02 byte and echo the command byte of its request; fewer than two
// bytes counts as a format error.
void check_reply_start(const std::uint8_t* bytes, std::size_t size, std::uint8_t command) {
  if (size < 2 || bytes[0] != 0x02) throw ProtocolErrorException("Wrong frame format");
  if (bytes[1] != command) throw ProtocolErrorException("Command does not match");
}

// Since pop_value works from the end, LF is popped before CR, so the tail must end in CR, LF;
// every command but 0xA0 also needs the 0x06 ACK right before them. What remains is the payload
// before that trailer.
DirectUSBPayload reply_data(std::uint8_t command, DirectUSBPayload tail) {
  const auto lf = tail.pop_value(1);
  const auto cr = tail.pop_value(1);
  if (lf != 0x0A || cr != 0x0D) throw ProtocolErrorException("No CR/LF returned");
  if (command != 0xA0 && tail.pop_value(1) != 0x06) throw ProtocolErrorException("No ACK");
  return tail;
}

// Tails shorter than two bytes never end a frame.
bool ends_frame(const DirectUSBPayload& tail) {
  return tail.size() >= 2 && tail[tail.size() - 2] == 0x0D && tail[tail.size() - 1] == 0x0A;
}

// Compares index, offset and size of the reply with those of the request, skipping the reserved
// field; tail bytes 0–1 line up with request bytes 4–5, and so on.
bool names_variable_of(const DirectUSBPayload& tail, const DirectUSBPayload& request) {
  // Request: 0x02, command, length (2), index (2), reserved (2), offset (2), size (2), value.
  // Reply tail: index (2), reserved (2), offset (2), size (2), value, ACK, CR, LF.
  constexpr std::size_t header = 8;
  // When either side is too short to hold these fields, nothing can be compared and the reply is
  // taken as naming the variable.
  if (request.size() < 4 + header || tail.size() < header + 3) return true;
  const auto same = [&](std::size_t at) {
    return tail[at] == request[4 + at] && tail[at + 1] == request[4 + at + 1];
  };
  return same(0) && same(4) && same(6);
}

// Pops the header fields in reverse order, size first and index last, each as two little-endian
// bytes; the reserved field is read but not checked, and rest must hold exactly these eight bytes.
void check_frame(DirectUSBPayload rest, const DirectUSBVariableParameters& parameters, std::uint16_t size) {
  if (rest.pop_value(2) != size) throw ProtocolErrorException("Wrong size returned");
  if (rest.pop_value(2) != parameters.offset) throw ProtocolErrorException("Wrong offset returned");
  rest.pop_value(2);
  if (rest.pop_value(2) != parameters.index) throw ProtocolErrorException("Wrong index returned");
  if (!rest.empty()) throw ProtocolErrorException("Additional data left in frame");
}

std::string inflate_object_pool(const std::vector<std::uint8_t>& compressed) {
  z_stream stream{};
  // A window size of 15 plus 16 makes zlib accept only gzip-wrapped input.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) throw ProtocolErrorException("Object pool cannot be inflated");
  stream.next_in = const_cast<Bytef*>(compressed.data());
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string text;
  char chunk[16384];
  int status = Z_OK;
  do {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    status = inflate(&stream, Z_NO_FLUSH);
    // A zlib error leaves the loop with a status that the check after it refuses.
    if (status != Z_OK && status != Z_STREAM_END) break;
    text.append(chunk, sizeof chunk - stream.avail_out);
    // The limit is checked after each 16 KiB chunk, so inflated text grows at most one chunk past
    // kMaxObjectPool; zlib state is released before throwing.
    if (text.size() > kMaxObjectPool) {
      inflateEnd(&stream);
      throw ProtocolErrorException("Object pool too large");
    }
  } while (status != Z_STREAM_END);
  inflateEnd(&stream);
  // A stream that ends early or holds no gzip data is refused, not taken as a short pool.
  if (status != Z_STREAM_END) throw ProtocolErrorException("Object pool is no valid gzip data");
  return text;
}

// Owns the parsed DOM tree for as long as its ObjectPool lives.
struct ObjectPool::Document {
  Poco::AutoPtr<Poco::XML::Document> dom;
};

namespace {

// The deepest element nesting of a document, as the XML parser sees it (entities expanded).
class NestingDepth : public Poco::XML::DefaultHandler {
 public:
  // Each opening tag deepens the current level and raises the maximum when passed; e.g.
  // <a><b/></a> gives 2.
  void startElement(const Poco::XML::XMLString&, const Poco::XML::XMLString&, const Poco::XML::XMLString&,
                    const Poco::XML::Attributes&) override {
    deepest = std::max(deepest, ++depth);
  }
  void endElement(const Poco::XML::XMLString&, const Poco::XML::XMLString&, const Poco::XML::XMLString&) override {
    --depth;
  }
  // Greatest depth seen, read once parsing has finished.
  std::size_t deepest = 0;

 private:
  std::size_t depth = 0;
};

}  // namespace

// Parses the text twice: a SAX pass only measures nesting, and only when it stays within
// kMaxObjectPoolDepth is the DOM built. Any Poco parse error becomes a ProtocolErrorException
// carrying the parser's text.
ObjectPool::ObjectPool(const std::string& xml) : document(std::make_unique<Document>()) {
  // The size limit is checked before either parser sees the text.
  if (xml.size() > kMaxObjectPool) throw ProtocolErrorException("Object pool too large");
  try {
    // Measured without building a tree: the document's nodes are freed recursively.
    {
      std::istringstream stream(xml);
      Poco::XML::InputSource source(stream);
      NestingDepth nesting;
      Poco::XML::SAXParser parser;
      parser.setContentHandler(&nesting);
      parser.parse(&source);
      if (nesting.deepest > kMaxObjectPoolDepth) throw ProtocolErrorException("Object pool nested too deeply");
    }
    // A fresh stream is needed because the measuring pass consumed its own.
    std::istringstream stream(xml);
    Poco::XML::InputSource source(stream);
    Poco::XML::DOMParser parser;
    document->dom = parser.parse(&source);
  } catch (const Poco::Exception& e) {
    throw ProtocolErrorException("Object pool is no valid XML: " + e.displayText());
  }
}

ObjectPool::~ObjectPool() = default;

namespace {

// An attribute's decimal number of 0 to 65535; anything else is a fault of the pool.
std::uint16_t number(const std::string& text) {
  // One to five digits only, so signs, spaces and hex are refused before stoul; e.g. "70000"
  // passes this test but fails the range check below. The message quotes at most 16 characters.
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw ProtocolErrorException("XML node attribute is no number: " + text.substr(0, 16));
  const unsigned long value = std::stoul(text);
  if (value > 0xFFFF) throw ProtocolErrorException("XML node attribute is no number: " + text);
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// Walks from the variable element up through its parents to the nearest element with an index
// attribute, the element itself included. offset comes from id, length only for typ "string" where
// it is required, and array_size only when an array attribute exists; other fields keep their
// defaults.
DirectUSBVariableParameters ObjectPool::lookup(const DirectUSBPath& path) const {
  // A path naming no element, or a node that is not an element, ends up null here.
  auto* node = dynamic_cast<Poco::XML::Element*>(document->dom->getNodeByPath(path.getXPathExpression()));
  if (node == nullptr) throw ProtocolErrorException("XML node not found");
  if (!node->hasAttribute("id")) throw ProtocolErrorException("XML node has no attribute id");
  if (!node->hasAttribute("typ")) throw ProtocolErrorException("XML node has no attribute typ");
  const Poco::XML::Element* with_index = node;
  while (with_index != nullptr && !with_index->hasAttribute("index"))
    with_index = dynamic_cast<const Poco::XML::Element*>(with_index->parentNode());
  if (with_index == nullptr) throw ProtocolErrorException("XML root record node not found");
  DirectUSBVariableParameters parameters;
  parameters.index = number(with_index->getAttribute("index"));
  parameters.offset = number(node->getAttribute("id"));
  if (node->getAttribute("typ") == "string") {
    if (!node->hasAttribute("length"))
      throw ProtocolErrorException("XML node with type string has no attribute length");
    parameters.length = number(node->getAttribute("length"));
  }
  if (node->hasAttribute("array")) parameters.array_size = number(node->getAttribute("array"));
  return parameters;
}

}  // namespace direct_usb
}  // namespace kx::device::centrifuge
