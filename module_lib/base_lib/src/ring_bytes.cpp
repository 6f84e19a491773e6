/*
 * Keeps a byte queue in one flat array indexed by start and end. Content never wraps: an append
 * that would reach the array's end first moves the kept bytes down to offset 0. Every changing
 * call runs under the optional lock hooks through RingGuard and then publishes the stored count to
 * the embedded container. ring_bytes_put makes room by dropping the oldest bytes, line_bytes_put
 * cuts the input to the free room, and ring_bytes_put_front prepends or refuses.
 * line_bytes_get_addr and line_bytes_rejust let a caller read or fill the array directly and then
 * set the indices itself.
 */
#include "base_lib/ring_bytes.h"

#include <algorithm>
#include <cstring>

#include "base_lib/c_str_view.h"
#include "base_lib/relaxed_field.h"
#include "kq_log.h"

namespace {

// Holds the hook lock for one operation; `ok` is false when the hook refused it.
class RingGuard {
public:
    // With no hooks ok_ starts true. Otherwise it holds the lock hook's answer, and the destructor
    // unlocks only a lock that was actually taken.
    explicit RingGuard(RingBytes* rb) : rb_(rb), ok_(!rb->use_lock || rb->lib_lock.lock(rb->lock)) {}
    ~RingGuard() {
        if (rb_->use_lock && ok_) rb_->lib_lock.un_lock(rb_->lock);
    }
    RingGuard(const RingGuard&) = delete;
    RingGuard& operator=(const RingGuard&) = delete;
    bool ok() const { return ok_; }

private:
    RingBytes* rb_;
    bool ok_;
};

// The size queries read the indices without the lock, so they are stored atomically.
void set_indices(RingBytes* rb, uint32_t start, uint32_t end) {
    relaxed_store(&rb->start, start);
    relaxed_store(&rb->end, end);
}

// Both indices are read without the lock, so a racing update can leave end below start. The signed
// difference is then clamped to 0 rather than read as a huge count.
int32_t stored(const RingBytes* rb) {
    const int32_t n = static_cast<int32_t>(relaxed_load(&rb->end) - relaxed_load(&rb->start));
    return n < 0 ? 0 : n;
}

// Copies the current byte count into the container after each change, so container users see the
// same size as ring_bytes_get_size.
void publish(RingBytes* rb) { kq_container_update_size(&rb->container, stored(rb)); }

// Every operation names a missing ring the same way, under its own name.
bool ring_present(const RingBytes* rb, const char* func) {
    if (rb == nullptr) kq_assert_str_out(func, __FILE__, __LINE__, "ring_bytes", "");
    return rb != nullptr;
}

// Hooks are all or nothing. A partial set is rejected at creation, so RingGuard and release call
// lock, un_lock and del without null checks.
bool hooks_complete(const LibLock* l) { return l->creat && l->del && l->lock && l->un_lock; }

RingBytes* ring_bytes_creat_inter(RingBytes* rb, uint8_t* data, int32_t size, const LibLock* lib_lock) {
    KQ_ASSERT_STR(rb, "");
    KQ_ASSERT_STR(data, "");
    if (rb == nullptr || data == nullptr) return nullptr;
    // Zeroing first leaves use_lock false and both indices 0 when no hooks are given.
    memset(rb, 0, sizeof *rb);
    if (lib_lock) {
        rb->lib_lock = *lib_lock;
        rb->lock = rb->lib_lock.creat();
        rb->use_lock = true;
    }
    kq_container_init(&rb->container, size, false);
    rb->max_size = size;
    rb->data = data;
    set_indices(rb, 0, 0);
    return rb;
}

bool creat_args_ok(int32_t size, const LibLock* lib_lock) {
    KQ_ASSERT_RETURN(size > 0, false);
    KQ_ASSERT_RETURN(lib_lock == nullptr || hooks_complete(lib_lock), false);
    return true;
}

}  // namespace

RingBytes* ring_bytes_creat(int32_t size, FuncAlloc alloc, const LibLock* lib_lock) {
    if (!creat_args_ok(size, lib_lock)) return nullptr;
    KQ_ASSERT_RETURN(alloc, nullptr);
    auto* block = static_cast<uint8_t*>(alloc(sizeof(RingBytes) + static_cast<size_t>(size)));
    // A failed allocation still passes through ring_bytes_creat_inter with null pointers, so its
    // assertions log the failure before it returns nullptr.
    if (block == nullptr) return ring_bytes_creat_inter(nullptr, nullptr, size, lib_lock);
    // The record and its storage share one block, with the storage directly after the record, so
    // ring_bytes_del frees both with one call.
    return ring_bytes_creat_inter(reinterpret_cast<RingBytes*>(block), block + sizeof(RingBytes), size, lib_lock);
}

