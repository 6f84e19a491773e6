// The count argument of select on POSIX, where select watches only the descriptors below it.
#include <sys/select.h>

#include "my_socket/my_socket.h"

int MySocket::get_select_nfds(int last_nfds, const fd_set* fset) {
    if (fset == nullptr) return last_nfds;
    for (int fd = FD_SETSIZE - 1; fd >= 0 && fd >= last_nfds; --fd) {
        if (FD_ISSET(fd, fset)) return fd + 1;
    }
    return last_nfds;
}
