/*
 * Checks that xTaskCreate runs its function once on a registry thread named after the task, with a
 * handle MyThread::join accepts. A null name or handle is tolerated, and the thread then reads
 * "null_t". A null function starts nothing and empties the handle.
 */
#include "private/FreeRTOS/task.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct TaskProbe {
    std::string name;
    int runs = 0;
};

void probe_task(void* arg) {
    TaskProbe* probe = static_cast<TaskProbe*>(arg);
    probe->name = MyThread::get_name();
    probe->runs++;
}

TEST(Task, RunsOnANamedRegistryThreadJoinedByItsHandle) {
    TaskProbe probe;
    TaskHandle_t handle;
    xTaskCreate(probe_task, "kq_timer_solve_t", 4096, &probe, 3, &handle);
    ASSERT_NE(handle, TaskHandle_t());
    MyThread::join(handle);
    EXPECT_EQ(probe.runs, 1);
    EXPECT_EQ(probe.name, "kq_timer_solve_t");
}

TEST(Task, HandleAndNameAreOptional) {
    TaskProbe probe;
    xTaskCreate(probe_task, nullptr, 0, &probe, 0, nullptr);
    // With no handle returned, joinall is the only way to wait for the task.
    MyThread::joinall();
    EXPECT_EQ(probe.runs, 1);
    EXPECT_EQ(probe.name, "null_t");
}

TEST(Task, NullTaskStartsNothing) {
    // Seeded with the current thread's id, so the check proves xTaskCreate overwrote it.
    TaskHandle_t handle = std::this_thread::get_id();
    xTaskCreate(nullptr, "none", 0, nullptr, 0, &handle);
    EXPECT_EQ(handle, TaskHandle_t());
}

}  // namespace
