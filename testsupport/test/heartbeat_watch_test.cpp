/*
 * Table-driven check of HeartbeatWatch::check. Each row lists heartbeat records as millisecond
 * offsets from one shared start, each with an announced interval. It also gives the end of the
 * run, whether the result should hold, and a piece of its message. The loop turns every record
 * into a time point and a JSON payload, runs check over the start and end, and compares the
 * result's truth and message against the row.
 */
#include "kx/testsupport/heartbeat_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace kx::testsupport {
namespace {

using Clock = HeartbeatWatch::Clock;
using std::chrono::milliseconds;

// Records at these times (ms from the watch's start; the interval announced), and the end of
// the run; an interval below 0 stands for the cleared record.
struct At {
  // Offset from the watch's start; it may be negative, as in the row whose first beat at -900
  // comes before the watch.
  long ms;
  // Above 0 it goes into the payload as "interval"; 0 gives a payload with no interval; below 0
  // gives an empty payload.
  long interval;
};

// In the row "one gap beyond it", beats at 100 and 1200 lie 1100 ms apart against an announced
// 1000, so the message is expected to name a gap of 1100 ms.
TEST(HeartbeatWatch, GapsAgainstTheAnnouncedIntervalOverARunThatCanShowOne) {
  const struct {
    const char* name;
    std::vector<At> records;
    // End of the run, in ms from start, passed to check as its end time.
    long now;
    bool kept;
    // Expected substring of the message; an empty one is found at position 0 of any message, so
    // those rows test only the result's truth.
    const char* says;
  } cases[] = {
      {"beats well within the interval", {{100, 1000}, {600, 1000}, {1100, 1000}}, 1500, true, ""},
      {"one gap beyond it", {{100, 1000}, {1200, 1000}, {1500, 1000}}, 1800, false, "a gap of 1100 ms"},
      {"the program stopped beating", {{100, 1000}, {500, 1000}}, 1600, false, "after heartbeat 2 of 2"},
      {"the gap from the beat before the watch", {{-900, 1000}, {200, 1000}, {900, 1000}}, 1500, false,
       "a gap of 1100 ms"},
      {"the first gap counted from the start without a beat before", {{1100, 1000}, {1600, 1000}}, 2000, false,
       "before heartbeat 1 of 2"},
      {"each gap against the interval of the beat before it", {{100, 3000}, {2500, 1000}, {3000, 1000}}, 3500, true,
       ""},
      {"a shorter interval announced later", {{100, 1000}, {600, 300}, {1000, 300}}, 1200, false, "a gap of 400 ms"},
      {"a run too short to show a gap", {{100, 1000}, {500, 1000}}, 900, false, "cannot show a gap"},
      {"a single beat", {{100, 1000}}, 1500, false, "1 heartbeats"},
      {"cleared when the program ended: the run ends there", {{100, 500}, {500, 500}, {900, -1}}, 5000, true, ""},
      {"cleared after a gap", {{100, 500}, {300, 500}, {1000, -1}}, 5000, false, "a gap of 700 ms"},
      {"a record without an interval allows no gap", {{100, 1000}, {600, 0}, {700, 1000}}, 1200, false,
       "announced interval of 0 ms"},
  };
  // One start for all rows, so every offset and end is measured from the same point.
  const Clock::time_point start = Clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<HeartbeatWatch::Record> records;
    for (const At& at : c.records) {
      // For example, interval 1000 gives {"interval":1000,"last_seen":1}.
      const std::string payload =
          at.interval < 0 ? "" : at.interval == 0 ? R"({"last_seen":1})"
                                                  : R"({"interval":)" + std::to_string(at.interval) + R"(,"last_seen":1})";
      records.push_back({start + milliseconds(at.ms), payload});
    }
    const auto result = HeartbeatWatch::check(records, start, start + milliseconds(c.now));
    // The message is printed on a mismatch so a failing row shows what check reported.
    EXPECT_EQ(static_cast<bool>(result), c.kept) << result.message();
    EXPECT_NE(std::string(result.message()).find(c.says), std::string::npos) << result.message();
  }
}

}  // namespace
}  // namespace kx::testsupport
