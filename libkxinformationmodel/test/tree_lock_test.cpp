#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "kx/information_model/utility/on_scope_exit.hpp"
#include "kx/information_model/utility/recursive_shared_mutex.hpp"
#include "kx/testsupport/wait.hpp"

namespace {

using kx::information_model::utility::OnScopeExit;
using kx::information_model::utility::recursive_shared_mutex;
using kx::testsupport::wait_for;

TEST(RecursiveSharedMutexTest, WriterRecursesAndOtherThreadsWaitForItsLastUnlock) {
  recursive_shared_mutex mutex;
  mutex.lock();
  mutex.lock_shared();
  mutex.lock();

  std::atomic<bool> reader_in{false};
  std::thread reader([&] {
    mutex.lock_shared();
    reader_in = true;
    mutex.unlock_shared();
  });
  mutex.unlock();
  mutex.unlock_shared();
  // Still held once: the reader must not get in.
  EXPECT_FALSE(wait_for([&] { return reader_in.load(); }, std::chrono::milliseconds(100)));
  mutex.unlock();
  EXPECT_TRUE(wait_for([&] { return reader_in.load(); }));
  reader.join();
}

TEST(RecursiveSharedMutexTest, ReadersShareAndAWriterWaitsForThemToLeave) {
  recursive_shared_mutex mutex;
  std::atomic<int> inside{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      mutex.lock_shared();
      ++inside;
      while (!release) {
        std::this_thread::yield();
      }
      mutex.unlock_shared();
    });
  }
  ASSERT_TRUE(wait_for([&] { return inside.load() == 3; }));

  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    mutex.lock();
    writer_in = true;
    mutex.unlock();
  });
  EXPECT_FALSE(wait_for([&] { return writer_in.load(); }, std::chrono::milliseconds(100)));
  release = true;
  EXPECT_TRUE(wait_for([&] { return writer_in.load(); }));
  writer.join();
  for (auto& reader : readers) {
    reader.join();
  }
}

// Writers change two values together, taking the lock again recursively inside their hold;
// readers must never see them differ.
TEST(RecursiveSharedMutexTest, ReadersNeverSeeAHalfWrittenState) {
  recursive_shared_mutex mutex;
  long x = 0;
  long y = 0;
  std::atomic<bool> stop{false};
  std::atomic<long> torn{0};
  std::atomic<long> reads{0};
  constexpr int READERS = 4;
  std::atomic<int> started{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&] {
      // Start writing only once every reader is running, so reads and writes overlap.
      while (started.load() < READERS) {
        std::this_thread::yield();
      }
      for (int n = 0; n < 2000; ++n) {
        mutex.lock();
        ++x;
        mutex.lock_shared();
        mutex.lock();
        ++y;
        mutex.unlock();
        mutex.unlock_shared();
        mutex.unlock();
      }
    });
  }
  for (int r = 0; r < READERS; ++r) {
    threads.emplace_back([&] {
      bool first = true;
      while (first || !stop) {
        mutex.lock_shared();
        if (x != y) {
          ++torn;
        }
        mutex.unlock_shared();
        ++reads;
        if (first) {
          first = false;
          ++started;
        }
      }
    });
  }
  threads[0].join();
  threads[1].join();
  stop = true;
  for (std::size_t i = 2; i < threads.size(); ++i) {
    threads[i].join();
  }
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(x, 4000);
  EXPECT_EQ(y, 4000);
  EXPECT_GE(reads.load(), READERS);
}

// A waiting writer holds back threads that do not hold the lock yet, so a stream of readers
// cannot starve it, while a thread that holds it shared may take it shared again (it would wait
// for itself otherwise).
TEST(RecursiveSharedMutexTest, AWaitingWriterHoldsNewReadersBackButNotAHolderTakingItAgain) {
  recursive_shared_mutex mutex;
  mutex.lock_shared();
  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    mutex.lock();
    writer_in = true;
    mutex.unlock();
  });
  // The writer waits for the shared hold; a newcomer must not get past it.
  std::atomic<bool> newcomer_in{false};
  std::thread newcomer([&] {
    // Refused once the writer waits (a hold taken before that is given back at once).
    ASSERT_TRUE(wait_for([&] {
      if (mutex.try_lock_shared()) {
        mutex.unlock_shared();
        return false;
      }
      return true;
    }));
    mutex.lock_shared();
    newcomer_in = true;
    mutex.unlock_shared();
  });
  EXPECT_FALSE(wait_for([&] { return newcomer_in.load() || writer_in.load(); }, std::chrono::milliseconds(100)));
  mutex.lock_shared();  // the holder again: no deadlock
  EXPECT_FALSE(mutex.try_lock());
  mutex.unlock_shared();
  EXPECT_FALSE(writer_in.load());
  mutex.unlock_shared();
  EXPECT_TRUE(wait_for([&] { return writer_in.load() && newcomer_in.load(); }));
  writer.join();
  newcomer.join();
}

// The standard scoped locks work on the lock; the try operations take a free lock and refuse a
// held one, the writer's own holds counting as recursion.
TEST(RecursiveSharedMutexTest, StandardScopedLocksAndTryOperations) {
  recursive_shared_mutex mutex;
  {
    const std::unique_lock<recursive_shared_mutex> exclusive(mutex);
    const std::shared_lock<recursive_shared_mutex> again(mutex);  // the writer's shared hold
    std::thread other([&] {
      EXPECT_FALSE(mutex.try_lock());
      EXPECT_FALSE(mutex.try_lock_shared());
    });
    other.join();
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
  }
  {
    const std::shared_lock<recursive_shared_mutex> shared(mutex);
    std::thread other([&] {
      EXPECT_FALSE(mutex.try_lock());
      std::shared_lock<recursive_shared_mutex> second(mutex, std::try_to_lock);
      EXPECT_TRUE(second.owns_lock());
    });
    other.join();
  }
  std::unique_lock<recursive_shared_mutex> exclusive(mutex, std::try_to_lock);
  EXPECT_TRUE(exclusive.owns_lock());
}

#ifndef NDEBUG
TEST(RecursiveSharedMutexDeathTest, UpgradeFromSharedAborts) {
  EXPECT_DEATH(
      {
        recursive_shared_mutex mutex;
        mutex.lock_shared();
        mutex.lock();
      },
      "upgrade is not supported");
}
#endif

TEST(OnScopeExitTest, RunsInReverseOrderOfRegistration) {
  std::string trace;
  {
    OnScopeExit guard([&] { trace += "f"; });
    guard += [&] { trace += "g"; };
    guard += [&] { trace += "h"; };
  }
  EXPECT_EQ(trace, "hgf");
}

TEST(OnScopeExitTest, DismissAndMoveRunNothingTwice) {
  std::string trace;
  {
    OnScopeExit guard([&] { trace += "f"; });
    guard.dismiss();
    guard += [&] { trace += "later"; };
  }
  EXPECT_EQ(trace, "later");

  trace.clear();
  {
    OnScopeExit outer([&] { trace += "once"; });
    OnScopeExit moved(std::move(outer));
  }
  EXPECT_EQ(trace, "once");
}

}  // namespace
