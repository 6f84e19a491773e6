// Device side of the AT text protocol: assembles "AT+name[?|=args]\r\n" lines from a
// byte source, calls the handler registered under the name and writes replies ("AT OK\r\n",
// "AT error:...") through an output function. After the built-in AT+log_open the user
// may send log text through the same output until the next command line arrives.
// One thread at a time drives a server.
#pragma once

#include <cstdint>

#include "base_lib/c_map.h"
#include "base_lib/c_str_view.h"
#include "kq_alloc.h"
#include "kq_time.h"

enum { AT_CMD_LINE_MAX = 200, AT_CMD_ARGC_MAX = 10, AT_ECHO_BUF_SIZE = 500 };

typedef enum E_AtCmdError {
    e_parser_err_no_error = 0,
    e_parser_err_error = 1,
    e_parser_err_not_find = 2,
    e_parser_err_format = 4,
    e_parser_err_undefined_cmd = 8,
    e_parser_err_no_read = 16,
    e_parser_err_no_write = 32,
    e_parser_err_no_call = 64,
    e_parser_err_arg_format = 128,
    e_parser_err_arg_count = 256,
} E_AtCmdError;
typedef E_AtCmdError E_AtArgError;

typedef enum E_AtCmdType {
    e_parser_type_error_format = 0,
    e_parser_type_get = 1,
    e_parser_type_set = 2,
    e_parser_type_call = 3,
} E_AtCmdType;

typedef enum E_AtParserMode {
    e_at_mode_at_only = 0,
} E_AtParserMode;

typedef int32_t (*FuncAtCmdPrintCb)(const void* data, int32_t len);
typedef int32_t (*FuncAtCmdReadCb)(void* buf, int32_t len);

typedef struct AtCmd {
    FuncAtCmdPrintCb print;
    CStrView key;  // the command name, NUL-terminated in place
    uint8_t argc;
    CStrView argv[AT_CMD_ARGC_MAX];  // each NUL-terminated in place; spaces kept
} AtCmd;

typedef void (*FuncAtSetCb)(AtCmd* cmd);
typedef void (*FuncAtGetCb)(AtCmd* cmd);

typedef struct AtCallback {
    FuncAtCmdPrintCb print;
    FuncAtCmdReadCb read_func;
    FuncAlloc alloc_func;  // allocates the server
    FuncFree free_func;    // releases it (at_parser_delete)
} AtCallback;

typedef struct T_AtCommend {
    FuncAtSetCb set_func;  // sets and calls
    FuncAtGetCb get_func;  // gets
} T_AtCommend;

typedef struct AtCmdParser {
    char cmd_buf[AT_CMD_LINE_MAX + 1];   // the line being assembled
    char cmd_buf2[AT_CMD_LINE_MAX + 1];  // unchanged copy of the last complete line
    int32_t get_size;                    // 0, 1, 2: waiting for the A, the T, the +
    CStrView cmd_str;                    // the last line, "\r\n" included
    KqTimeMs at_ms;                      // when the current line's "A" came; 0: none under way
} AtCmdParser;

typedef struct AtCmdMap {
    map_base_t base;
    T_AtCommend* ref;
    T_AtCommend tmp;
} AtCmdMap;

typedef struct AtParser {
    char stream_buf[AT_CMD_LINE_MAX + 1];  // the chunk last read through read_func
    bool b_is_log;
    AtCmdParser parser;
    E_AtParserMode mode;
    AtCallback callback;
    AtCmd at_cmd;
    CStrView str_buf;  // input not consumed yet
    AtCmdMap m;
    E_AtCmdError cmd_err;
    int error_ignore;
} AtParser;

// Null when the callback record has no allocation hook or the memory cannot be had.
AtParser* at_parser_init(AtCallback* callback, E_AtParserMode mode);
// Releases the command table and, through the callback's free_func, the server.
void at_parser_delete(AtParser* parser);
// A null name, or one longer than INT32_MAX bytes, is refused: nothing is registered.
void at_parser_add_cmd(AtParser* parser, const char* cmd_name, FuncAtSetCb set_func, FuncAtGetCb get_func);
E_AtCmdError at_parser_run_input(AtParser* parser, CStrView* in_str, CStrView* cmd_str);
E_AtCmdError at_parser_run_read(AtParser* parser, CStrView* cmd_str);

void at_parser_echo_ok(AtCmd* cmd);
// Replies longer than the 500-byte buffer are cut to 499 characters.
void at_parser_echo(AtCmd* cmd, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
void at_parser_echo_error(AtCmd* cmd, E_AtCmdError error);
const char* at_parser_error_str(E_AtCmdError error);
bool at_parser_get_is_log(AtParser* parser);
void at_parser_error_ignore(AtParser* parser, E_AtCmdError error);
int32_t at_parser_send_log_direct(AtParser* parser, void* out_data, int32_t send_len);

CStrView at_parser_arg_removespace(CStrView* c_str, E_AtArgError* error);
uint32_t at_parser_arghex2int(CStrView* c_str, E_AtArgError* error);
int32_t at_parser_argdec2int(CStrView* c_str, E_AtArgError* error);
