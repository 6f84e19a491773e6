/*
 * Turns a byte stream into "AT+name..." command lines and dispatches each one to handlers
 * registered by name in a map. Bytes reach at_parser_run_inter from at_parser_run_input or
 * at_parser_run_read; it assembles one line in cmd_buf, and at_parser_cmd then cuts that line in
 * place and calls the set or get handler with the AtCmd embedded in the parser. Handlers answer
 * through the echo functions, which also record the outcome in cmd_err for the caller. One line is
 * served per run, so unconsumed bytes stay in the caller's view or in str_buf until the next run.
 */
#include "base_lib/at_parser.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "base_lib/data_trans.h"

namespace {

// A partly assembled line older than this is dropped by the next run before any new bytes are
// taken.
constexpr KqTimeMs k_stale_line_ms = 500;

// Valid only for the at_cmd member of an AtParser: stepping back by that member's offset reaches
// the enclosing record, which is how handlers and the echo functions find the parser from the
// AtCmd alone.
AtParser* parser_of(AtCmd* cmd) {
    return reinterpret_cast<AtParser*>(reinterpret_cast<char*>(cmd) - offsetof(AtParser, at_cmd));
}

void at_parser_log_open(AtCmd* cmd) {
    // Every served line clears this flag before dispatch, so logging switched on here lasts until
    // the next command line is served.
    parser_of(cmd)->b_is_log = true;
    at_parser_echo_ok(cmd);
}

void at_parser_log_close(AtCmd* cmd) {
    parser_of(cmd)->b_is_log = false;
    at_parser_echo_ok(cmd);
}

bool is_name_char(char c) { return c_char_is_letter(c) || c_char_is_num(c) || c == '_'; }

// Splits the arguments after "=" in place; false when there are more than the table holds.
bool split_args(AtCmd* cmd, char* line, int32_t start, int32_t cr) {
    cmd->argc = 0;
    int32_t arg_start = start;
    // Arguments end at each comma and at cr, where the separator is overwritten by a NUL. For
    // "AT+X=1,,2\r\n" (cr 9) the views are "1", "" and "2"; a trailing comma adds nothing, and
    // "AT+X=\r\n" gives argc 0.
    for (int32_t i = start; i <= cr; ++i) {
        if (line[i] != ',' && i != cr) continue;
        const int32_t len = i - arg_start;
        if (i == cr && len == 0) break;  // an empty last argument is not counted
        if (cmd->argc == AT_CMD_ARGC_MAX) return false;
        line[i] = '\0';
        cmd->argv[cmd->argc++] = CStrView{true, len, line + arg_start};
        arg_start = i + 1;
    }
    return true;
}

// Serves one complete line of length len held in cmd_buf.
void at_parser_cmd(AtParser* parser, int32_t len) {
    char* line = parser->parser.cmd_buf;
    AtCmd* cmd = &parser->at_cmd;
    parser->cmd_err = e_parser_err_no_error;
    cmd->argc = 0;
    // len counts the closing "\r\n", so cr indexes the '\r'. The name starts after "AT+" at index
    // 3 and ends at the first '=', '?' or cr: for "AT+X?\r\n" (len 7, cr 5) the scan stops at 4
    // with a get.
    const int32_t cr = len - 2;
    E_AtCmdType type = e_parser_type_call;
    int32_t end = 3;
    for (; end < cr; ++end) {
        if (line[end] == '=') {
            type = e_parser_type_set;
            break;
        }
        if (line[end] == '?') {
            type = e_parser_type_get;
            break;
        }
        if (!is_name_char(line[end])) {
            type = e_parser_type_error_format;
            break;
        }
    }
    const int32_t name_end = end;
    if (type == e_parser_type_error_format) {
        // The key is cut to an empty view, so the error line names no command.
        cmd->key = CStrView{true, 0, line + 3};
        line[3] = '\0';
        at_parser_echo_error(cmd, e_parser_err_format);
        return;
    }
    // Arguments are split before the name's end is cut, since the "=" is overwritten.
    bool args_fit = type != e_parser_type_set || split_args(cmd, line, name_end + 1, cr);
    // For a call the name ends at cr, so this NUL replaces the '\r'; the assembler keeps an uncut
    // copy in cmd_buf2 because of these in-place cuts.
    line[name_end] = '\0';
    cmd->key = CStrView{true, name_end - 3, line + 3};
    auto* entry = static_cast<T_AtCommend*>(map_get_(&parser->m.base, cmd->key));
    if (entry == nullptr) {
        at_parser_echo_error(cmd, e_parser_err_undefined_cmd);
        return;
    }
    switch (type) {
        case e_parser_type_set:
            // More arguments than the table holds are answered, not written past it.
            if (!args_fit) {
                cmd->argc = 0;
                at_parser_echo_error(cmd, e_parser_err_arg_count);
            } else if (entry->set_func) {
                entry->set_func(cmd);
            } else {
                at_parser_echo_error(cmd, e_parser_err_no_write);
            }
            break;
        // Anything after the '?' is ignored.
        case e_parser_type_get:
            if (entry->get_func) {
                entry->get_func(cmd);
            } else {
                at_parser_echo_error(cmd, e_parser_err_no_read);
            }
            break;
        // A bare "AT+name\r\n" is served by the set handler with argc 0.
        default:
            if (entry->set_func) {
                entry->set_func(cmd);
            } else {
                at_parser_echo_error(cmd, e_parser_err_no_call);
            }
            break;
    }
}

void drop_line(AtCmdParser* p) {
    p->get_size = 0;
    // at_ms 0 marks that no line is in progress, which drop_stale_line relies on.
    p->at_ms = 0;
}

void drop_stale_line(AtParser* parser) {
    AtCmdParser* p = &parser->parser;
    // A line whose first 'A' arrived more than 500 ms earlier is discarded rather than joined to
    // the new bytes.
    if (p->at_ms != 0 && get_cur_time_ms() - p->at_ms > k_stale_line_ms) drop_line(p);
}

// Line assembly: takes bytes from *src until one line has been served (true) or the
// source is empty (false; a partial line is kept for the next run).
bool at_parser_run_inter(AtParser* parser, CStrView* src) {
    AtCmdParser* p = &parser->parser;
    // Stays not_find unless a line is served; at_parser_cmd then resets it, and handlers or error
    // echoes may change it.
    parser->cmd_err = e_parser_err_not_find;
    while (src->len > 0) {
        // A line that reaches AT_CMD_LINE_MAX bytes without ending is discarded, and the current
        // byte starts afresh.
        if (p->get_size >= AT_CMD_LINE_MAX) drop_line(p);
        const char c = *src->c_str;
        *src = CStrView{src->is_end0, src->len - 1, src->c_str + 1};
        p->cmd_buf[p->get_size] = c;
        static const char k_prefix[3] = {'A', 'T', '+'};
        if (p->get_size < 3) {
            // A byte that breaks the prefix is dropped, not taken as a new "A".
            if (c != k_prefix[p->get_size]) {
                drop_line(p);
                continue;
            }
            // The clock starts at the first prefix byte, so the staleness limit covers the whole
            // line.
            if (p->get_size == 0) p->at_ms = get_cur_time_ms();
            ++p->get_size;
            continue;
        }
        ++p->get_size;
        // Only "\r\n" ends a line; a lone '\r' or '\n' stays as text. For "AT+X\r\n" get_size
        // reaches 6 on the '\n'.
        if (p->cmd_buf[p->get_size - 2] != '\r' || c != '\n') continue;
        const int32_t len = p->get_size;
        p->cmd_buf[len] = '\0';
        // The copy, NUL included, keeps the raw line for printing and for cmd_str.
        memcpy(p->cmd_buf2, p->cmd_buf, static_cast<size_t>(len) + 1);
        parser->b_is_log = false;
        // The raw line goes out before its handler runs, so any reply follows it.
        if (parser->at_cmd.print) parser->at_cmd.print(p->cmd_buf2, len);
        at_parser_cmd(parser, len);
        // cmd_str points into cmd_buf2, so it holds only until the next line is served.
        p->cmd_str = CStrView{true, len, p->cmd_buf2};
        drop_line(p);
        // One line per call; the remaining bytes stay in *src.
        return true;
    }
    return false;
}

E_AtCmdError served(AtParser* parser, CStrView* cmd_str) {
    // The outcome of the line just served: no_error unless a handler or the parser echoed an
    // error.
    if (cmd_str) *cmd_str = parser->parser.cmd_str;
    return parser->cmd_err;
}

CStrView remove_blanks(CStrView* c_str) {
    // Filters in place and writes a NUL at the new end, so the view needs a writable byte there,
    // as arguments cut by split_args have. " 1\t2 " becomes "12" with len 2.
    char* text = const_cast<char*>(c_str->c_str);
    int32_t kept = 0;
    for (int32_t i = 0; i < c_str->len; ++i) {
        if (text[i] != ' ' && text[i] != '\t') text[kept++] = text[i];
    }
    text[kept] = '\0';
    c_str->len = kept;
    c_str->is_end0 = true;
    return *c_str;
}

}  // namespace

