#include "base_lib/msg_parser.h"

#include <atomic>
#include <cstring>

#include "kq_log.h"

namespace {

// One flag for every parser in the process: a run of garbage logs only its first
// mismatch. Parsers run on several connection threads, so it is atomic.
std::atomic<bool> g_start_cmp_log{true};

constexpr uint8_t k_silent_byte = 0xAB;

void assert_line(const char* func, bool ok, const char* cond) {
    if (!ok) kq_assert_str_out(func, __FILE__, __LINE__, cond, "");
}

// Logs every unmet condition, then says whether the parser can be built at all.
bool attr_ok(const T_MParserNew* attr) {
    const char* func = "msg_parser_creat_inter";
    assert_line(func, attr->header_len > 0, "attr->header_len > 0");
    assert_line(func, attr->start_len > 0, "attr->start_len > 0");
    assert_line(func, attr->get_len_cb != nullptr, "attr->get_len_cb");
    assert_line(func, attr->msg_read_cb != nullptr, "attr->msg_read_cb");
    assert_line(func, attr->start != nullptr, "attr->start");
    assert_line(func, attr->start_len <= attr->header_len, "attr->start_len <= attr->header_len");
    assert_line(func, attr->header_len <= attr->max_len, "attr->header_len <= attr->max_len");
    return attr->start_len > 0 && attr->header_len > 0 && attr->get_len_cb && attr->msg_read_cb && attr->start &&
           attr->start_len <= attr->header_len && attr->header_len <= attr->max_len;
}

uint32_t block_room(const T_MParserNew* attr) {
    return static_cast<uint32_t>(attr->start_len) + static_cast<uint32_t>(attr->max_len);
}

// The start search from the first byte of the frame buffer.
void to_search(MsgParser* p) {
    p->header = false;
    p->need = static_cast<uint32_t>(p->attr.header_len);
    p->offset = 0;
    p->spent = 0;
}

// Idle with nothing held: creation, reconfiguration and msg_parser_reset.
void InitState(MsgParser* p) {
    to_search(p);
    p->held = 0;
}

// Back to the start search over the held bytes from `from` on.
void restart_at(MsgParser* p, uint32_t from) {
    auto* msg = static_cast<uint8_t*>(p->msg);
    const uint32_t held = p->held;
    if (from > held) from = held;
    memmove(msg, msg + from, held - from);
    p->held = held - from;
    to_search(p);
}

// A frame was handed out: it stays readable until the next call, which drops it.
void frame_out(MsgParser* p) {
    const uint32_t length = p->offset;
    to_search(p);
    p->spent = length;
}

MsgParser* msg_parser_creat_inter(const T_MParserNew* attr, void* block) {
    auto* p = static_cast<MsgParser*>(block);
    auto* area = static_cast<uint8_t*>(block) + sizeof(MsgParser);
    const T_MParserNew copy = *attr;  // attr may be this parser's own configuration
    memmove(area, copy.start, static_cast<size_t>(copy.start_len));
    p->attr = copy;
    p->attr.start = area;
    p->msg = area + copy.start_len;
    p->block_room = block_room(&copy);
    InitState(p);
    return p;
}

// The hook's count, never negative and never more than asked.
uint32_t read_some(MsgParser* p, uint32_t offset, uint32_t count) {
    int32_t got = p->attr.msg_read_cb(p->attr.ex_arg, static_cast<uint8_t*>(p->msg) + offset,
                                      static_cast<int32_t>(count));
    if (got <= 0) return 0;
    return static_cast<uint32_t>(got) > count ? count : static_cast<uint32_t>(got);
}

// A byte that breaks the start match: logs the first mismatch of a run of garbage
// (a matching start byte re-arms the line; 0xAB never logs).
void msg_start_cmp(const MsgParser* p, uint8_t byte, uint32_t index) {
    const uint8_t expect = p->attr.start[index];
    if (byte != k_silent_byte && g_start_cmp_log.exchange(false, std::memory_order_relaxed)) {
        KQ_LOG("%d, src %x,%c expect: %x\n", static_cast<int>(index), byte, byte, expect);
    }
}

// After a mismatch at `at`, the matched start bytes plus the breaking byte are
// msg[0..at]. Keeps their longest suffix that is itself a start prefix (so a truncated
// frame directly followed by a whole one loses nothing) and the bytes held after them.
void resync(MsgParser* p, uint32_t at) {
    auto* msg = static_cast<uint8_t*>(p->msg);
    uint32_t keep = at;  // candidate lengths at..1 (the whole run cannot match)
    for (; keep > 0; --keep) {
        if (memcmp(msg + at + 1 - keep, p->attr.start, keep) == 0) break;
    }
    if (keep > 0) g_start_cmp_log.store(true, std::memory_order_relaxed);
    const uint32_t drop = at + 1 - keep;
    memmove(msg, msg + drop, p->held - drop);
    p->held = p->held - drop;
    p->offset = keep;
    p->need = static_cast<uint32_t>(p->attr.header_len) - keep;
}

// Header complete: accept it and set the body phase, or reject it.
bool ToMidState(MsgParser* p) {
    p->header = true;
    const int32_t msg_length = p->attr.get_len_cb(p->msg);
    if (msg_length < 0) return false;
    if (p->offset != static_cast<uint32_t>(p->attr.header_len)) {
        kq_assert_str_out(__func__, __FILE__, __LINE__, "p->offset == p->attr.header_len", "");
    }
    if (msg_length > p->attr.max_len) {
        kq_assert_str_out(__func__, __FILE__, __LINE__, "msg_length <= p->attr.max_len", "");
        return false;
    }
    if (msg_length < p->attr.header_len) return false;
    p->need = static_cast<uint32_t>(msg_length - p->attr.header_len);
    p->offset = static_cast<uint32_t>(p->attr.header_len);
    return true;
}

bool ToLastState(const MsgParser* p) { return p->header && p->need == 0; }

// Makes the frame buffer hold `upto` bytes where it can: the bytes already held first,
// then one request to the hook for the rest. Returns how many it holds up to `upto`.
uint32_t fill_to(MsgParser* p, uint32_t upto) {
    if (p->held < upto) p->held = p->held + read_some(p, p->held, upto - p->held);
    return p->held < upto ? p->held : upto;
}

void* msg_parser_read_inter(MsgParser* p) {
    KQ_ASSERT_RETURN(p, nullptr);
    if (p->spent) {
        // Mostly the frame handed out was all the parser held: nothing to move.
        if (p->spent >= p->held) {
            p->held = 0;
            p->spent = 0;
        } else {
            restart_at(p, p->spent);
        }
    }
    const uint32_t start_len = static_cast<uint32_t>(p->attr.start_len);
    const uint32_t header_len = static_cast<uint32_t>(p->attr.header_len);
    if (!p->header) {
        auto* msg = static_cast<uint8_t*>(p->msg);
        while (p->offset < start_len) {
            const uint32_t at = p->offset;
            // Never more than the missing start bytes: those belong to the frame if
            // they match, and are examined one by one if they do not.
            if (p->held == at && fill_to(p, start_len) == at) return nullptr;
            // The held bytes that continue the match are taken as one run.
            uint32_t run = at;
            const uint32_t limit = p->held < start_len ? p->held : start_len;
            while (run < limit && msg[run] == p->attr.start[run]) ++run;
            if (run > at) {
                g_start_cmp_log.store(true, std::memory_order_relaxed);
                p->offset = run;
                p->need = header_len - run;
            } else {
                msg_start_cmp(p, msg[at], at);
                resync(p, at);
            }
        }
        p->offset = fill_to(p, header_len);
        p->need = header_len - p->offset;
        if (p->need > 0) return nullptr;
        if (!ToMidState(p)) {
            // Only the header's first start byte is known bad: a frame may begin at
            // any byte after it.
            restart_at(p, 1);
            return nullptr;
        }
    }
    if (p->need > 0) {
        const uint32_t got = fill_to(p, p->offset + p->need) - p->offset;
        p->offset = p->offset + got;
        p->need = p->need - got;
    }
    return ToLastState(p) ? p->msg : nullptr;
}

}  // namespace

