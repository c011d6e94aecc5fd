// Record assembly, durations and the state machine with a recording publisher.
#include <gtest/gtest.h>
#include <linux/input.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kxinputbutton/fsm.hpp"
#include "kxinputbutton/input_records.hpp"
#include "kx/testsupport/wait.hpp"

namespace {

using namespace std::chrono_literals;
using kxinputbutton::FsmEvent;
using kxinputbutton::FsmState;
using kxinputbutton::QueuedEvent;

// Builds the raw bytes of one input_event with a zero timestamp, as a device read returns them.
std::string record(std::uint16_t type, std::uint16_t code, std::int32_t value) {
  struct input_event event {};
  event.type = type;
  event.code = code;
  event.value = value;
  return std::string(reinterpret_cast<const char*>(&event), sizeof(event));
}

TEST(InputRecords, AssemblesRecordsFromReadsOfAnyLength) {
  const std::string stream = record(1, 2, 1) + record(0, 0, 0) + record(1, 2, 0) + record(4, 4, 7);
  // The chunk sizes below are chosen around this 24-byte size.
  ASSERT_EQ(kxinputbutton::input_record_size(), 24u);
  // Sizes 1, 5 and 23 split every record, 24 matches it exactly, 25 and 47 straddle record
  // boundaries, and 96 is the whole stream.
  for (const std::size_t chunk : {1u, 5u, 23u, 24u, 25u, 47u, 96u}) {
    kxinputbutton::InputRecordAssembler assembler;
    std::vector<kxinputbutton::InputRecord> records;
    for (std::size_t i = 0; i < stream.size(); i += chunk) {
      assembler.feed(std::string_view(stream).substr(i, chunk), records);
    }
    ASSERT_EQ(records.size(), 4u) << chunk;
    EXPECT_EQ(records[0].type, 1);
    EXPECT_EQ(records[0].code, 2);
    EXPECT_EQ(records[0].value, 1);
    EXPECT_EQ(records[1].type, 0);
    EXPECT_EQ(records[2].value, 0);
    EXPECT_EQ(records[3].value, 7);
    EXPECT_EQ(assembler.pending(), 0u);
  }
  kxinputbutton::InputRecordAssembler assembler;
  std::vector<kxinputbutton::InputRecord> records;
  // 30 bytes are one whole record plus 6 bytes of the next.
  assembler.feed(stream.substr(0, 30), records);
  EXPECT_EQ(records.size(), 1u);
  EXPECT_EQ(assembler.pending(), 6u);  // a short tail waits for the rest
}

TEST(Durations, AreWrittenInIso8601Form) {
  const std::pair<long long, std::string> cases[] = {
      {0, "P0D"}, {523, "PT0.523S"}, {300, "PT0.3S"}, {2000, "PT2S"}, {61020, "PT61.02S"},
      {-500, "-PT0.5S"}, {5, "PT0.005S"}};
  for (const auto& [ms, text] : cases) {
    EXPECT_EQ(kxinputbutton::iso8601_duration(std::chrono::milliseconds(ms)), text);
  }
}

struct Published {
  std::string topic;
  bool retain;
  std::string payload;
};

class FsmTest : public ::testing::Test {
 protected:
  // The mutex guards published, because in the timer test another thread reads it while run
  // publishes. Setting fail makes every publish return the error "refused".
  kxinputbutton::Publisher publisher() {
    return [this](const std::string& topic, bool retain,
                  const std::string& payload) -> kxltbox::Result<void> {
      std::lock_guard<std::mutex> lock(mutex);
      if (fail) {
        return kxltbox::Error("refused");
      }
      published.push_back({topic, retain, payload});
      return {};
    };
  }
  // Record payloads shrink to their state word and gesture payloads stay whole; 9 is the length of
  // "state":" in quotes.
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> result;
    for (const auto& p : published) {
      const auto state = p.payload.find("\"state\":\"");
      result.push_back(state != std::string::npos
                           ? p.payload.substr(state + 9, p.payload.find('"', state + 9) - state - 9)
                           : p.payload);
    }
    return result;
  }

  std::shared_ptr<kxinputbutton::EventQueue> queue = std::make_shared<kxinputbutton::EventQueue>();
  std::mutex mutex;
  std::vector<Published> published;
  bool fail = false;
};

