/*
 * Drives the AT command parser through its public calls. SetUp builds a parser that prints into
 * g_out and reads from the g_reads queue, then registers six commands whose handlers copy what
 * they were given into the shared g_seen. Most tests go through feed, which runs one pass of
 * at_parser_run_input and keeps whatever the parser left unconsumed in rest. Reply checks compare
 * all of g_out, which holds the echoed line followed by the answer. A fake monotonic clock lets
 * the timeout tests age a partial line, and SetUp resets every global so no test depends on
 * another.
 */
#include "base_lib/at_parser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "support/scoped_fake_monotonic.h"

namespace {

// Tests compare this text in full, so any of them that checks more than one reply clears it first.
std::string g_out;
std::deque<std::string> g_reads;  // chunks the read function hands out, one per call

int32_t capture_print(const void* data, int32_t len) {
    g_out.append(static_cast<const char*>(data), static_cast<size_t>(len));
    return len;
}

// Gives out at most len bytes of the front chunk on each call and drops a chunk only once it is
// used up, so a chunk longer than len spans several calls. For example, the chunk "x=1" with len 2
// gives "x=" and then "1". It returns 0 when the queue is empty, and the run-read tests rely on
// that to stop.
int32_t scripted_read(void* buf, int32_t len) {
    if (g_reads.empty() || len <= 0) return 0;
    std::string& chunk = g_reads.front();
    int32_t n = std::min<int32_t>(len, static_cast<int32_t>(chunk.size()));
    memcpy(buf, chunk.data(), static_cast<size_t>(n));
    chunk.erase(0, static_cast<size_t>(n));
    if (chunk.empty()) g_reads.pop_front();
    return n;
}

// What the last handler saw.
struct Seen {
    std::string kind;
    std::string key;
    std::vector<std::string> args;
    // hex and dec are filled only by on_hex and on_dec. arg_err collects the conversion's error
    // flag, because the conversion returns the value itself and not a status.
    uint32_t hex = 0;
    int32_t dec = 0;
    E_AtArgError arg_err = e_parser_err_no_error;
};
Seen g_seen;

// Clears g_seen first, so it only ever describes the most recent handler call. The key and each
// argument are copied by their stored lengths.
void record(AtCmd* cmd, const char* kind) {
    g_seen = Seen{};
    g_seen.kind = kind;
    g_seen.key.assign(cmd->key.c_str, static_cast<size_t>(cmd->key.len));
    for (int i = 0; i < cmd->argc; ++i) g_seen.args.emplace_back(cmd->argv[i].c_str, static_cast<size_t>(cmd->argv[i].len));
}
void on_set(AtCmd* cmd) {
    record(cmd, "set");
    at_parser_echo_ok(cmd);
}
// The fixed text "x:42\r\n" is the reply RepliesAndErrors expects from every read of x.
void on_get(AtCmd* cmd) {
    record(cmd, "get");
    at_parser_echo(cmd, "x:%d\r\n", 42);
}
// Only the first argument is converted; the ArgumentConversions cases each pass exactly one.
void on_hex(AtCmd* cmd) {
    record(cmd, "hex");
    g_seen.hex = at_parser_arghex2int(&cmd->argv[0], &g_seen.arg_err);
}
void on_dec(AtCmd* cmd) {
    record(cmd, "dec");
    g_seen.dec = at_parser_argdec2int(&cmd->argv[0], &g_seen.arg_err);
}
// Asks for a 700-character reply; LongRepliesAreCutTo499Characters checks that only 499 of them
// reach the print function.
void on_long_reply(AtCmd* cmd) { at_parser_echo(cmd, "%s", std::string(700, 'r').c_str()); }

class AtParserTest : public ::testing::Test {
protected:
    // Each command has a different set of handlers: x has both, y is write-only, g is read-only.
    // This lets RepliesAndErrors reach the can't read, can't write and can't call errors. The last
    // case shows that a bare call also needs the write handler.
    void SetUp() override {
        g_out.clear();
        g_reads.clear();
        g_seen = Seen{};
        AtCallback cb = {capture_print, scripted_read, malloc, free};
        parser = at_parser_init(&cb, e_at_mode_at_only);
        ASSERT_NE(parser, nullptr);
        at_parser_add_cmd(parser, "x", on_set, on_get);
        at_parser_add_cmd(parser, "y", on_set, nullptr);
        at_parser_add_cmd(parser, "g", nullptr, on_get);
        at_parser_add_cmd(parser, "hex", on_hex, nullptr);
        at_parser_add_cmd(parser, "dec", on_dec, nullptr);
        at_parser_add_cmd(parser, "long", on_long_reply, nullptr);
    }
    void TearDown() override { at_parser_delete(parser); }

