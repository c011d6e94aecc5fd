/*
 * Tests ConcurrentQueue. A capacity parameter bounds it (0 meaning no limit), push reports
 * refusal, and pop and front block, optionally with a timeout that throws QueueTimeoutException.
 * front_all copies every element and pop_front(n) removes a batch. wait_until_empty blocks until
 * the queue empties. destroy discards queued elements, wakes every waiter with
 * QueueDestroyedException, and makes later calls fail. Concurrency tests check that each element
 * reaches exactly one consumer in each producer's order, and that move-only elements work.
 */
#include "kx/gateway/concurrent_queue.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kx/testsupport/wait.hpp"

namespace kx::gateway {
namespace {

using namespace std::chrono_literals;

TEST(ConcurrentQueueTest, BoundedQueueRefusesWhenFullAndAcceptsAfterPop) {
  // Capacity 100: the 101st push is refused and not queued, and one pop makes room again.
  ConcurrentQueue<int, 100> queue;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(queue.push(i));
  }
  EXPECT_FALSE(queue.push(100));
  EXPECT_EQ(queue.size(), 100U);
  EXPECT_EQ(queue.pop(), 0);
  EXPECT_TRUE(queue.push(101));
  for (int expected = 1; expected < 100; ++expected) {
    EXPECT_EQ(queue.pop(), expected);
  }
  // 101 was pushed after the refusal, so it comes out after the 99 earlier elements: the order
  // stays first-in first-out.
  EXPECT_EQ(queue.pop(), 101);
}

TEST(ConcurrentQueueTest, UnboundedQueueNeverRefusesWhileRunning) {
  ConcurrentQueue<std::string, 0> queue;
  // 20000 pushes, far beyond the bounded case, show that capacity 0 means no limit.
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(queue.push(std::to_string(i)));
  }
  EXPECT_EQ(queue.size(), 20000U);
  EXPECT_EQ(queue.pop(), "0");
}

TEST(ConcurrentQueueTest, PopWithTimeoutThrowsWhenNothingArrives) {
  ConcurrentQueue<int> queue;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(queue.pop(500ms), QueueTimeoutException);
  // The timeout is a lower bound: the call does not return early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  // The queue stays usable.
  EXPECT_TRUE(queue.push(7));
  EXPECT_EQ(queue.pop(500ms), 7);
}

TEST(ConcurrentQueueTest, PushDuringTimedWaitIsReturned) {
  ConcurrentQueue<int> queue;
  // The yield only gives the consumer a chance to block first. If the push comes before the pop,
  // the result is still 42.
  auto consumer = std::async(std::launch::async, [&queue] { return queue.pop(10s); });
  std::this_thread::yield();
  ASSERT_TRUE(queue.push(42));
  EXPECT_EQ(consumer.get(), 42);
}

TEST(ConcurrentQueueTest, DestroyWakesEveryWaiterAndEndsTheQueue) {
  ConcurrentQueue<int> queue;
  std::atomic<int> started{0};
  // Each waiter counts itself as started and returns true only when its blocking call ended with
  // QueueDestroyedException; a normal return gives false.
  auto waiter = [&](auto operation) {
    return std::async(std::launch::async, [&, operation] {
      ++started;
      try {
        operation();
      } catch (const QueueDestroyedException&) {
        return true;
      }
      return false;
    });
  };
  auto pop = waiter([&] { queue.pop(); });
  auto timed_pop = waiter([&] { queue.pop(60s); });
  auto front = waiter([&] { queue.front(); });
  // Waiting until all three have started makes destroy likely to hit calls that are already
  // blocked.
  ASSERT_TRUE(kx::testsupport::wait_for([&] { return started == 3; }));
  queue.destroy();
  EXPECT_TRUE(pop.get());
  EXPECT_TRUE(timed_pop.get());
  EXPECT_TRUE(front.get());

  // After destroy, push refuses and every blocking call throws at once instead of waiting.
  EXPECT_FALSE(queue.push(1));
  EXPECT_THROW(queue.pop(), QueueDestroyedException);
  EXPECT_THROW(queue.pop(10s), QueueDestroyedException);
  EXPECT_THROW(queue.wait_until_empty(), QueueDestroyedException);
  queue.destroy();  // harmless again
}

TEST(ConcurrentQueueTest, ElementsQueuedAtDestroyAreNeverReturned) {
  ConcurrentQueue<int> queue;
  queue.push(1);
  queue.push(2);
  queue.destroy();
  // The two queued elements are discarded, not left for consumers.
  EXPECT_EQ(queue.size(), 0U);
  EXPECT_THROW(queue.pop(), QueueDestroyedException);
}

TEST(ConcurrentQueueTest, FrontWaitsAndLeavesTheElementQueued) {
  ConcurrentQueue<std::string> queue;
  // The timed front fails on the empty queue before the untimed reader is started.
  EXPECT_THROW(queue.front(100ms), QueueTimeoutException);
  auto reader = std::async(std::launch::async, [&queue] { return queue.front(); });
  queue.push("first");
  queue.push("second");
  EXPECT_EQ(reader.get(), "first");
  // front returned "first" without removing it, so both elements are still queued.
  EXPECT_EQ(queue.size(), 2U);
  EXPECT_EQ(queue.pop(), "first");
  EXPECT_EQ(queue.front(), "second");
}

