/*
 * Checks the counting semaphore on one thread and between threads. A wait takes one from the count
 * or times out at zero; a release adds one and throws beyond the maximum. With a count of one it
 * serves as a lock, and starting from zero it lets one thread wait for another's signal.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/semaphore.h"

namespace FilterSpace {
namespace {

TEST(Semaphore, CountsFromItsInitialCountAndTimesOutWhenEmpty) {
    Semaphore s(2, 3);
    EXPECT_TRUE(s.WaitFor(0));
    EXPECT_TRUE(s.WaitFor(0));
    EXPECT_FALSE(s.WaitFor(5));
    s.Release();
    EXPECT_TRUE(s.WaitFor(0));
}

TEST(Semaphore, RefusesCountsOutOfRangeAndReleaseBeyondTheMaximum) {
    EXPECT_THROW(Semaphore(0, 0), std::invalid_argument);
    EXPECT_THROW(Semaphore(-1, 1), std::invalid_argument);
    EXPECT_THROW(Semaphore(2, 1), std::invalid_argument);
    Semaphore updater(1, 1);
    // The count already stands at its maximum of 1.
    EXPECT_THROW(updater.Release(), std::logic_error);
    updater.Wait();
    updater.Release();
    EXPECT_THROW(updater.Release(), std::logic_error);
}

TEST(Semaphore, AsALockKeepsEveryAdditionOfManyThreads) {
    Semaphore updater(1, 1);
    std::int64_t sum = 0;  // guarded by the updater alone
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                updater.Wait();
                ++sum;
                updater.Release();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(sum, 8000);
}

TEST(Semaphore, WaitWakesWhenAnotherThreadReleases) {
    Semaphore synchronizer(0, 4);
    std::thread worker([&] { synchronizer.Release(); });
    synchronizer.Wait();
    worker.join();
    // Wait used up the only release, whichever thread came first.
    EXPECT_FALSE(synchronizer.WaitFor(0));
}

}  // namespace
}  // namespace FilterSpace
