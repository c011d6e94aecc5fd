/*
 * Tests LineSync, which says whether a serial line is in step and how long a quiet gap a reply
 * must be followed by before it counts. In step, no gap is wanted. After lost_step() the second
 * constructor value is wanted as the gap, until a window set by the first value has passed and the
 * sync is in step again. quiet_after_reply(fd) is checked on the read end of a pipe: it is true
 * while the pipe is empty and false once a byte waits there.
 */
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
    // On failure both ends stay -1, and the destructor then closes nothing.
    if (::pipe(ends) != 0) ADD_FAILURE() << "pipe failed";
  }
  ~Pipe() {
    for (const int end : ends)
      if (end >= 0) ::close(end);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int reader() const { return ends[0]; }
  // Writing one byte to the write end leaves data waiting on reader().
  void put_byte() { ASSERT_EQ(::write(ends[1], "x", 1), 1); }

 private:
  int ends[2] = {-1, -1};
};

TEST(LineSync, InStepAReplyCountsUnlessBytesWaitBehindIt) {
  const LineSync sync(10s, 10s);
  EXPECT_TRUE(sync.in_step());
  EXPECT_EQ(sync.quiet_wanted(), 0ms);

  Pipe line;
  // In step nothing is waited for: a gap of 10 s would outlast the test's time-out.
  EXPECT_TRUE(sync.quiet_after_reply(line.reader()));
  line.put_byte();
  EXPECT_FALSE(sync.quiet_after_reply(line.reader()));
}

TEST(LineSync, AfterAFailureTheQuietGapIsWaitedUntilTheLateWindowEnds) {
  LineSync sync(10s, 200ms);
  sync.lost_step();
  EXPECT_FALSE(sync.in_step());
  EXPECT_EQ(sync.quiet_wanted(), 200ms);

  Pipe line;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(sync.quiet_after_reply(line.reader()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  line.put_byte();
  EXPECT_FALSE(sync.quiet_after_reply(line.reader()));

  LineSync brief(50ms, 200ms);
  brief.lost_step();
  // The first value, 50 ms, bounds the lost state. wait_for polls in_step() for up to 5 s until it
  // returns to true.
  EXPECT_TRUE(kx::testsupport::wait_for([&] { return brief.in_step(); }, 5s));
  EXPECT_EQ(brief.quiet_wanted(), 0ms);
}

}  // namespace
}  // namespace kx::device::serial