RingBytes* ring_bytes_creat_static(int32_t size, void* addr, int32_t addr_len, const LibLock* lib_lock) {
    KQ_ASSERT_STR(addr, "creatStatic rb null");
    if (addr == nullptr || !creat_args_ok(size, lib_lock)) return nullptr;
    // The record follows the storage; it moves up to its alignment if the size is odd.
    const uintptr_t record_at = reinterpret_cast<uintptr_t>(addr) + static_cast<uintptr_t>(size);
    // Example, if alignof(RingBytes) is 8: addr 0x1000 with size 13 puts the record at 0x100D, so
    // pad is 3 and addr_len must cover 16 bytes plus the record.
    const int64_t pad = static_cast<int64_t>((alignof(RingBytes) - record_at % alignof(RingBytes)) % alignof(RingBytes));
    if (static_cast<int64_t>(addr_len) < static_cast<int64_t>(size) + pad + static_cast<int64_t>(sizeof(RingBytes))) {
        kq_assert_return_out(__func__, __FILE__, __LINE__, "addr_len >= size + sizeof(struct _RingBytes)", "nullptr");
        return nullptr;
    }
    auto* storage = static_cast<uint8_t*>(addr);
    return ring_bytes_creat_inter(reinterpret_cast<RingBytes*>(storage + size + pad), storage, size, lib_lock);
}

namespace {

// The checks every append makes before it takes the lock.
bool put_args_ok(const RingBytes* rb, const void* data, int32_t n, const char* func) {
    if (!ring_present(rb, func) || n <= 0) return false;
    if (data == nullptr) {
        kq_log_out("(%lld) %s: data is null\n", static_cast<long long>(get_cur_time_ms_stamp()), func);
        return false;
    }
    return true;
}

// Appends n bytes: with drop_old the oldest bytes make room, otherwise n is cut to the
// free room. Moves the content to offset 0 when the tail has no room.
int32_t append(RingBytes* rb, const uint8_t* in, int32_t n, bool drop_old) {
    RingGuard guard(rb);
    if (!guard.ok()) return 0;
    uint32_t start = rb->start;
    uint32_t end = rb->end;
    // An empty ring goes back to offset 0, so the whole array becomes free tail.
    if (end == start) start = end = 0;
    const uint32_t size = end - start;
    // Without drop_old, n shrinks to the free room. With drop_old, n may exceed the free room, and
    // the surplus oldest bytes are lost below.
    if (!drop_old) n = std::min(n, rb->max_size - static_cast<int32_t>(size));
    if (n <= 0) return 0;
    // Also taken when the data would end exactly at max_size. keep is the number of newest stored
    // bytes that fit beside the n new ones. Example: max_size 10, start 2, end 8, n 5 with
    // drop_old: keep is min(5, 6) = 5, bytes 3..7 move to 0..4, the new bytes fill 5..9, and the
    // oldest byte is lost.
    if (end + static_cast<uint32_t>(n) >= static_cast<uint32_t>(rb->max_size)) {
        const uint32_t keep = std::min(static_cast<uint32_t>(rb->max_size - n), size);
        memmove(rb->data, rb->data + end - keep, keep);
        start = 0;
        end = keep;
    }
    memcpy(rb->data + end, in, static_cast<size_t>(n));
    set_indices(rb, start, end + static_cast<uint32_t>(n));
    publish(rb);
    return n;
}

}  // namespace

int32_t ring_bytes_put(RingBytes* rb, const void* data, int32_t n) {
    if (!put_args_ok(rb, data, n, __func__)) return 0;
    const auto* in = static_cast<const uint8_t*>(data);
    // Input longer than the whole array keeps only its last max_size bytes, which then replace
    // everything stored.
    if (n > rb->max_size) {
        in += n - rb->max_size;
        n = rb->max_size;
    }
    return append(rb, in, n, true);
}

int32_t line_bytes_put(RingBytes* rb, const void* data, int32_t n) {
    if (!put_args_ok(rb, data, n, __func__)) return 0;
    return append(rb, static_cast<const uint8_t*>(data), n, false);
}

int32_t ring_bytes_put_front(RingBytes* rb, const void* data, int32_t n) {
    if (!put_args_ok(rb, data, n, __func__)) return 0;
    RingGuard guard(rb);
    if (!guard.ok()) return 0;
    const uint32_t start = rb->start;
    const uint32_t end = rb->end;
    const uint32_t size = end - start;
    // Prepending never drops anything. Without room for all n bytes, the call stores nothing and
    // returns 0.
    if (static_cast<int64_t>(size) + n > rb->max_size) {
        KQ_LOG("ring_bytes_put_front fail");
        return 0;
    }
    const auto count = static_cast<uint32_t>(n);
    if (size == 0) {
        memcpy(rb->data, data, count);
        set_indices(rb, 0, count);
    } else if (start >= count) {
        // There is enough free space before start, so the bytes go just below it and nothing
        // moves.
        memcpy(rb->data + start - count, data, count);
        set_indices(rb, start - count, end);
    } else {
        // Otherwise the stored bytes shift up by n to open a gap at offset 0. The size check above
        // guarantees that they fit.
        memmove(rb->data + count, rb->data + start, size);
        memcpy(rb->data, data, count);
        set_indices(rb, 0, count + size);
    }
    publish(rb);
    return n;
}

