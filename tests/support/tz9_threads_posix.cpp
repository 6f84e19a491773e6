/*
 * Counts this process's threads as the entries of /proc/self/task.
 */
#include <dirent.h>

#include "support/tz9_threads.h"

namespace tz9test {

int own_thread_count() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    int n = 0;
    while (const dirent* entry = readdir(tasks))
        if (entry->d_name[0] != '.') ++n;
    closedir(tasks);
    return n;
}

}  // namespace tz9test
