/*
 * Checks on Windows that select_wait_us on an idle UDP socket reports success, even when the
 * thread's last error already holds a failure.
 */
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include "kq_time.h"

TEST(SelectWaitUsWin, ReportsTheWaitItselfNotAStaleError) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    SetLastError(ERROR_INVALID_PARAMETER);  // an earlier, unrelated failure
    EXPECT_TRUE(select_wait_us(static_cast<kq_socket_t>(s), 2000));
    closesocket(s);
    WSACleanup();
}
