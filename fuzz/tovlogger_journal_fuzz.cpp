// Lines of the journal reader's output into the forwarder's entry reader and record builder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"

#include "kxtovlogger/journal.hpp"

KX_FUZZ_TARGET(tovlogger_journal) {
  const auto entry =
      kxtovlogger::parse_journal_line(std::string_view(reinterpret_cast<const char*>(data), size));
  if (entry) {
    // The three members written out again read back the same.
    nlohmann::json line{{"MESSAGE", entry.value().message},
                        {"PRIORITY", entry.value().priority},
                        {"__REALTIME_TIMESTAMP", entry.value().realtime_timestamp}};
    std::string written;
    try {
      written = line.dump();
    } catch (const nlohmann::json::type_error&) {
      // Not UTF-8: no JSON text holds it.
    }
    if (!written.empty()) {
      const auto again = kxtovlogger::parse_journal_line(written);
      kx::fuzz::check(again && again.value().message == entry.value().message &&
                          again.value().priority == entry.value().priority &&
                          again.value().realtime_timestamp == entry.value().realtime_timestamp,
                      "an entry reads back");
    }
    const auto record = kxtovlogger::to_record(entry.value(), "service");
    static_cast<void>(record);
  }
  return 0;
}