AtParser* at_parser_init(AtCallback* callback, E_AtParserMode mode) {
    // alloc_func is required; free_func is only used on delete.
    if (callback == nullptr || callback->alloc_func == nullptr) return nullptr;
    auto* parser = static_cast<AtParser*>(callback->alloc_func(sizeof(AtParser)));
    if (parser == nullptr) return nullptr;
    memset(parser, 0, sizeof *parser);
    parser->callback = *callback;
    parser->mode = mode;
    parser->at_cmd.print = callback->print;
    parser->cmd_err = e_parser_err_not_find;
    // The built-ins have only a set handler, so "AT+log_open\r\n" is served as a call.
    const T_AtCommend log_open = {at_parser_log_open, nullptr};
    const T_AtCommend log_close = {at_parser_log_close, nullptr};
    if (!map_set_(&parser->m.base, c_str_view("log_open"), &log_open, sizeof log_open) ||
        !map_set_(&parser->m.base, c_str_view("log_close"), &log_close, sizeof log_close)) {
        at_parser_delete(parser);
        return nullptr;
    }
    return parser;
}

void at_parser_delete(AtParser* parser) {
    if (parser == nullptr) return;
    map_deinit_(&parser->m.base);
    // Without a free_func the record stays allocated; the map's storage is released either way.
    if (parser->callback.free_func) parser->callback.free_func(parser);
}

