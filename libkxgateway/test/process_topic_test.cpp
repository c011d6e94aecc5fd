/*
 * Checks process_id_of_topic, which takes a topic and an expected suffix and yields the process id
 * between the process-topic prefix and that suffix, or nothing. The table covers accepted ids,
 * leading zeros and the largest 32-bit signed value. It also covers rejections for zero, signs,
 * blanks, stray characters, overflow, a missing or mismatched suffix and a wrong prefix.
 */
#include "kx/gateway/process_topic.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kx::gateway {
namespace {

TEST(ProcessTopicTest, PidsOfProcessTopics) {
  // The id must start right after this slash, so a topic under procs or another root yields
  // nothing.
  const std::string proc = "com/korvalune/gateway/proc/";
  struct Case {
    std::string topic;
    std::string suffix;
    std::optional<std::int32_t> pid;
  };
  const Case cases[] = {
      {proc + "4242", "", 4242},
      {proc + "4242/heartbeat", "/heartbeat", 4242},
      {proc + "7/data", "/data", 7},
      {proc + "2147483647", "", 2147483647},
      {proc + "0012", "", 12},
      {proc + "2147483648", "", std::nullopt},
      {proc + std::string(10000, '9') + "/heartbeat", "/heartbeat", std::nullopt},
      {proc + "0", "", std::nullopt},
      {proc + "-5", "", std::nullopt},
      {proc + "+5", "", std::nullopt},
      {proc + " 5", "", std::nullopt},
      {proc + "12abc", "", std::nullopt},
      {proc + "abc/heartbeat", "/heartbeat", std::nullopt},
      {proc + "/heartbeat", "/heartbeat", std::nullopt},
      {proc + "4242/heartbeat", "", std::nullopt},
      {proc + "4242/heartbeat/x", "/heartbeat", std::nullopt},
      {proc + "4242", "/heartbeat", std::nullopt},
      {"com/korvalune/gateway/procs/42", "", std::nullopt},
      {"other/proc/42", "", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& item : cases) {
    // Only the first 80 characters are printed, so the 10000-digit case does not flood the failure
    // output.
    EXPECT_EQ(process_id_of_topic(item.topic, item.suffix), item.pid) << item.topic.substr(0, 80);
  }
}

}  // namespace
}  // namespace kx::gateway
