// Texts that the application hands over go into AT command lines: a box name or a
// recorder MAC text that could end the line early or carry a command of its own is
// refused before anything is written, and the box receives only the accepted commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Tz9SDK.h"
#include "support/log_capture.h"
#include "support/tz9_sim_box.h"
#include "support/tz9_wait.h"

namespace {

using tz9test::SimBoxOnPort;
using tz9test::wait_until;

std::atomic<bool> box_linked{false};
void on_box_up(Tz9Handle*) { box_linked = true; }
void on_box_down(Tz9Handle*) { box_linked = false; }

Tz9Name name_of(const std::string& text) {
    Tz9Name name{};
    memcpy(name.str, text.data(), std::min(text.size(), sizeof name.str));
    return name;
}

Tz9MacStr mac_of(const std::string& text) {
    Tz9MacStr mac{};
    memcpy(mac.str, text.data(), std::min(text.size(), sizeof mac.str));
    return mac;
}

class CommandText : public ::testing::Test {
protected:
    void SetUp() override {
        box = std::make_unique<SimBoxOnPort>();
        if (!box->available()) GTEST_SKIP() << "the simulated box needs a pty link, which this build lacks";
        connect_linked();
        // The connection's own opening commands come before its first information request.
        ASSERT_TRUE(wait_until([&] {
            const auto c = box->box.commands();
            return std::find(c.begin(), c.end(), "AT+box_info?") != c.end();
        }));
    }
    void TearDown() override {
        if (handle) tz9_sdk_disconnect(handle);
    }
    // Imports what the box tells of itself now and connects to it, up to a live box link.
    void connect_linked() {
        ASSERT_EQ(box->import(), 0);
        handle = tz9_sdk_connect(box->mac(), nullptr);
        ASSERT_NE(handle, nullptr);
        box_linked = false;
        tz9_sdk_register_box_conn_notify(handle, on_box_up, on_box_down);
        ASSERT_TRUE(wait_until([] { return box_linked.load(); }));
    }
    // What the box received from the index `from` on, less the periodic box information requests.
    std::vector<std::string> received_since(size_t from) {
        const std::vector<std::string> all = box->box.commands();
        std::vector<std::string> out;
        for (size_t i = from; i < all.size(); ++i) {
            if (all[i] != "AT+box_info?") out.push_back(all[i]);
        }
        return out;
    }
    // Sends a last, harmless command and waits until the box has it, so that anything
    // written before it has arrived too.
    void send_marker() {
        const Tz9Name marker = name_of("marker");
        ASSERT_EQ(tz9_sdk_set_box_name(handle, &marker), e_tz9_sdk_ok);
        ASSERT_TRUE(wait_until([&] {
            const auto c = box->box.commands();
            return std::find(c.begin(), c.end(), "AT+ble_name=box-marker") != c.end();
        }));
    }