MsgParser* msg_parser_creat(const T_MParserNew* attr, FuncAlloc alloc) {
    KQ_ASSERT_RETURN(attr, nullptr);
    KQ_ASSERT_RETURN(alloc, nullptr);
    if (!attr_ok(attr)) return nullptr;
    void* to_alloc = alloc(sizeof(MsgParser) + block_room(attr));
    KQ_ASSERT_STR(to_alloc, "");
    if (to_alloc == nullptr) return nullptr;
    return msg_parser_creat_inter(attr, to_alloc);
}

MsgParser* msg_parser_creat_static(const T_MParserNew* attr, void* addr, int32_t len) {
    KQ_ASSERT_RETURN(attr, nullptr);
    if (!attr_ok(attr)) return nullptr;
    // A misaligned buffer gives up its first bytes so that the record is aligned.
    const auto raw = reinterpret_cast<uintptr_t>(addr);
    const int64_t pad = static_cast<int64_t>((alignof(MsgParser) - raw % alignof(MsgParser)) % alignof(MsgParser));
    const int64_t usable = static_cast<int64_t>(len) - pad;
    if (usable < static_cast<int64_t>(sizeof(MsgParser)) + attr->max_len + attr->start_len) {
        kq_assert_return_out(__func__, __FILE__, __LINE__, "len >= sizeof(MsgParser) + attr->max_len + attr->start_len",
                             "nullptr");
        return nullptr;
    }
    KQ_ASSERT_RETURN(addr, nullptr);
    return msg_parser_creat_inter(attr, static_cast<uint8_t*>(addr) + pad);
}

void msg_parser_update(MsgParser* p, const T_MParserNew* attr) {
    KQ_ASSERT_RETURN_VOID(p);
    KQ_ASSERT_RETURN_VOID(attr);
    if (!attr_ok(attr)) return;
    // The block was sized for the first configuration; a larger one would overrun it.
    KQ_ASSERT_RETURN_VOID(block_room(attr) <= p->block_room);
    const uint32_t room = p->block_room;
    msg_parser_creat_inter(attr, p);
    p->block_room = room;
}

void* msg_parser_read_static(MsgParser* p) {
    void* frame = msg_parser_read_inter(p);
    if (frame) frame_out(p);
    return frame;
}

void* msg_parser_read(MsgParser* p, FuncAlloc alloc) {
    void* frame = msg_parser_read_inter(p);
    if (frame == nullptr) return nullptr;
    const uint32_t length = p->offset;
    frame_out(p);
    void* copy = alloc ? alloc(length) : nullptr;
    KQ_ASSERT_RETURN(copy, nullptr);
    memcpy(copy, frame, length);
    return copy;
}

void msg_parser_rescan(MsgParser* p, uint32_t from) {
    KQ_ASSERT_RETURN_VOID(p);
    if (p->spent) p->spent = from < 1 ? 1 : from < p->spent ? from : p->spent;
}

bool msg_parser_has_input(const MsgParser* p) {
    if (!p) return false;
    return p->spent ? p->held > p->spent : p->held > p->offset;
}

void msg_parser_reset(MsgParser* p) {
    if (p) InitState(p);
}

void msg_parser_del(MsgParser* p, FuncFree free_func) {
    if (p && free_func) free_func(p);
}

void msg_parser_del_static(MsgParser*) {}
