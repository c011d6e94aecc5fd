// The mixer's exchanges with a mixer that misbehaves: the front on the fake bus, through the fault
// proxy, to the simulator. Every case: the exchange under the fault ends within its time-out plus
// a margin, no other exchange's reply answers it, and the three exchanges after it return their
// own values (or, for a lost mixer, report it at once). Each case on a bus of its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kx/testsupport/wait.hpp"
#include "mixer_fault_link.hpp"

namespace kx::device::mixer {
namespace {

namespace fm = testsupport::fault_matrix;
using fm::Ended;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test::MixerLink;
using test::SHORT_TIMEOUT;
using Clock = std::chrono::steady_clock;

std::function<void(fm::Link&)> late_by(double factor) {
  return fm::on<MixerLink>([factor](MixerLink& link) {
    link.simulator.control("delay " + std::to_string(static_cast<int>(factor * link.timeout().count())));
  });
}

// A report whose length byte is 0, and one of foreign bytes.
const std::string EMPTY_REPORT = std::string("\x02\x00", 2) + std::string(6, '\0');
const std::string JUNK_REPORT = std::string("\x06\x10", 2) + "\x3c\x03\x00\x00\x00\x15\x07\x00junkjunk";

std::function<void(fm::Link&)> silent_with_noise(std::string report) {
  return [report](fm::Link& link) {
    link.proxy().set_silent(true);
    link.proxy().start_noise(report, 2ms);
  };
}

struct Case {
  fm::Row row;
  milliseconds timeout = SHORT_TIMEOUT;
  // The bus straight to the simulator: the proxy would take what the mixer leaves.
  bool direct = false;
};

// The mixer's noise goes on after the fault (but for the foreign bytes): only the silence ends.
Case mixer_case(std::string name, std::function<void(fm::Link&)> arm, fm::Endings ends, double late = 0,
                bool during = false, milliseconds timeout = SHORT_TIMEOUT) {
  fm::Row row{std::move(name), std::move(arm), ends, late, during, false,
              [](fm::Link& link) { link.proxy().set_silent(false); }};
  return {row, timeout};
}

const fm::Endings OWN_OR_FAILED = Ended::own | Ended::failed;

const Case CASES[] = {
    mixer_case("LateByHalfTheTimeout", late_by(0.5), Ended::own, 0.5),
    mixer_case("LateByOneAndAHalfTimeouts", late_by(1.5), OWN_OR_FAILED, 1.5),
    mixer_case("LateByThreeTimeouts", late_by(3), OWN_OR_FAILED, 3),
    mixer_case("LateByTenTimeouts", late_by(10), OWN_OR_FAILED, 10),
    // The one case at the real time-out: a reply 1.5 s late, within the exchange's 3 s.
    mixer_case("LateByHalfTheRealTimeout", late_by(0.5), Ended::own, 0.5, false, CMixerDevice::DEFAULT_EXCHANGE_TIMEOUT),
    mixer_case("Silent", fm::silent(), OWN_OR_FAILED),
    // Noise instead of replies, and it goes on after the fault (but for the foreign bytes).
    mixer_case("EmptyPacketsWithoutEnd", silent_with_noise(""), OWN_OR_FAILED),
    mixer_case("EmptyReportsWithoutEnd", silent_with_noise(EMPTY_REPORT), OWN_OR_FAILED),
    [] {
      Case c = mixer_case("ForeignBytesWithoutEnd", silent_with_noise(JUNK_REPORT), OWN_OR_FAILED);
      // Foreign bytes between a packet's reports are the same as a corrupted packet; they stop here.
      c.row.undo = [](fm::Link& link) {
        link.proxy().set_silent(false);
        link.proxy().stop_noise();
      };
      return c;
    }(),
    mixer_case("ReplyCutHalfway", fm::cut(20), OWN_OR_FAILED, 0, true),
    mixer_case("CorruptedPayload", fm::corrupt(2 + 16 + 8), OWN_OR_FAILED, 0, true),
    mixer_case("CorruptedHeader", fm::corrupt(2 + 3), OWN_OR_FAILED, 0, true),
    // A well-formed reply of the wrong kind: another command's.
    mixer_case("AnotherCommandsReply", fm::on<MixerLink>([](MixerLink& link) { link.simulator.control("command 1"); }),
               OWN_OR_FAILED),
    [] {
      Case c = mixer_case("UnpluggedDuringTheExchange", fm::unplug(), Ended::lost, 0, true);
      c.row.gone = true;
      return c;
    }(),
    // The mixer's reply to an earlier request of the command comes before the acknowledgement of
    // the new one, as a late reply does: it holds another value, which is not taken.
    mixer_case("StaleReplyBeforeTheAcknowledgement", fm::on<MixerLink>([](MixerLink& link) {
                 link.simulator.control("set 17 u32@6 48879");
                 EXPECT_EQ(link.front->getStepRuntime(3), std::chrono::seconds(48879));
                 link.simulator.control("set 17 u32@6 0x01020304");
                 link.simulator.control("stale");
               }),
               Ended::own),
    // Lost acknowledgements of a request the mixer took and answered at once: each costs the
    // half-second wait and a repeat, and the exchange gets its own reply.
    mixer_case("FirstTwoAcknowledgementsLost", fm::on<MixerLink>([](MixerLink& link) {
                 link.simulator.control("drop-acks 2");
               }),
               Ended::own, 0, false, CMixerDevice::DEFAULT_EXCHANGE_TIMEOUT),
    mixer_case("AcknowledgementLost", fm::on<MixerLink>([](MixerLink& link) { link.simulator.control("drop-acks 1"); }),
               Ended::own, 0, false, CMixerDevice::DEFAULT_EXCHANGE_TIMEOUT),
    // After a failed exchange of the command its replies are in doubt: a reply to an earlier
    // request right behind the acknowledgement, the request's own behind it, is not taken.
    mixer_case("StaleReplyAfterTheAcknowledgementInDoubt", fm::on<MixerLink>([](MixerLink& link) {
                 link.simulator.control("set 17 u32@6 48879");
                 EXPECT_EQ(link.front->getStepRuntime(3), std::chrono::seconds(48879));
                 // A late reply seen and dropped ends the doubt of the line's opening.
                 link.simulator.control("stale");
                 EXPECT_EQ(link.front->getSerial(), test::SERIAL);
                 link.simulator.control("set 17 u32@6 0x01020304");
                 link.simulator.control("ignore 17");
                 EXPECT_EQ(link.front->getStepRuntime(3), std::nullopt);
                 link.simulator.control("answer 17");
                 link.simulator.control("stale-after 17");
               }),
               Ended::own),
    // A mixer that stops taking reports, its buffer on the bus full: the exchange keeps its
    // deadline. Deaf for a while only, so that a write that waits for room ends at all.
    [] {
      Case c = mixer_case("StopsTakingReports", fm::on<MixerLink>([](MixerLink& link) {
                            link.simulator.control("deaf 3000");
                            // A read under way would leave room for part of a packet.
                            EXPECT_TRUE(testsupport::wait_for([&] { return link.simulator.not_reading(); }));
                            EXPECT_GT(link.bus.port->fill_output(1, 4), 0u);
                          }),
                          Ended::failed);
      c.row.undo = fm::on<MixerLink>([](MixerLink& link) { link.simulator.control("hear"); });
      c.direct = true;
      return c;
    }(),
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.row.name; }

class MixerFaultMatrix : public ::testing::TestWithParam<Case> {};

TEST_P(MixerFaultMatrix, TheExchangeEndsInTimeAndTheNextThreeGetTheirOwnReplies) {
  const Case& c = GetParam();
  MixerLink link(c.timeout, c.direct);
  fm::run_case(link, c.row);
  // Every USB transfer has a limit, none longer than the exchange.
  EXPECT_GE(link.port->shortest, 1u);
  EXPECT_LE(link.port->longest, static_cast<unsigned int>(c.timeout.count()));
}

INSTANTIATE_TEST_SUITE_P(Faults, MixerFaultMatrix, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.row.name; });

// The faulted exchange's command is read while a reply is late too, so that a late reply of it
// meets one of its exchanges; every exchange of it owns the step runtime served then, which
// changes after each fault.
class StepRuntimeLink : public MixerLink {
 public:
  explicit StepRuntimeLink(milliseconds timeout) : MixerLink(timeout), opened_by(Clock::now()) {}
  fm::Outcome exchange(fm::Stage stage) override {
    if (stage != fm::Stage::faulted && stage != fm::Stage::while_late) return MixerLink::exchange(stage);
    try {
      const auto runtime = front->getStepRuntime(3);
      if (!runtime) return {Ended::failed, "step runtime not read"};
      const bool own = *runtime == std::chrono::seconds(served);
      return {own ? Ended::own : Ended::foreign, "step runtime " + std::to_string(runtime->count())};
    } catch (const DeviceConnectionClosed& error) {
      return {Ended::lost, error.what()};
    } catch (const std::exception& error) {
      return {std::string(error.what()) == "Invalid response." ? Ended::failed : Ended::unexpected, error.what()};
    }
  }
  void next_values() override {
    ++served;
    simulator.control("set 17 u32@6 " + std::to_string(served));
  }
  /// Waits until the doubt of the link's opening has passed.
  void wait_in_step() const { std::this_thread::sleep_until(opened_by + doubt_bound()); }