namespace {
// Copies the first min(n, size) bytes (all for negative n); consumes them when asked.
int32_t take_front(RingBytes* rb, void* dst, int32_t n, bool consume, const char* func) {
    if (!ring_present(rb, func) || n == 0) return 0;
    RingGuard guard(rb);
    if (!guard.ok()) return 0;
    const uint32_t start = rb->start;
    const int32_t size = stored(rb);
    // A negative n asks for everything stored, and an n above the stored count is cut to it. With
    // consume false the start index stays put, which is how ring_bytes_get_try peeks.
    const int32_t count = (n < 0 || n > size) ? size : n;
    // A null dst skips the copy, which lets ring_bytes_pop discard bytes.
    if (dst && count > 0) memcpy(dst, rb->data + start, static_cast<size_t>(count));
    if (consume) {
        // Only start advances. The freed front space is reclaimed when an append finds the ring
        // empty or compacts it.
        relaxed_store(&rb->start, start + static_cast<uint32_t>(count));
        publish(rb);
    }
    return count;
}
}  // namespace

int32_t ring_bytes_get(RingBytes* rb, void* dst, int32_t n) { return take_front(rb, dst, n, true, __func__); }

int32_t ring_bytes_get_try(RingBytes* rb, void* dst, int32_t n) { return take_front(rb, dst, n, false, __func__); }

int32_t ring_bytes_pop(RingBytes* rb, int32_t n) {
    // Unlike ring_bytes_get, a negative n pops nothing rather than everything.
    if (n < 1) return 0;
    return take_front(rb, nullptr, n, true, __func__);
}

void ring_bytes_cls(RingBytes* rb) {
    if (!ring_present(rb, __func__)) return;
    RingGuard guard(rb);
    if (!guard.ok()) return;
    set_indices(rb, 0, 0);
    // The storage is zeroed as well as the indices.
    memset(rb->data, 0, static_cast<size_t>(rb->max_size));
    publish(rb);
}

int32_t ring_bytes_find(RingBytes* rb, const void* pattern, int32_t pattern_len) {
    if (!ring_present(rb, __func__) || pattern == nullptr || pattern_len <= 0) return -1;
    RingGuard guard(rb);
    if (!guard.ok()) return -1;
    // Searches only the stored span from start to end and returns c_str_view_find_str's result.
    // Bad arguments or a refused lock give -1.
    const CStrView stored_view = c_str_view_arr(reinterpret_cast<const char*>(rb->data + rb->start), stored(rb));
    return c_str_view_find_str(stored_view, c_str_view_arr(static_cast<const char*>(pattern), pattern_len));
}

int32_t line_bytes_get_addr(RingBytes* rb, uint8_t** addr) {
    if (!ring_present(rb, __func__)) return 0;
    // Takes no lock, so the pointer and count are a snapshot. The pointer goes stale when a later
    // append moves the content down to offset 0.
    if (addr) *addr = rb->data + relaxed_load(&rb->start);
    return stored(rb);
}

int32_t line_bytes_rejust(RingBytes* rb, uint32_t start, uint32_t end) {
    if (!ring_present(rb, __func__)) return -1;
    // The caller sets the indices after writing into the array obtained from line_bytes_get_addr.
    // Bad indices give -1, while a refused lock gives 0.
    KQ_ASSERT_RETURN(start <= end && end <= static_cast<uint32_t>(rb->max_size), -1);
    RingGuard guard(rb);
    if (!guard.ok()) return 0;
    set_indices(rb, start, end);
    publish(rb);
    return stored(rb);
}

int32_t ring_bytes_get_size(const RingBytes* rb) {
    return ring_present(rb, __func__) ? stored(rb) : 0;
}

int32_t ring_bytes_get_max_size(const RingBytes* rb) {
    return ring_present(rb, __func__) ? rb->max_size : 0;
}

T_Container* ring_bytes_get_container(RingBytes* rb) {
    return ring_present(rb, __func__) ? &rb->container : nullptr;
}

namespace {
void release(RingBytes* rb) {
    kq_container_deinit(&rb->container);
    // The lock is deleted only when hooks were given at creation.
    if (rb->use_lock) rb->lib_lock.del(rb->lock);
}
}  // namespace

void ring_bytes_del(RingBytes* rb, FuncFree free_func) {
    if (!ring_present(rb, __func__)) return;
    release(rb);
    if (free_func) free_func(rb);
}

void ring_bytes_del_static(RingBytes* rb) {
    if (!ring_present(rb, __func__)) return;
    release(rb);
    // Only the record is cleared; the caller still owns the storage.
    memset(rb, 0, sizeof *rb);
}

// Has the parser read hook's shape (context, buffer, count) and consumes what it returns, so a
// ring passed as a MsgParser's ex_arg can feed that parser.
int32_t ring_bytes_read_cb(void* rb, void* dst, int32_t n) { return ring_bytes_get(static_cast<RingBytes*>(rb), dst, n); }
