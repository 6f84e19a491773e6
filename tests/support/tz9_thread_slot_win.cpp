/*
 * ThreadSlot as a TLS index from TlsAlloc, with TLS_OUT_OF_INDEXES marking a failed allocation.
 */
#include <windows.h>

#include "support/tz9_thread_slot.h"

namespace tz9test {

ThreadSlot::ThreadSlot() : taken_(false), index_(TlsAlloc()) { taken_ = index_ != TLS_OUT_OF_INDEXES; }

ThreadSlot::~ThreadSlot() {
    if (taken_) TlsFree(index_);
}

void* ThreadSlot::value() const { return taken_ ? TlsGetValue(index_) : nullptr; }

}  // namespace tz9test