void at_parser_add_cmd(AtParser* parser, const char* cmd_name, FuncAtSetCb set_func, FuncAtGetCb get_func) {
    // A name without a view (null, or too long to count) would be the empty key.
    const CStrView name = c_str_view(cmd_name);
    if (parser == nullptr || name.c_str == nullptr) return;
    const T_AtCommend entry = {set_func, get_func};
    // A name already present gets the new handlers; a failed insert is not reported.
    map_set_(&parser->m.base, name, &entry, sizeof entry);
}

E_AtCmdError at_parser_run_input(AtParser* parser, CStrView* in_str, CStrView* cmd_str) {
    if (parser == nullptr || in_str == nullptr) return e_parser_err_error;
    // in_str is advanced past every consumed byte; after a served line the remainder stays in it.
    drop_stale_line(parser);
    if (at_parser_run_inter(parser, in_str)) return served(parser, cmd_str);
    return parser->cmd_err;
}

E_AtCmdError at_parser_run_read(AtParser* parser, CStrView* cmd_str) {
    if (parser == nullptr) return e_parser_err_error;
    drop_stale_line(parser);
    // Bytes left in str_buf after an earlier served line come before anything new is read.
    while (parser->str_buf.len > 0) {
        if (at_parser_run_inter(parser, &parser->str_buf)) return served(parser, cmd_str);
    }
    for (;;) {
        int32_t n = 0;
        // A missing hook or a result of 0 or less ends the run with not_find, keeping any partial
        // line.
        if (parser->callback.read_func) n = parser->callback.read_func(parser->stream_buf, sizeof parser->stream_buf);
        if (n <= 0) {
            parser->cmd_err = e_parser_err_not_find;
            return parser->cmd_err;
        }
        // A count larger than the buffer is clamped so the view never runs past stream_buf.
        if (n > static_cast<int32_t>(sizeof parser->stream_buf)) n = sizeof parser->stream_buf;
        // Checked again since the read may have waited.
        drop_stale_line(parser);
        parser->str_buf = CStrView{false, n, parser->stream_buf};
        if (at_parser_run_inter(parser, &parser->str_buf)) return served(parser, cmd_str);
    }
}