TEST_F(FsmTest, FollowsTheTransitionTable) {
  // Ten-second durations keep real timers from firing during the test, so timeouts are injected by
  // hand with their numbers.
  kxinputbutton::ButtonFsm fsm(queue, publisher(), 10s, 10s);
  const auto run = [&](FsmEvent event, std::uint64_t timer = 0) {
    const auto handled = fsm.handle(QueuedEvent{event, timer});
    ASSERT_TRUE(handled.ok());
  };
  // Timers are numbered from 1 in the order they start; only the current one counts.
  run(FsmEvent::Released);
  // With no timer started, the Timeout is ignored, while the Released in Start still records up.
  run(FsmEvent::Timeout, 0);
  EXPECT_EQ(fsm.state(), FsmState::Start);
  run(FsmEvent::Pressed);  // timer 1
  run(FsmEvent::Repeated);
  // A second Pressed in FirstPress records down but starts no timer.
  run(FsmEvent::Pressed);
  EXPECT_EQ(fsm.state(), FsmState::FirstPress);
  run(FsmEvent::Released);  // timer 2
  run(FsmEvent::Timeout, 1);  // stale: the long-press timer was replaced
  EXPECT_EQ(fsm.state(), FsmState::FirstRelease);
  run(FsmEvent::Pressed);  // timer 3
  run(FsmEvent::Released);  // timer 4
  run(FsmEvent::Pressed);  // timer 5
  EXPECT_EQ(fsm.state(), FsmState::ThirdPress);
  run(FsmEvent::Released);
  EXPECT_EQ(fsm.state(), FsmState::Idle);
  run(FsmEvent::Timeout, 5);  // the third press's timer still runs; ignored in Idle
  // The Repeated in Idle publishes nothing.
  run(FsmEvent::Repeated);  // no boot press once Start is left
  run(FsmEvent::Pressed);  // timer 6
  // Timer 6 is current, so the hold becomes long_single.
  run(FsmEvent::Timeout, 6);
  run(FsmEvent::Released);  // timer 7
  EXPECT_EQ(fsm.state(), FsmState::Idle);
  // Every Pressed and Released event has its record; the triple comes before the third up record.
  EXPECT_EQ(texts(), (std::vector<std::string>{"up", "down", "down", "up", "down", "up", "down",
                                               R"({"button_event":"triple"})", "up", "down",
                                               R"({"button_event":"long_single"})", "up"}));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_TRUE(published[0].retain);
  EXPECT_EQ(published[0].topic, "com/korvalune/gateway/io/button");
  // Entry 7 is the triple gesture, which is published unretained on the event topic, unlike the
  // retained state records.
  EXPECT_FALSE(published[7].retain);
  EXPECT_EQ(published[7].topic, "com/korvalune/gateway/io/button/event");
}

// Each press or release starts one timer, so the Timeout number in each case equals the count of
// presses and releases before it.
TEST_F(FsmTest, LongAndDoubleGesturesAndBootPress) {
  const struct {
    std::vector<std::pair<FsmEvent, std::uint64_t>> events;
    std::string gesture;
  } cases[] = {
      {{{FsmEvent::Repeated, 0}}, "boot_press"},
      {{{FsmEvent::Pressed, 0}, {FsmEvent::Released, 0}, {FsmEvent::Timeout, 2}}, "single"},
      {{{FsmEvent::Pressed, 0}, {FsmEvent::Released, 0}, {FsmEvent::Pressed, 0},
        {FsmEvent::Timeout, 3}}, "long_double"},
      {{{FsmEvent::Pressed, 0}, {FsmEvent::Released, 0}, {FsmEvent::Pressed, 0},
        {FsmEvent::Released, 0}, {FsmEvent::Timeout, 4}}, "double"},
      {{{FsmEvent::Pressed, 0}, {FsmEvent::Released, 0}, {FsmEvent::Pressed, 0},
        {FsmEvent::Released, 0}, {FsmEvent::Pressed, 0}, {FsmEvent::Timeout, 5}}, "long_triple"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      published.clear();
    }
    // Each case uses a fresh machine; the old one's destructor cancels its timer when the loop
    // iteration ends.
    kxinputbutton::ButtonFsm fsm(queue, publisher(), 10s, 10s);
    for (const auto& [event, timer] : c.events) {
      ASSERT_TRUE(fsm.handle(QueuedEvent{event, timer}).ok());
    }
    const auto seen = texts();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), R"({"button_event":")" + c.gesture + "\"}") << c.gesture;
    EXPECT_EQ(fsm.state(), FsmState::Idle);
  }
}

TEST_F(FsmTest, FailedRecordEndsTheMachineAndRefusesLaterEvents) {
  kxinputbutton::ButtonFsm fsm(queue, publisher(), 10s, 10s);
  // Set before run, so the record for the queued Pressed fails at once.
  fail = true;
  ASSERT_TRUE(queue->send({FsmEvent::Pressed, 0}));
  const auto error = fsm.run();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message(), "refused");
  // run closed the queue on the error, so this send is refused.
  EXPECT_FALSE(queue->send({FsmEvent::Released, 0}));
}

TEST_F(FsmTest, TimersDeliverOnlyTheirOwnTimeout) {
  // Real timers run here: the press's 100 ms timer fires and yields long_single, and the 50 ms
  // release delay never comes into play.
  kxinputbutton::ButtonFsm fsm(queue, publisher(), 100ms, 50ms);
  ASSERT_TRUE(queue->send({FsmEvent::Pressed, 0}));
  std::thread stopper([this] {
    // The stopper waits for the down record and the gesture, then sends Stop, so run returns no
    // error.
    kx::testsupport::wait_for([this] { return texts().size() >= 2; }, 5s);
    queue->send({FsmEvent::Stop, 0});
  });
  EXPECT_FALSE(fsm.run().has_value());
  stopper.join();
  EXPECT_EQ(texts(), (std::vector<std::string>{"down", R"({"button_event":"long_single"})"}));
}

}  // namespace
