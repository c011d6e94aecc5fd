// The XML-RPC call's reading of an HTTP reply in slices: the input's first byte chooses the
// slices, its second the size bound, the rest is what the peer sends. Read in slices, the reply
// gives what it gives read at once; the reader never holds more than its bound; a reply it takes
// has the status 200 and the body right after the header, exactly as long as its Content-Length
// says (read here on its own); the body then goes through the bounded parse. Besides, one
// well-formed reply built from the input (a value of the input's choosing) must be taken whole,
// in the same slices, and parse to that value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "kx/device/xmlrpc/timed_call.hpp"

namespace xmlrpc_reply_reader_fuzz {

namespace xmlrpc = kx::device::xmlrpc;
using State = xmlrpc::ReplyReader::State;

namespace {

/// Slice lengths of 0 to 63 bytes (a read finding nothing gives an empty slice).
class Slices {
 public:
  explicit Slices(std::uint8_t seed) : state(0x9e3779b9u ^ seed) {}
  std::size_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state % 64;
  }

 private:
  std::uint32_t state;
};

/// Where the body begins: after the first blank line (CR LF CR LF or LF LF), as HTTP has it.
std::size_t body_start(std::string_view stream) {
  const std::size_t crlf = stream.find("\r\n\r\n");
  const std::size_t lf = stream.find("\n\n");
  if (lf < crlf) return lf + 2;
  return crlf == std::string_view::npos ? crlf : crlf + 4;
}

/// The value of the first header field named Content-Length (in any case), blanks around it
/// dropped; none when there is no such field or its value is no decimal of at most 19 digits.
std::optional<std::size_t> announced_length(std::string_view header) {
  for (std::size_t line = 0; line < header.size();) {
    std::size_t end = header.find('\n', line);
    if (end == std::string_view::npos) end = header.size();
    std::string_view field = header.substr(line, end - line);
    line = end + 1;
    constexpr std::string_view NAME = "content-length:";
    if (field.size() < NAME.size()) continue;
    bool named = true;
    for (std::size_t i = 0; i < NAME.size(); ++i) {
      const char c = field[i];
      named = named && (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == NAME[i];
    }
    if (!named) continue;
    field.remove_prefix(NAME.size());
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!field.empty() && blank(field.front())) field.remove_prefix(1);
    while (!field.empty() && blank(field.back())) field.remove_suffix(1);
    if (field.empty() || field.size() > 19) return std::nullopt;
    std::size_t value = 0;
    for (const char digit : field) {
      if (digit < '0' || digit > '9') return std::nullopt;
      value = value * 10 + static_cast<std::size_t>(digit - '0');
    }
    return value;
  }
  return std::nullopt;
}

/// Feeds the stream to the reader in the slices; ended: the peer closes after the last one.
State read_in_slices(xmlrpc::ReplyReader& reader, std::string_view stream, std::uint8_t seed, bool ended) {
  Slices slices(seed);
  std::size_t at = 0;
  State state = reader.state();
  do {
    const std::size_t length = std::min(slices.next(), stream.size() - at);
    state = reader.take(stream.substr(at, length), ended && at + length == stream.size());
    at += length;
  } while (at < stream.size());
  return state;
}

/// A well-formed reply built from the input: a 32-bit int or a string of its bytes (letters and
/// digits), with or without a reason phrase and further header fields; it must be taken whole
/// and parse to that value, whether the peer keeps the connection or closes it.
void check_built_reply(const std::uint8_t* data, std::size_t size, std::size_t limit) {
  kx::fuzz::FuzzBytes input{data, size};
  const unsigned choice = input.next();
  std::string value_xml;
  XmlRpc::XmlRpcValue expected;
  if ((choice & 1) != 0) {
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits = bits << 8 | input.next();
    const auto number = static_cast<std::int32_t>(bits);
    value_xml = "<i4>" + std::to_string(number) + "</i4>";
    expected = number;
  } else {
    static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string text;
    const unsigned length = 1 + input.next() % 48;
    for (unsigned i = 0; i < length; ++i) text += ALPHABET[input.next() % (sizeof ALPHABET - 1)];
    value_xml = "<string>" + text + "</string>";
    expected = text;
  }
  const std::string body = "<?xml version=\"1.0\"?>\r\n<methodResponse><params><param><value>" + value_xml +
                           "</value></param></params></methodResponse>\r\n";
  const std::string line_end = (choice & 2) != 0 ? "\r\n" : "\n";
  const std::string reply = std::string((choice & 4) != 0 ? "HTTP/1.1 200 OK" : "HTTP/1.0 200") + line_end +
                            ((choice & 8) != 0 ? "Content-Type: text/xml" + line_end : std::string()) +
                            "Content-Length: " + std::to_string(body.size()) + line_end + line_end + body;

  xmlrpc::ReplyReader reader(std::max(limit, reply.size()));
  const bool closes = (choice & 16) != 0;
  kx::fuzz::check(read_in_slices(reader, reply, static_cast<std::uint8_t>(choice >> 5), closes) == State::complete,
                  "a well-formed reply not taken");
  kx::fuzz::check(reader.body() == body && !reader.trailing(), "a well-formed reply's body not taken whole");
  XmlRpc::XmlRpcValue value;
  kx::fuzz::check(xmlrpc::parse_reply(reader.body(), value) == xmlrpc::Outcome::reply && value == expected,
                  "a well-formed reply not read to its value");
}

}  // namespace

KX_FUZZ_TARGET(xmlrpc_reply_reader) {
  if (size < 2) return 0;
  const std::size_t limit = 16 * (static_cast<std::size_t>(data[1]) + 1);
  check_built_reply(data + 2, size - 2, limit);
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  xmlrpc::ReplyReader whole(limit);
  const State at_once = whole.take(stream, true);

  xmlrpc::ReplyReader sliced(limit);
  Slices slices(data[0]);
  std::size_t at = 0;
  State state = State::header;
  do {
    const std::size_t length = std::min(slices.next(), stream.size() - at);
    const bool ended = at + length == stream.size();
    const State before = sliced.state();
    state = sliced.take(stream.substr(at, length), ended);
    at += length;
    kx::fuzz::check(sliced.held() <= limit, "the reader holds more than its bound");
    kx::fuzz::check(before != State::refused || state == State::refused, "a refused reply taken after all");
    kx::fuzz::check(before != State::complete || state == State::complete, "a complete reply undone");
  } while (at < stream.size());

  kx::fuzz::check(state == at_once, "slices change whether the reply is taken");
  if (state != State::complete) return 0;
  kx::fuzz::check(sliced.body() == whole.body() && sliced.trailing() == whole.trailing(),
                  "slices change the body taken");

  const std::string& body = sliced.body();
  kx::fuzz::check(!body.empty() && body.size() <= limit, "a body out of bounds");
  kx::fuzz::check(stream.substr(0, 5) == "HTTP/" && stream.substr(0, stream.find('\n')).find(" 200") != std::string_view::npos,
                  "a reply taken without the status 200");
  const std::size_t start = body_start(stream);
  kx::fuzz::check(start != std::string_view::npos && stream.substr(start, body.size()) == body,
                  "a body that is not what follows the header");
  kx::fuzz::check(sliced.trailing() == (stream.size() > start + body.size()), "bytes behind the body not noted");
  const std::optional<std::size_t> length = announced_length(stream.substr(0, start));
  kx::fuzz::check(length && body.size() == *length, "a body not as long as its Content-Length");

  XmlRpc::XmlRpcValue value;
  (void)xmlrpc::parse_reply(body, value);
  return 0;
}

}  // namespace xmlrpc_reply_reader_fuzz