// A batch consumer: copies of everything queued, removed only after the batch, and a waiter for
// the empty queue released only by that removal.
TEST(ConcurrentQueueTest, FrontAllCopiesEveryQueuedElementAndPopFrontRemovesTheBatch) {
  ConcurrentQueue<std::string> queue;
  EXPECT_THROW(queue.front_all(100ms), QueueTimeoutException);
  queue.push("a");
  queue.push("b");
  const std::vector<std::string> batch = queue.front_all();
  EXPECT_EQ(batch, (std::vector<std::string>{"a", "b"}));
  queue.push("c");
  auto emptied = std::async(std::launch::async, [&queue] { queue.wait_until_empty(); });
  // pop_front takes the batch size, not the queue size. "c", pushed after the copy, stays queued
  // and keeps the waiter blocked.
  queue.pop_front(batch.size());
  EXPECT_EQ(queue.front_all(), std::vector<std::string>{"c"});
  EXPECT_EQ(emptied.wait_for(50ms), std::future_status::timeout);
  // Asking for more than is queued empties the queue without throwing, which releases
  // wait_until_empty.
  queue.pop_front(5);  // more than are queued
  emptied.get();
  queue.destroy();
  EXPECT_THROW(queue.pop_front(1), QueueDestroyedException);
  EXPECT_THROW(queue.front_all(), QueueDestroyedException);
}

TEST(ConcurrentQueueTest, WaitUntilEmptyReturnsOnceConsumersTookEverything) {
  ConcurrentQueue<int> queue;
  queue.wait_until_empty();  // empty already
  for (int i = 0; i < 50; ++i) {
    queue.push(i);
  }
  std::atomic<int> consumed{0};
  // The sleep after each pop keeps the consumer behind the emptying. After the 50th pop empties
  // the queue, at least 49 increments have happened.
  std::thread consumer([&] {
    for (int i = 0; i < 50; ++i) {
      queue.pop();
      std::this_thread::sleep_for(1ms);
      ++consumed;
    }
  });
  queue.wait_until_empty();
  EXPECT_GE(consumed.load(), 49);  // the last pop emptied the queue before its sleep
  EXPECT_TRUE(queue.empty());
  consumer.join();
}

TEST(ConcurrentQueueTest, WaitUntilEmptyThrowsWhenTheQueueIsDestroyedDuringTheWait) {
  ConcurrentQueue<int> queue;
  queue.push(1);
  queue.push(2);
  std::atomic<bool> waiting{false};
  auto waiter = std::async(std::launch::async, [&] {
    waiting = true;
    queue.wait_until_empty();
  });
  // The flag is set just before the call, so the 50 ms timeout below shows the waiter is blocked
  // on the non-empty queue.
  ASSERT_TRUE(kx::testsupport::wait_for([&] { return waiting.load(); }));
  // Not woken by anything but destroy: the elements stay queued.
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  queue.destroy();
  EXPECT_THROW(waiter.get(), QueueDestroyedException);
}

TEST(ConcurrentQueueTest, EveryElementReachesExactlyOneConsumerInPushOrder) {
  // 4 producers times 5000 elements make 20000 pairs of (producer, index), taken by 3 consumers.
  constexpr int PRODUCERS = 4;
  constexpr int PER_PRODUCER = 5000;
  ConcurrentQueue<std::pair<int, int>> queue;
  std::vector<std::vector<std::pair<int, int>>> seen(3);
  std::vector<std::thread> consumers;
  for (auto& out : seen) {
    consumers.emplace_back([&queue, &out] {
      try {
        while (true) {
          out.push_back(queue.pop());
        }
      } catch (const QueueDestroyedException&) {
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < PRODUCERS; ++p) {
    producers.emplace_back([&queue, p] {
      for (int i = 0; i < PER_PRODUCER; ++i) {
        queue.push({p, i});
      }
    });
  }
  for (auto& t : producers) {
    t.join();
  }
  // destroy discards queued elements, so draining first is what lets every pushed pair reach a
  // consumer.
  queue.wait_until_empty();
  queue.destroy();
  for (auto& t : consumers) {
    t.join();
  }
  std::vector<int> count(PRODUCERS * PER_PRODUCER, 0);
  for (const auto& out : seen) {
    std::vector<int> last(PRODUCERS, -1);
    for (const auto& [p, i] : out) {
      // p * 5000 + i gives each pair its own slot; for example, producer 2's element 7 lands in
      // slot 10007.
      ++count[p * PER_PRODUCER + i];
      // Within one consumer, a producer's indices must rise. Each producer pushes from one thread,
      // so this follows from first-in first-out order.
      EXPECT_GT(i, last[p]) << "consumer saw producer " << p << " out of order";
      last[p] = i;
    }
  }
  for (std::size_t k = 0; k < count.size(); ++k) {
    ASSERT_EQ(count[k], 1) << "element " << k;
  }
}

TEST(ConcurrentQueueTest, MoveOnlyElements) {
  // push takes the pointer by move and pop returns it by value, so no copy of the element type is
  // needed.
  ConcurrentQueue<std::unique_ptr<int>> queue;
  queue.push(std::make_unique<int>(5));
  EXPECT_EQ(*queue.pop(), 5);
}

}  // namespace
}  // namespace kx::gateway
