// Resumable frame parser: cuts whole frames (start bytes, fixed-length header, body
// whose length the header gives) out of a byte stream pulled through a read hook.
// Each read call completes at most one frame or keeps the partial one for the next
// call. The start search asks for up to the missing start bytes at once; bytes it
// holds but has not matched yet are examined before more are read, so the parser
// never takes bytes beyond the start of a frame it has not recognised.
//
// A rejected header, or a whole frame its user rejects (msg_parser_rescan, for a
// failed CRC), costs only itself: the search resumes at the byte after that frame's
// first start byte and re-examines every byte the frame took, so a whole frame inside
// the span a damaged one claimed is still found. After a rejection a call yields
// nothing even when input remains, so a caller that drains a buffer keeps calling
// while its buffer or the parser (msg_parser_has_input) still holds bytes.
#pragma once

#include <cstdint>

#include "kq_alloc.h"

typedef enum E_LocalEndian {
    e_endian_little = 0,
    e_endian_big = 1,
} E_LocalEndian;

// Whole frame length from a complete header at the frame's first byte; negative rejects.
typedef int32_t (*FuncMsgLenGetCb)(const void* msg);
// Up to count bytes to dst; the number placed there, 0 or less when none are available.
typedef int32_t (*FuncMsgReadCb)(void* ex_arg, void* dst, int32_t count);

typedef struct T_MParserNew {
    const uint8_t* start;
    int32_t start_len;   // > 0
    int32_t header_len;  // >= start_len, start bytes included
    int32_t max_len;     // >= header_len; largest whole frame
    E_LocalEndian msg_encode;
    FuncMsgLenGetCb get_len_cb;
    FuncMsgReadCb msg_read_cb;
    void* ex_arg;
    bool debug_state;
} T_MParserNew;

typedef struct MsgParser {
    volatile bool header;     // header accepted, body being read
    volatile uint32_t need;   // bytes still wanted in this phase
    volatile uint32_t offset; // bytes of the current frame held
    T_MParserNew attr;        // attr.start points to the parser's own copy
    void* msg;                // frame buffer, max_len bytes
    uint32_t block_room;      // bytes after the record: start copy + frame buffer room
    uint32_t held;            // bytes in the frame buffer: the current frame's, then bytes not yet examined
    uint32_t spent;           // bytes of the last frame handed out, dropped at the next call
} MsgParser;

// One block from the hook: record, start-byte copy, frame buffer. Null for a refused
// configuration (start_len <= header_len <= max_len, hooks set) or a failed allocation.
MsgParser* msg_parser_creat(const T_MParserNew* attr, FuncAlloc alloc);
// The same inside a caller buffer of at least sizeof(MsgParser) + max_len + start_len
// bytes (plus alignment padding for a misaligned buffer); null when refused.
MsgParser* msg_parser_creat_static(const T_MParserNew* attr, void* addr, int32_t len);
// New configuration in the parser's own block, partial frame dropped; a configuration
// that is invalid or does not fit the block is refused and the parser left unchanged.
void msg_parser_update(MsgParser* p, const T_MParserNew* attr);
// One read step: the completed frame (in the parser's buffer, valid until the next
// call on this parser) or null.
void* msg_parser_read_static(MsgParser* p);
// As msg_parser_read_static but returns a copy of exactly the frame's length from the
// hook, which the caller frees; a failed copy drops the frame and yields null.
void* msg_parser_read(MsgParser* p, FuncAlloc alloc);
// Right after a read handed out a frame: that frame's bytes from index `from` on are
// examined again before more input is read (from 1: the frame is rejected; a larger
// index gives back a tail that did not belong to it). `from` is kept within 1 and the
// frame's length.
void msg_parser_rescan(MsgParser* p, uint32_t from);
// True when the parser holds bytes it has not examined yet (after a rejection or
// behind the last frame); a read call then makes progress without new input.
bool msg_parser_has_input(const MsgParser* p);
void msg_parser_reset(MsgParser* p);
void msg_parser_del(MsgParser* p, FuncFree free_func);
void msg_parser_del_static(MsgParser* p);