    // Feeds the text; returns the run's result and leaves the rest in `rest`.
    E_AtCmdError feed(const std::string& text) {
        // The text is kept in a member because `in` points into it and rest is copied out of `in`
        // after the run. A temporary string would leave that view dangling.
        input = text;
        CStrView in = c_str_view_arr(input.data(), static_cast<int32_t>(input.size()));
        E_AtCmdError err = at_parser_run_input(parser, &in, &served);
        // After the run, `in` covers only the bytes not yet consumed. Copying them to rest lets a
        // test feed them back, as TwoLinesAtOnce does.
        rest.assign(in.c_str, static_cast<size_t>(in.len));
        return err;
    }

    // The clock starts at a nonzero time, and tests move it forward with advance_ms to push a
    // partial line past the parser's timeout.
    tz9test::ScopedFakeMonotonic clock{1000 * 1000};
    AtParser* parser = nullptr;
    std::string input;
    std::string rest;
    // Receives a view of the line that was served. The log test checks that it covers the whole
    // line, CRLF included.
    CStrView served{false, 0, nullptr};
};

// While the channel is open, at_parser_send_log_direct prints and returns the byte count. The next
// command line, or log_close, shuts it again, and after that a send prints nothing and returns 0.
TEST_F(AtParserTest, LogOpenEchoesRepliesAndOpensTheChannelUntilTheNextLine) {
    EXPECT_FALSE(at_parser_get_is_log(parser));
    EXPECT_EQ(feed("AT+log_open\r\n"), e_parser_err_no_error);
    EXPECT_EQ(g_out, "AT+log_open\r\nAT OK\r\n");
    EXPECT_EQ(std::string(served.c_str, static_cast<size_t>(served.len)), "AT+log_open\r\n");
    EXPECT_TRUE(at_parser_get_is_log(parser));
    char log_text[] = "hello";
    EXPECT_EQ(at_parser_send_log_direct(parser, log_text, 5), 5);
    EXPECT_EQ(feed("AT+y\r\n"), e_parser_err_no_error);
    EXPECT_FALSE(at_parser_get_is_log(parser));
    g_out.clear();
    EXPECT_EQ(at_parser_send_log_direct(parser, log_text, 5), 0);
    EXPECT_EQ(g_out, "");
    feed("AT+log_open\r\n");
    feed("AT+log_close\r\n");
    EXPECT_FALSE(at_parser_get_is_log(parser));
}

// Commas split the arguments and spaces inside them are kept. An empty argument before a comma
// counts, but an empty one after the last comma is dropped, so ten values plus a trailing comma
// still give ten.
TEST_F(AtParserTest, ArgumentRules) {
    struct Case {
        std::string line;
        std::vector<std::string> args;
    } cases[] = {
        {"AT+x=a,b\r\n", {"a", "b"}},  {"AT+x=a,\r\n", {"a"}},   {"AT+x=\r\n", {}},
        {"AT+x=,b\r\n", {"", "b"}},    {"AT+x= a ,b c\r\n", {" a ", "b c"}},
        {"AT+x=1,2,3,4,5,6,7,8,9,10\r\n", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
        {"AT+x=1,2,3,4,5,6,7,8,9,10,\r\n", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
    };
    for (const auto& c : cases) {
        g_seen = Seen{};
        EXPECT_EQ(feed(c.line), e_parser_err_no_error) << c.line;
        EXPECT_EQ(g_seen.kind, "set") << c.line;
        EXPECT_EQ(g_seen.key, "x") << c.line;
        EXPECT_EQ(g_seen.args, c.args) << c.line;
    }
}

// An eleventh argument gets an error reply naming the command and leaves argc at 0, so no handler
// sees a partial list.
TEST_F(AtParserTest, MoreThanTenArgumentsAreAnsweredWithAnError) {
    EXPECT_EQ(feed("AT+x=1,2,3,4,5,6,7,8,9,10,11\r\n"), e_parser_err_arg_count);
    EXPECT_EQ(g_seen.kind, "");  // the handler never ran
    EXPECT_EQ(g_out, "AT+x=1,2,3,4,5,6,7,8,9,10,11\r\nAT error:arg count,cmd:x\r\n");
    EXPECT_EQ(parser->at_cmd.argc, 0);
}

// Every reply follows the echoed line. Text after '?' is ignored, and a '-' in the name is a
// format error. An empty name, whether at the end of the line or before '=', is undefined without
// a cmd: suffix.
TEST_F(AtParserTest, RepliesAndErrors) {
    struct Case {
        std::string line;
        E_AtCmdError err;
        std::string reply;
    } cases[] = {
        {"AT+x?\r\n", e_parser_err_no_error, "x:42\r\n"},
        {"AT+x?junk\r\n", e_parser_err_no_error, "x:42\r\n"},
        {"AT+x\r\n", e_parser_err_no_error, "AT OK\r\n"},
        {"AT+nope\r\n", e_parser_err_undefined_cmd, "AT error:undefined cmd,cmd:nope\r\n"},
        {"AT+x-y\r\n", e_parser_err_format, "AT error:cmd format\r\n"},
        {"AT+y?\r\n", e_parser_err_no_read, "AT error:can't read,cmd:y\r\n"},
        {"AT+g=1\r\n", e_parser_err_no_write, "AT error:can't write,cmd:g\r\n"},
        {"AT+g\r\n", e_parser_err_no_call, "AT error:can't call,cmd:g\r\n"},
        {"AT+\r\n", e_parser_err_undefined_cmd, "AT error:undefined cmd\r\n"},
        {"AT+=1\r\n", e_parser_err_undefined_cmd, "AT error:undefined cmd\r\n"},
    };
    for (const auto& c : cases) {
        g_out.clear();
        EXPECT_EQ(feed(c.line), c.err) << c.line;
        EXPECT_EQ(g_out, c.line + c.reply) << c.line;
    }
}

// A byte that breaks the "AT+" prefix throws away the partial match rather than starting a new one
// at that byte. In "AAT+x", the second A breaks the match and the rest never lines up again, so
// nothing is echoed.
TEST_F(AtParserTest, PrefixBreaksAreDroppedNotRestarted) {
    EXPECT_EQ(feed("AAT+x\r\n"), e_parser_err_not_find);
    EXPECT_EQ(g_out, "");
    EXPECT_EQ(feed("xxATAT+y\r\n"), e_parser_err_not_find);  // "ATA" breaks at the second A
    // Lowercase "at+" is not the prefix, so only the second, uppercase line is echoed and
    // answered.
    EXPECT_EQ(feed("at+x\r\nAT+x\r\n"), e_parser_err_no_error);
    EXPECT_EQ(g_out, "AT+x\r\nAT OK\r\n");
}

// One run serves exactly one line, and the second line waits in rest until it is fed again.
TEST_F(AtParserTest, TwoLinesAtOnceServeTheFirstAndHandBackTheRest) {
    EXPECT_EQ(feed("AT+x\r\nAT+y=1\r\n"), e_parser_err_no_error);
    EXPECT_EQ(g_seen.key, "x");
    EXPECT_EQ(rest, "AT+y=1\r\n");
    EXPECT_EQ(feed(rest), e_parser_err_no_error);
    EXPECT_EQ(g_seen.key, "y");
    EXPECT_EQ(rest, "");
}

// 200 bytes, counting the CRLF, is the longest line that is served. At 201 bytes the line is
// dropped with not_find, and the following line still parses normally.
TEST_F(AtParserTest, LinesOf200BytesAreServedLongerOnesDropped) {
    // "AT+x=" + args + "\r\n" = 200 bytes exactly.
    std::string exact = "AT+x=" + std::string(193, 'a') + "\r\n";
    ASSERT_EQ(exact.size(), 200u);
    EXPECT_EQ(feed(exact), e_parser_err_no_error);
    ASSERT_EQ(g_seen.args.size(), 1u);
    EXPECT_EQ(g_seen.args[0].size(), 193u);

    g_seen = Seen{};
    std::string too_long = "AT+x=" + std::string(194, 'a') + "\r\n";
    EXPECT_EQ(feed(too_long), e_parser_err_not_find);
    EXPECT_EQ(g_seen.kind, "");
    EXPECT_EQ(feed("AT+y\r\n"), e_parser_err_no_error);  // assembly recovered
    EXPECT_EQ(g_seen.key, "y");
}

// At 500 ms the partial line is still joined with ",more". After a further 501 ms it is discarded,
// so "AT+y=new" is parsed alone and gets the single argument "new".
TEST_F(AtParserTest, StalePartialLineIsDroppedAfter500ms) {
    EXPECT_EQ(feed("AT+x=old"), e_parser_err_not_find);
    clock.advance_ms(500);
    EXPECT_EQ(feed(",more"), e_parser_err_not_find);  // 500 ms is not yet stale
    clock.advance_ms(501);
    EXPECT_EQ(feed("AT+y=new\r\n"), e_parser_err_no_error);
    EXPECT_EQ(g_seen.key, "y");
    EXPECT_EQ(g_seen.args, std::vector<std::string>{"new"});
}

// Within the timeout, "AT+x=a" and "b\r\n" join into one line whose single argument is "ab".
TEST_F(AtParserTest, PartialLineWithinTimeJoinsTheNextInput) {
    EXPECT_EQ(feed("AT+x=a"), e_parser_err_not_find);
    clock.advance_ms(400);
    EXPECT_EQ(feed("b\r\n"), e_parser_err_no_error);
    EXPECT_EQ(g_seen.args, std::vector<std::string>{"ab"});
}

// The ignored error is still returned, but nothing is printed after the echo.
TEST_F(AtParserTest, IgnoredErrorsAreRecordedButNotReplied) {
    at_parser_error_ignore(parser, e_parser_err_undefined_cmd);
    EXPECT_EQ(feed("AT+nope\r\n"), e_parser_err_undefined_cmd);
    EXPECT_EQ(g_out, "AT+nope\r\n");
}

// Hex conversion skips spaces. More than eight digits sets arg_format but keeps the last eight, so
// "123456789" gives 0x23456789. Decimal conversion skips spaces, accepts a leading minus and flags
// any other non-digit.
TEST_F(AtParserTest, ArgumentConversions) {
    struct Case {
        std::string line;
        uint32_t hex;
        int32_t dec;
        bool bad;
    } cases[] = {
        {"AT+hex=1A\r\n", 26, 0, false},
        {"AT+hex=1 A\r\n", 26, 0, false},
        {"AT+hex=123456789\r\n", 0x23456789, 0, true},
        {"AT+dec=1 0\r\n", 0, 10, false},
        {"AT+dec=-42\r\n", 0, -42, false},
        {"AT+dec=4x\r\n", 0, 0, true},
    };
    for (const auto& c : cases) {
        g_seen = Seen{};
        feed(c.line);
        ASSERT_FALSE(g_seen.kind.empty()) << c.line;
        if (g_seen.kind == "hex" && !c.bad) { EXPECT_EQ(g_seen.hex, c.hex) << c.line; }
        if (g_seen.kind == "hex" && c.bad && c.hex != 0) { EXPECT_EQ(g_seen.hex, c.hex) << c.line; }
        if (g_seen.kind == "dec" && !c.bad) { EXPECT_EQ(g_seen.dec, c.dec) << c.line; }
        // Every case, good or bad, must set the format error exactly when it is marked bad.
        EXPECT_EQ(g_seen.arg_err == e_parser_err_arg_format, c.bad) << c.line;
    }
}

// Spaces are removed in the caller's buffer, and the source view's length shrinks along with the
// returned one.
TEST_F(AtParserTest, RemoveSpaceShrinksInPlace) {
    char text[] = " a b  c ";
    CStrView v{true, static_cast<int32_t>(strlen(text)), text};
    CStrView out = at_parser_arg_removespace(&v, nullptr);
    EXPECT_EQ(std::string(out.c_str), "abc");
    EXPECT_EQ(out.len, 3);
    EXPECT_EQ(v.len, 3);
}

TEST_F(AtParserTest, LongRepliesAreCutTo499Characters) {
    feed("AT+long\r\n");
    EXPECT_EQ(g_out, "AT+long\r\n" + std::string(499, 'r'));
}

// "xxAT+" and "x=1" complete no line, so run_read keeps reading until the third chunk finishes
// "AT+x=1\r\n". The second call serves the buffered "AT+y\r\n". The third call finds the read
// queue empty and returns not_find.
TEST_F(AtParserTest, RunReadPullsChunksUntilOneLineIsServed) {
    g_reads = {"xxAT+", "x=1", "\r\nAT+y\r\n"};
    CStrView cmd{false, 0, nullptr};
    EXPECT_EQ(at_parser_run_read(parser, &cmd), e_parser_err_no_error);
    EXPECT_EQ(g_seen.key, "x");
    EXPECT_EQ(std::string(cmd.c_str, static_cast<size_t>(cmd.len)), "AT+x=1\r\n");
    // The second line is still in the unconsumed rest of the last chunk.
    EXPECT_EQ(at_parser_run_read(parser, &cmd), e_parser_err_no_error);
    EXPECT_EQ(g_seen.key, "y");
    EXPECT_EQ(at_parser_run_read(parser, &cmd), e_parser_err_not_find);
}

// A null cmd pointer is accepted. After 600 ms the buffered "AT+x=old" is discarded, so the new
// chunk parses as "AT+y" alone.
TEST_F(AtParserTest, RunReadDropsAStaleLineBeforeNewBytes) {
    g_reads = {"AT+x=old"};
    EXPECT_EQ(at_parser_run_read(parser, nullptr), e_parser_err_not_find);
    clock.advance_ms(600);
    g_reads = {"AT+y\r\n"};
    EXPECT_EQ(at_parser_run_read(parser, nullptr), e_parser_err_no_error);
    EXPECT_EQ(g_seen.key, "y");
}

TEST_F(AtParserTest, ErrorTexts) {
    EXPECT_STREQ(at_parser_error_str(e_parser_err_no_error), "no error");
    EXPECT_STREQ(at_parser_error_str(e_parser_err_error), "error");
    EXPECT_STREQ(at_parser_error_str(e_parser_err_not_find), "not find");
    EXPECT_STREQ(at_parser_error_str(e_parser_err_arg_format), "arg format");
    // An enum value with no text of its own falls back to "except error".
    EXPECT_STREQ(at_parser_error_str(static_cast<E_AtCmdError>(3)), "except error");
}

void* failing_alloc(size_t) { return nullptr; }

// at_parser_init returns null both when the alloc hook returns null and when no alloc or free hook
// is given.
TEST(AtParserInit, FailedAllocationGivesNull) {
    AtCallback cb = {capture_print, scripted_read, failing_alloc, free};
    EXPECT_EQ(at_parser_init(&cb, e_at_mode_at_only), nullptr);
    AtCallback no_hook = {capture_print, scripted_read, nullptr, nullptr};
    EXPECT_EQ(at_parser_init(&no_hook, e_at_mode_at_only), nullptr);
}

}  // namespace
