#include "kq_lock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Counts under the hooks of a set from several threads: with real locks no increment
// is lost, and the set's own create/delete pair is used.
TEST(KqLock, LibLockSerialisesThreads) {
    const LibLock& hooks = g_lib_lock;
    std::mutex* m = hooks.creat();
    ASSERT_NE(m, nullptr);
    long count = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                EXPECT_TRUE(hooks.lock(m));
                ++count;
                EXPECT_TRUE(hooks.un_lock(m));
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(count, 40000);
    hooks.del(m);
}

TEST(KqLock, NoneLockMakesNothingAndAlwaysSucceeds) {
    std::mutex* m = g_lib_none_lock.creat();
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(g_lib_none_lock.lock(m));
    EXPECT_TRUE(g_lib_none_lock.un_lock(m));
    g_lib_none_lock.del(m);
}

TEST(KqLock, NullLockIsRefusedNotDereferenced) {
    EXPECT_FALSE(kq_lock_lock(nullptr));
    EXPECT_FALSE(kq_lock_unlock(nullptr));
    kq_lock_del(nullptr);
}

}  // namespace
