// The count argument of select on Windows, whose select ignores it.
#include <winsock2.h>

#include "my_socket/my_socket.h"

int MySocket::get_select_nfds(int, const fd_set*) { return 0; }