void at_parser_echo_ok(AtCmd* cmd) {
    if (cmd && cmd->print) cmd->print("AT OK\r\n", 7);
}

void at_parser_echo(AtCmd* cmd, const char* fmt, ...) {
    if (cmd == nullptr || cmd->print == nullptr || fmt == nullptr) return;
    char buf[AT_ECHO_BUF_SIZE];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    if (n < 0) return;
    // vsnprintf returns the untruncated length; clamping sends only what was written, at most
    // AT_ECHO_BUF_SIZE - 1 bytes.
    if (n >= static_cast<int>(sizeof buf)) n = sizeof buf - 1;
    cmd->print(buf, n);
}

void at_parser_echo_error(AtCmd* cmd, E_AtCmdError error) {
    if (cmd == nullptr) return;
    AtParser* parser = parser_of(cmd);
    // Recorded even when the echo is suppressed, so the caller still sees the error.
    parser->cmd_err = error;
    // error_ignore is a bitmask of E_AtCmdError values; each call to at_parser_error_ignore adds
    // to it.
    if (error & parser->error_ignore) return;
    if (cmd->key.len > 0) {
        // %s works on the key because at_parser_cmd wrote a NUL at the name's end.
        at_parser_echo(cmd, "AT error:%s,cmd:%s\r\n", at_parser_error_str(error), cmd->key.c_str);
    } else {
        at_parser_echo(cmd, "AT error:%s\r\n", at_parser_error_str(error));
    }
}

const char* at_parser_error_str(E_AtCmdError error) {
    switch (error) {
        case e_parser_err_no_error: return "no error";
        case e_parser_err_error: return "error";
        case e_parser_err_not_find: return "not find";
        case e_parser_err_format: return "cmd format";
        case e_parser_err_undefined_cmd: return "undefined cmd";
        case e_parser_err_no_read: return "can't read";
        case e_parser_err_no_write: return "can't write";
        case e_parser_err_no_call: return "can't call";
        case e_parser_err_arg_format: return "arg format";
        case e_parser_err_arg_count: return "arg count";
        default: return "except error";
    }
}

bool at_parser_get_is_log(AtParser* parser) { return parser != nullptr && parser->b_is_log; }

void at_parser_error_ignore(AtParser* parser, E_AtCmdError error) {
    if (parser) parser->error_ignore |= error;
}

int32_t at_parser_send_log_direct(AtParser* parser, void* out_data, int32_t send_len) {
    // Log output goes through print only while log_open is in effect; otherwise 0 is returned.
    if (parser == nullptr || !parser->b_is_log || parser->at_cmd.print == nullptr) return 0;
    return parser->at_cmd.print(out_data, send_len);
}

CStrView at_parser_arg_removespace(CStrView* c_str, E_AtArgError*) { return remove_blanks(c_str); }

uint32_t at_parser_arghex2int(CStrView* c_str, E_AtArgError* error) {
    remove_blanks(c_str);
    uint64_t value = 0;
    // A parse failure or a value above 32 bits sets *error; on success *error is left untouched,
    // so callers set it beforehand.
    if (!charsHex2int(&value, c_str->c_str, c_str->len) || value > 0xFFFFFFFFu) {
        if (error) *error = e_parser_err_arg_format;
    }
    return static_cast<uint32_t>(value);
}

int32_t at_parser_argdec2int(CStrView* c_str, E_AtArgError* error) {
    remove_blanks(c_str);
    int32_t value = 0;
    if (!charsDec2int(&value, c_str->c_str, c_str->len)) {
        if (error) *error = e_parser_err_arg_format;
    }
    return value;
}
