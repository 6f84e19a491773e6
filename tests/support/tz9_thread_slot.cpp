/*
 * Finds the lowest free slot by taking one and giving it back at once.
 */
#include "support/tz9_thread_slot.h"

namespace tz9test {

long lowest_free_thread_slot() {
    ThreadSlot slot;
    return slot.taken() ? static_cast<long>(slot.index()) : -1;
}

}  // namespace tz9test
