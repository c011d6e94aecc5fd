// The XML-RPC call's reading of an HTTP reply in slices: the input's first byte chooses the
// slices, its second the size bound, the rest is what the peer sends. Read in slices, the reply
// gives what it gives read at once; the reader never holds more than its bound; a reply it takes
// has the status 200 and its body right after the header; the body then goes through the
// bounded parse.
#include <algorithm>
#include <cstddef>
#include <cstdint>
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

}  // namespace

KX_FUZZ_TARGET(xmlrpc_reply_reader) {
  if (size < 2) return 0;
  const std::size_t limit = 16 * (static_cast<std::size_t>(data[1]) + 1);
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

  XmlRpc::XmlRpcValue value;
  (void)xmlrpc::parse_reply(body, value);
  return 0;
}

}  // namespace xmlrpc_reply_reader_fuzz
