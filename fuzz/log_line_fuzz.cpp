// Drives the log collector's record check, line matcher and message truncation with arbitrary
// bytes: as a JSON record, as a stored line (compared with std::regex on short lines) and as a
// message cut at a limit taken from the input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_target.hpp"
#include "kx/kxlogger/log_line.hpp"

namespace log_line_fuzz {

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

KX_FUZZ_TARGET(log_line) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  const auto record = nlohmann::json::parse(input, nullptr, false);
  if (!record.is_discarded()) {
    const auto checked = kx::gateway::check_log_record(record);
    check(checked.accepted() == checked.error.empty());
    if (checked.accepted()) {
      check(checked.line.size() <= 2 * kx::gateway::LOG_FIELD_MAX_SIZE + 8 + 8 +
                                       kx::gateway::LOG_MESSAGE_MAX_SIZE +
                                       kx::gateway::LOG_TRUNCATION_MARK.size());
    }
  }

  const auto parts = kx::gateway::match_log_line(input);
  if (size <= 256) {
    static const std::regex pattern(R"(^\[([^\]]+)\] \[([^\]]+)\].\[([^\]]+)\].(.+)$)");
    std::smatch match;
    const bool matched = std::regex_search(input, match, pattern);
    check(matched == parts.has_value());
    if (matched) {
      check(parts->timestamp == match.str(1) && parts->origin == match.str(2) &&
            parts->severity == match.str(3) && parts->message == match.str(4));
    }
  }

  const std::size_t limit = size == 0 ? 0 : data[0] % 64;
  const std::string cut = kx::gateway::truncate_log_message(input, limit);
  if (size <= limit) {
    check(cut == input);
  } else {
    const std::string_view mark = kx::gateway::LOG_TRUNCATION_MARK;
    check(cut.size() >= mark.size() && cut.size() - mark.size() <= limit);
    const std::size_t kept = cut.size() - mark.size();
    check(cut.compare(kept, mark.size(), mark) == 0 && input.compare(0, kept, cut, 0, kept) == 0);
    check(kept == limit || (kept + 3 >= limit && !is_continuation(input[kept])));
  }
  return 0;
}

}  // namespace log_line_fuzz
