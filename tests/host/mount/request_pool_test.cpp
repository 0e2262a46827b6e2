/*
 * Tests RequestPool through an Answers recorder. Each submitted Task carries an answer callback
 * that runs its work and then records errno 0, and a fail callback that records the errno it is
 * given. The first test submits from three threads at once and expects every task to be answered
 * exactly once: work that throws runtime_error ends with EIO, and work that throws bad_alloc ends
 * with ENOMEM. The second test keeps the only worker busy behind a promise. It then expects stop
 * to fail the queued tasks and any later submission with EIO, while the running task still gives
 * its own answer.
 */
#include "host/mount/request_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/host/vault/fake_extension.hpp"

namespace ostrel::host {
namespace {

using testing::eventually;

// What each task was answered with: how often, and the last errno (0 for
// its own answer).
struct Answers {
  // Errors start at -1, so a task that was never answered can be told apart from one answered with
  // 0.
  explicit Answers(std::size_t count) : times(count), errors(count, -1) {}

  // If work throws, record(index, 0) is skipped, so any errno kept for that index came through
  // fail.
  RequestPool::Task task(std::size_t index, std::function<void()> work = [] {}) {
    return RequestPool::Task{
        .answer =
            [this, index, work] {
              work();
              record(index, 0);
            },
        .fail = [this, index](int error) { record(index, error); },
    };
  }
  void record(std::size_t index, int error) {
    // Answer and fail run on pool threads, possibly several at once; this mutex is shared with
    // answeredCount.
    std::lock_guard lock(mutex);
    ++times[index];
    errors[index] = error;
  }
  int answeredCount() {
    std::lock_guard lock(mutex);
    int answered = 0;
    // This counts tasks answered at least once, not answers in total, so a double answer cannot
    // reach the target early; exactly-once is checked per request after the pool's scope ends.
    for (int count : times) answered += count > 0 ? 1 : 0;
    return answered;
  }

  std::mutex mutex;
  std::vector<int> times;
  std::vector<int> errors;
};

TEST(RequestPool, AnswersEveryRequestExactlyOnceAlsoWhenItsWorkThrows) {
  constexpr std::size_t count = 300;
  Answers answers(count);
  {
    RequestPool pool(4);
    std::vector<std::thread> submitters;
    for (std::size_t from = 0; from < 3; ++from) {
      submitters.emplace_back([&, from] {
        // Submitter from takes indices from, from+3, from+6 and so on, so the three threads
        // together cover 0 to 299 once each.
        for (std::size_t i = from; i < count; i += 3) {
          std::function<void()> work = [] {};
          // For example, request 7 has 7 % 5 == 2, so it throws bad_alloc and is expected to end
          // with ENOMEM.
          if (i % 5 == 1) work = [] { throw std::runtime_error("broken"); };
          if (i % 5 == 2) work = [] { throw std::bad_alloc(); };
          pool.submit(answers.task(i, work));
        }
      });
    }
    for (auto& thread : submitters) thread.join();
    ASSERT_TRUE(eventually([&] { return answers.answeredCount() == static_cast<int>(count); }));
  }
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(answers.times[i], 1) << "request " << i;
    const int expected = i % 5 == 1 ? EIO : i % 5 == 2 ? ENOMEM : 0;
    EXPECT_EQ(answers.errors[i], expected) << "request " << i;
  }
}

TEST(RequestPool, StopAnswersWhatIsQueuedAndWhatComesAfter) {
  Answers answers(6);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> running{false};
  // With one worker, task 0 occupies it and tasks 1 to 4 wait in the queue.
  RequestPool pool(1);
  pool.submit(answers.task(0, [&] {
    running = true;
    released.wait();
  }));
  ASSERT_TRUE(eventually([&] { return running.load(); }));
  for (std::size_t i = 1; i < 5; ++i) pool.submit(answers.task(i));

  // stop runs on another thread, so this thread can watch the queued tasks fail and only then
  // release task 0.
  std::thread stopping([&] { pool.stop(); });
  // The queued ones are answered while the running one still works.
  ASSERT_TRUE(eventually([&] { return answers.answeredCount() == 4; }));
  release.set_value();
  stopping.join();
  // This is submitted after stop returned; the check below, made without waiting, expects it
  // already failed with EIO.
  pool.submit(answers.task(5));

  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(answers.times[i], 1) << "request " << i;
  EXPECT_EQ(answers.errors[0], 0) << "a running request finishes its own answer";
  for (std::size_t i = 1; i < 6; ++i) EXPECT_EQ(answers.errors[i], EIO) << "request " << i;
}

}  // namespace
}  // namespace ostrel::host
