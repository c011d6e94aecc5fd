// Shaker reply splitting against a plain split of its own: the reply cut at every separator, each
// piece trimmed of white space, empty pieces dropped, in the order of the reply.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "kx/device/shaker/protocol.hpp"

namespace shaker_split_reply_fuzz {

namespace {

bool white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::vector<std::string> pieces(const std::string& reply, char separator) {
  std::vector<std::string> fields;
  std::string piece;
  for (std::size_t at = 0; at <= reply.size(); ++at) {
    if (at < reply.size() && reply[at] != separator) {
      piece += reply[at];
      continue;
    }
    std::size_t first = 0;
    std::size_t end = piece.size();
    while (first < end && white(piece[first])) ++first;
    while (end > first && white(piece[end - 1])) --end;
    if (first < end) fields.push_back(piece.substr(first, end - first));
    piece.clear();
  }
  return fields;
}

}  // namespace

KX_FUZZ_TARGET(shaker_split_reply) {
  if (size == 0) return 0;
  const char separator = (data[0] & 1) != 0 ? '\t' : ' ';
  const std::string reply = kx::fuzz::text_of(data + 1, size - 1);
  kx::fuzz::check(kx::device::shaker::splitReply(reply, separator) == pieces(reply, separator),
                  "the fields of a plain split");
  return 0;
}

}  // namespace shaker_split_reply_fuzz