    std::unique_ptr<SimBoxOnPort> box;
    Tz9Handle* handle = nullptr;
};

TEST_F(CommandText, BoxNamesWithControlOrReplyBreakingBytesAreRefused) {
    const std::vector<std::string> refused = {
        "x\r\nAT+stop_acq", "line\nfeed", "carriage\rreturn", "tab\there", std::string("\x01", 1),
        "del\x7f", "unit\x1fsep", "\x1b[2J",
        // Bytes the box's information reply cannot carry: the box would keep the name
        // and no connection could read the box again.
        "my}box", "{", "left[", "]right", "say \"hi\"", "back\\slash",
        // Bytes outside the information reply's character set: the connection would
        // refuse every reply of the box from then on.
        "a=b", "a;b", "a'b", "a!b", "a$b", "a|b", "a`b", "caf\xc3\xa9", "\xe4\xbd\xa0",
        // Pieces of the wide punctuation the set holds, not whole characters.
        "cut\xef\xbc", "\xbc\x8c", "\xc2\x81", "\xef\xbc\x8c\xbc",
    };
    const size_t from = box->box.commands().size();
    for (const std::string& text : refused) {
        const Tz9Name name = name_of(text);
        EXPECT_EQ(tz9_sdk_set_box_name(handle, &name), e_tz9_sdk_invalid_arg) << text;
        EXPECT_STREQ(tz9_sdk_get_box_name(handle).str, "box-sim") << text;
    }
    // Printable text and the wide punctuation of the reply set are names like any other.
    const std::string accepted = "room~1 \xef\xbc\x81";
    const Tz9Name name = name_of(accepted);
    EXPECT_EQ(tz9_sdk_set_box_name(handle, &name), e_tz9_sdk_ok);
    EXPECT_EQ(std::string(tz9_sdk_get_box_name(handle).str), "box-" + accepted);
    send_marker();
    EXPECT_EQ(received_since(from),
              (std::vector<std::string>{"AT+ble_name=box-" + accepted, "AT+ble_name=box-marker"}));
}

// Every name the rename accepts is one the box can repeat in its information reply:
// after a reconnect the reply is read, the recorder links and acquisition starts.
TEST_F(CommandText, AcceptedBoxNamesSurviveAReconnect) {
    const std::vector<std::string> accepted = {
        "Lab 2",
        "a-b_c.d",
        "AZaz09",
        "+():,<>?/~@#%&*^",
        "\xef\xbc\x8c\xe3\x80\x8a\xe3\x80\x8b\xef\xbc\x9f",  // the wide comma, angle quotes, question mark
        "\xe3\x80\x81\xc2\xb7\xef\xbc\x81\xef\xbf\xa5",      // the wide enumeration comma, middle dot, !, yen
        "abcdefghijklmnopqrst",
    };
    tz9test::LogCapture log;
    for (const std::string& text : accepted) {
        SCOPED_TRACE(text);
        const Tz9Name name = name_of(text);
        ASSERT_EQ(tz9_sdk_set_box_name(handle, &name), e_tz9_sdk_ok);
        ASSERT_TRUE(wait_until([&] { return box->box.config().box_name == "box-" + text; }));
        tz9_sdk_disconnect(handle);
        handle = tz9_sdk_connect(box->mac(), nullptr);
        ASSERT_NE(handle, nullptr);
        ASSERT_TRUE(wait_until([&] { return tz9_sdk_get_record_conn_state(handle); }));
        EXPECT_EQ(tz9_sdk_start_acq(handle), e_tz9_sdk_ok);
        EXPECT_EQ(tz9_sdk_stop_acq(handle), e_tz9_sdk_ok);
        EXPECT_EQ(log.count("box_info reply refused"), 0);
    }
}

TEST_F(CommandText, BindTakesTwelveHexDigitsOnly) {
    const std::vector<std::string> refused = {
        "aabbccddeef",        // 11 digits
        "aabbccddeeff0",      // 13 digits
        "aabbccddeefg",       // not hexadecimal
        "aa:bb:cc:dd:e",      // separators
        " aabbccddeef",       // a space
        "0x1122334455",       // a prefix
        "aabbccddee\r\n",     // a line end
        "aabbccddeef\n",
        "aabbccddeeff\r\nAT+",  // 17 characters, no NUL
    };
    const size_t from = box->box.commands().size();
    for (const std::string& text : refused) {
        const Tz9MacStr mac = mac_of(text);
        EXPECT_FALSE(tz9_sdk_bind(handle, 0x66, &mac)) << text;
    }
    const Tz9MacStr upper = mac_of("AABBCCDDEEFF");
    EXPECT_TRUE(tz9_sdk_bind(handle, 0x66, &upper));
    send_marker();
    EXPECT_EQ(received_since(from),
              (std::vector<std::string>{"AT+bind_head=66,AABBCCDDEEFF", "AT+ble_name=box-marker"}));
}

// The box name read back keeps at most 20 bytes and never ends inside a character:
// one that does not fit whole is left out. The cut lands before a 2-, 3- and 4-byte
// character, on each of its bytes, and just after it (the name fits exactly); the
// name comes from the box's own information, and from a rename where it takes it.
TEST_F(CommandText, ABoxNameReadBackIsNeverCutInsideACharacter) {
    struct Wide {
        std::string text;
        std::string in_reply;  // as the box's information reply writes it
    };
    const std::vector<Wide> wide = {
        {"\xc2\xb7", "\xc2\xb7"},              // the middle dot
        {"\xef\xbc\x8c", "\xef\xbc\x8c"},      // the wide comma
        {"\xf0\x9f\x98\x80", "\\ud83d\\ude00"},  // outside the rename's set: a JSON escape in the reply
    };
    const std::string letters = "abcdefghijklmnop";
    const std::string reply = box->box.box_info_json();
    const std::string reported = "\"boxName\":\"box-sim\"";
    ASSERT_NE(reply.find(reported), std::string::npos);
    for (const Wide& c : wide) {
        for (size_t fitting = 0; fitting <= c.text.size(); ++fitting) {  // bytes of c before the cut
            const std::string kept = letters.substr(0, 16 - fitting);
            const std::string read = "box-" + kept + (fitting == c.text.size() ? c.text : "");
            SCOPED_TRACE("a " + std::to_string(c.text.size()) + "-byte character, " + std::to_string(fitting) +
                         " of its bytes before the cut");
            std::string told = reply;
            told.replace(told.find(reported), reported.size(), "\"boxName\":\"box-" + kept + c.in_reply + "\"");
            box->box.set_box_info_text(told);
            tz9_sdk_disconnect(handle);
            handle = nullptr;
            connect_linked();
            EXPECT_EQ(std::string(tz9_sdk_get_box_name(handle).str), read);

            if (c.in_reply != c.text) continue;
            const Tz9Name name = name_of(kept + c.text);
            ASSERT_EQ(tz9_sdk_set_box_name(handle, &name), e_tz9_sdk_ok);
            EXPECT_EQ(std::string(tz9_sdk_get_box_name(handle).str), read);
        }
    }
}

}  // namespace
