// select with the count argument that get_select_nfds gives, over loopback UDP sockets.
#include "my_socket/my_socket.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <winsock2.h>  // select itself; my_socket.h only names its descriptor set
#endif

using namespace MySocket;

namespace {

struct BoundUdp {
    BoundUdp() {
        EXPECT_EQ(e_error_normal, udp.bind("127.0.0.1", 0));
        port = get_sock_addr(udp.get_handle(), nullptr, nullptr);
    }
    MyUdp udp;
    uint16_t port = 0;
};

}  // namespace

// The count covers every socket of the sets, the highest one included (POSIX select
// watches only the descriptors below it; Windows ignores it).
TEST(MySocketSelect, CountCoversTheHighestSocketOfTheSets) {
    BoundUdp first;
    BoundUdp second;
    const bool second_is_high = second.udp.get_handle() > first.udp.get_handle();
    BoundUdp& high = second_is_high ? second : first;
    BoundUdp& low = second_is_high ? first : second;
    MyUdp sender_socket;
    auto sender = sender_socket.connect("127.0.0.1", high.port);
    ASSERT_TRUE(sender);
    const uint8_t one = 1;
    ASSERT_EQ(1, sender->send(&one, 1));
    ASSERT_EQ(1, wait_readable(high.udp.get_handle(), 10000));

    fd_set reads;
    FD_ZERO(&reads);
    FD_SET(low.udp.get_handle(), &reads);
    FD_SET(high.udp.get_handle(), &reads);
    fd_set none;
    FD_ZERO(&none);
    const int nfds = get_select_nfds(get_select_nfds(get_select_nfds(0, &none), nullptr), &reads);
    timeval limit{10, 0};
    EXPECT_EQ(1, select(nfds, &reads, nullptr, nullptr, &limit));
    EXPECT_TRUE(FD_ISSET(high.udp.get_handle(), &reads));
    EXPECT_FALSE(FD_ISSET(low.udp.get_handle(), &reads));
}
