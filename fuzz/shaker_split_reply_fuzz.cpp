// Shaker reply splitting: any bytes give trimmed, non-empty fields without the separator, in
// the order of the reply.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "kx/device/shaker/protocol.hpp"

namespace shaker_split_reply_fuzz {

using kx::fuzz::check;

KX_FUZZ_TARGET(shaker_split_reply) {
  if (size == 0) return 0;
  const char separator = (data[0] & 1) != 0 ? '\t' : ' ';
  const std::string reply = kx::fuzz::text_of(data + 1, size - 1);
  const auto fields = kx::device::shaker::splitReply(reply, separator);
  const std::string white(" \t\r\n\v\f");
  std::size_t at = 0;
  for (const auto& field : fields) {
    check(!field.empty(), "no empty field");
    check(field.find(separator) == std::string::npos, "no separator inside a field");
    check(white.find(field.front()) == std::string::npos && white.find(field.back()) == std::string::npos,
          "trimmed");
    at = reply.find(field, at);
    check(at != std::string::npos, "fields in reply order");
    at += field.size();
  }
  return 0;
}

}  // namespace shaker_split_reply_fuzz
