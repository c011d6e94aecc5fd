// Process ids read from process-record topics: any topic either gives a pid that writes back to
// the same topic form or none, never a crash.

#include <string>

#include "fuzz_check.hpp"
#include "kx/gateway/process_topic.hpp"

KX_FUZZ_TARGET(process_topic) {
  const std::string topic = kx::fuzz::text_of(data, size);
  for (const char* suffix : {"", "/heartbeat", "/data", "/cmd"}) {
    const auto pid = kx::gateway::process_id_of_topic(topic, suffix);
    if (pid) {
      kx::fuzz::check(*pid > 0, "pid is positive");
      const std::string written = "com/korvalune/gateway/proc/" + std::to_string(*pid) + suffix;
      kx::fuzz::check(kx::gateway::process_id_of_topic(written, suffix) == pid, "pid reads back");
    }
  }
  return 0;
}
