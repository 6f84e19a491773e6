// The data tap of a process in which no consumer has registered yet.
#include <gtest/gtest.h>

#include "serial_ab/msg_pipe.h"
#include "tap_receiver.h"

TEST(MsgPipeFresh, NothingIsSentBeforeARegistration) {
    tz9test::TapReceiver receiver;
    MsgPIPE pipe;
    pipe.set_head("H");
    EXPECT_FALSE(pipe.get_notify_en());
    EXPECT_FALSE(pipe.notify("before"));

    // The first datagram that arrives is the one sent after the registration.
    ASSERT_TRUE(GMsgPIPE::get_ins()->set_notify_en("127.0.0.1", receiver.port));
    EXPECT_TRUE(pipe.get_notify_en());
    EXPECT_TRUE(pipe.notify("after"));
    EXPECT_EQ(std::string("H\0after", 7), receiver.next());
}

TEST(MsgPipeFresh, WithoutAHeadOnlyTheMessageIsSent) {
    tz9test::TapReceiver receiver;
    ASSERT_TRUE(GMsgPIPE::get_ins()->set_notify_en("127.0.0.1", receiver.port));
    MsgPIPE pipe;
    EXPECT_TRUE(pipe.notify(std::string("a\0b", 3)));
    EXPECT_EQ(std::string("a\0b", 3), receiver.next());
}
