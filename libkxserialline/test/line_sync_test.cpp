#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include "kx/device/serial/line_sync.hpp"
#include "kx/testsupport/wait.hpp"

namespace kx::device::serial {
namespace {

using namespace std::chrono_literals;

/// Both ends of a pipe, closed at the end of the test.
class Pipe {
 public:
  Pipe() {
    if (::pipe(ends) != 0) ADD_FAILURE() << "pipe failed";
  }
  ~Pipe() {
    for (const int end : ends)
      if (end >= 0) ::close(end);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int reader() const { return ends[0]; }
  void put_byte() { ASSERT_EQ(::write(ends[1], "x", 1), 1); }

 private:
  int ends[2] = {-1, -1};
};

/// A line brought in step: opened, its opener's late reply drained, one reply taken.
LineSync in_step_line(std::chrono::milliseconds bound, std::chrono::milliseconds window) {
  LineSync sync(bound, window);
  sync.drained();
  sync.took_reply();
  return sync;
}

TEST(LineSync, InStepAReplyCountsAtOnceUnlessBytesWaitBehindIt) {
  const LineSync sync = in_step_line(10s, 10s);
  EXPECT_TRUE(sync.in_step());
  EXPECT_EQ(sync.quiet_wanted(), 0ms);

  Pipe line;
  // In step nothing is waited for: a window of 10 s would outlast the test's time-out.
  EXPECT_TRUE(sync.quiet_after_reply(line.reader()));
  line.put_byte();
  EXPECT_FALSE(sync.quiet_after_reply(line.reader()));
}

TEST(LineSync, StrayBytesOnALineInStepPutItInDoubtForOneExchange) {
  LineSync sync = in_step_line(10s, 200ms);
  sync.stray_drained();
  EXPECT_TRUE(sync.in_doubt()) << "the reply taken before the stray bytes may have been foreign";
  sync.took_reply();
  EXPECT_TRUE(sync.in_step());

  // In doubt they are the late reply of the failure.
  sync.failed();
  sync.stray_drained();
  sync.took_reply();
  EXPECT_TRUE(sync.in_step());
}

TEST(LineSync, InDoubtFromTheOpeningUntilALateReplyWasDrainedOrTheBoundPassed) {
  LineSync opened(10s, 200ms);
  EXPECT_TRUE(opened.in_doubt());
  EXPECT_EQ(opened.quiet_wanted(), 200ms);
  // A reply taken proves nothing while the opener's late reply may still come.
  opened.took_reply();
  EXPECT_TRUE(opened.in_doubt());
  opened.drained();
  EXPECT_TRUE(opened.in_doubt()) << "in step only once a reply was taken after the drain";
  opened.took_reply();
  EXPECT_TRUE(opened.in_step());

  LineSync brief(50ms, 200ms);
  brief.took_reply();
  EXPECT_TRUE(kx::testsupport::wait_for([&] { return brief.in_step(); }, 5s));
  EXPECT_EQ(brief.quiet_wanted(), 0ms);
}

TEST(LineSync, InDoubtTheWindowIsWaitedAndEveryFailureWantsItsLateReplySeen) {
  LineSync sync = in_step_line(10s, 200ms);
  sync.failed();
  EXPECT_TRUE(sync.in_doubt());
  EXPECT_EQ(sync.quiet_wanted(), 200ms);

  Pipe line;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(sync.quiet_after_reply(line.reader()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  line.put_byte();
  EXPECT_FALSE(sync.quiet_after_reply(line.reader()));

  // Two failures: one drained late reply leaves the other outstanding.
  sync.failed();
  sync.drained();
  sync.took_reply();
  EXPECT_TRUE(sync.in_doubt());
  sync.drained();
  sync.took_reply();
  EXPECT_TRUE(sync.in_step());

  // Reopening the same line object keeps it in doubt as an opening does.
  sync.opened();
  sync.took_reply();
  EXPECT_TRUE(sync.in_doubt());
  // A reopening after a failure waits for that failure's late reply only.
  LineSync reopened = in_step_line(10s, 200ms);
  reopened.failed();
  reopened.opened();
  reopened.drained();
  reopened.took_reply();
  EXPECT_TRUE(reopened.in_step());
}

}  // namespace
}  // namespace kx::device::serial
