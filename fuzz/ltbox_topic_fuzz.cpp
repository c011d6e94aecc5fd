// Topic and filter pairs (split at the first NUL) into the matching and filter rules, and the
// bytes into the UTF-8 decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "kxltbox/topic.hpp"
#include "kxltbox/utf8.hpp"

KX_FUZZ_TARGET(ltbox_topic) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = bytes.find('\0');
  const std::string_view topic = bytes.substr(0, nul);
  const std::string_view filter = nul == std::string_view::npos ? bytes : bytes.substr(nul + 1);
  kxltbox::connection::topic_matches_filter(topic, filter);
  kxltbox::connection::has_valid_wildcards(filter);
  kxltbox::connection::is_valid_topic_text(topic);
  const std::string text = kxltbox::utf8::decode_lossy(bytes);
  if (!kxltbox::utf8::is_valid(text)) {
    std::abort();  // decoding always yields well-formed UTF-8
  }
  kxltbox::utf8::boundary_at_or_before(text, size / 2);
  return 0;
}