  /// The step runtime the mixer serves now.
  std::uint32_t served = static_cast<std::uint32_t>(test::STEP_RUNTIME.count());

 private:
  Clock::time_point opened_by;
};

// The rows of the line rule on a link in step, each command's replies told apart by the quiet
// after them while in doubt:
//   - a packet no request of the exchange asked for, before the acknowledgement of its request,
//     puts the link in doubt for that exchange: a reply to an earlier request of the command right
//     behind the acknowledgement, the request's own behind it, is not taken;
//   - a reply one time-out short of the declared doubt bound goes into a later exchange of its
//     command, right behind the acknowledgement and ahead of that exchange's own reply: that
//     command is still in doubt, and the exchange gets its own reply.
TEST(MixerLineRule, AStrayPacketThenAForeignReplyAndAReplyShortOfTheDoubtBound) {
  StepRuntimeLink link(SHORT_TIMEOUT);
  link.wait_in_step();
  fm::run_case(link, {"a stray packet, then an earlier reply of the command behind the acknowledgement",
                      fm::on<StepRuntimeLink>([](StepRuntimeLink& l) {
                        l.simulator.control("set 17 u32@6 48879");
                        EXPECT_EQ(l.front->getStepRuntime(3), std::chrono::seconds(48879));
                        l.simulator.control("set 17 u32@6 " + std::to_string(l.served));
                        l.simulator.control("stale");
                        l.simulator.control("stale-after 17");
                      }),
                      Ended::own});
  fm::Row late = fm::short_of_bound(link, Ended::failed);
  const int late_ms = static_cast<int>(late.late_by * static_cast<double>(SHORT_TIMEOUT.count()));
  late.arm = fm::on<StepRuntimeLink>(
      [late_ms](StepRuntimeLink& l) { l.simulator.control("late-into 17 " + std::to_string(late_ms)); });
  fm::run_case(link, late);
}

}  // namespace
}  // namespace kx::device::mixer
