// Under Wine a Windows process can start a Unix program. The helper below
// makes a pty, links $WINEPREFIX/dosdevices/comN to its slave, and relays the
// master's bytes over a loopback TCP connection to this process.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "tz9_com_pty.h"
#include "tz9_wait.h"

namespace tz9test {
namespace {

// Run by python3 with the script path, the Wine prefix and the loopback port as arguments. The
// first thing it sends over the connection is the chosen COM number and a newline, which the
// constructor turns into the port name.
const char kHelper[] = R"PY(
import os, select, socket, sys, tty
# Wine hands this program the descriptors of the process that starts it, a test
# runner's output pipes among them: a helper that outlives that process (its link
# can stay open inside Wine when the process was killed) must not hold them.
quiet = os.open(os.devnull, os.O_RDWR)
for fd in (0, 1, 2):
    os.dup2(quiet, fd)
os.closerange(3, 65536)
# Python has read this script: it goes now, since a test process that ends by exit()
# never runs the destructor that would delete it.
try:
    os.unlink(sys.argv[0])
except OSError:
    pass
prefix, tcp_port = sys.argv[1], int(sys.argv[2])
master, slave = os.openpty()
tty.setraw(slave)
name = os.ttyname(slave)
devices = os.path.join(prefix, 'dosdevices')
link = None
for n in range(100, 250):
    candidate = os.path.join(devices, 'com%d' % n)
    try:
        os.symlink(name, candidate)
        link = candidate
        break
    except FileExistsError:
        if not os.path.exists(candidate):  # stale link of a run that died
            try:
                os.unlink(candidate)
            except OSError:
                pass
sock = socket.create_connection(('127.0.0.1', tcp_port))
# Neither side's write may block: once the test process is gone nobody reads the
# port (this helper holds the slave open, so the pty never hangs up), and a helper
# stuck in a write would never see the link close. Each way keeps a bounded queue
# and drops what nobody reads beyond it.
LIMIT = 1 << 20
os.set_blocking(master, False)
to_port, to_test = bytearray(), bytearray()
def queue(into, data):
    into += data[:max(0, LIMIT - len(into))]
try:
    sock.sendall(b'%d\n' % n)
    sock.setblocking(False)
    while True:
        writers = ([master] if to_port else []) + ([sock] if to_test else [])
        readable, writable = select.select([master, sock], writers, [])[:2]
        if sock in readable:
            try:
                data = sock.recv(65536)
            except BlockingIOError:
                data = None
            if data == b'':
                break  # the test closed its end, or its process is gone
            if data:
                queue(to_port, data)
        if master in readable:
            try:
                queue(to_test, os.read(master, 65536))
            except (BlockingIOError, InterruptedError):
                pass
        if master in writable:
            try:
                del to_port[:os.write(master, to_port)]
            except (BlockingIOError, InterruptedError):
                pass
        if sock in writable:
            try:
                del to_test[:sock.send(to_test)]
            except (BlockingIOError, InterruptedError):
                pass
except OSError:
    pass  # the test's end reset or broke: the end all the same
finally:
    if link:
        os.unlink(link)
)PY";

// The test's children (it starts some with their handles inherited) must not hold
// the link open: the helper ends when the link closes.
SOCKET own_socket(SOCKET s) {
    if (s != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return s;
}

std::string env(const char* name) {
    char buf[1024];
    DWORD n = GetEnvironmentVariableA(name, buf, sizeof(buf));
    // Empty when the variable is unset or too long: on a too-small buffer, the call returns the
    // size needed, which is at least sizeof(buf).
    return (n > 0 && n < sizeof(buf)) ? std::string(buf, n) : std::string();
}

}  // namespace

// link is the accepted connection to the helper, helper is its process handle, and script is the
// helper's Unix path, written through drive Z:.
struct ComPty::Impl {
    SOCKET link = INVALID_SOCKET;
    HANDLE helper = nullptr;
    std::string script;
    std::string port;
    std::string pending;

    // Closing link first gives the helper end of stream, so it removes its dosdevices link and
    // exits; the wait, up to k_generous_ms, lets that finish. WSACleanup pairs with the
    // constructor's WSAStartup.
    ~Impl() {
        if (link != INVALID_SOCKET) closesocket(link);
        if (helper != nullptr) {
            WaitForSingleObject(helper, tz9test::k_generous_ms);
            CloseHandle(helper);
        }
        if (!script.empty()) DeleteFileA(("Z:" + script).c_str());
        WSACleanup();
    }
};

ComPty::ComPty() : impl_(std::make_unique<Impl>()) {
    WSADATA wsa;
    // Impl already exists, so its destructor, with WSACleanup, also runs when the constructor
    // throws after this point.
    WSAStartup(MAKEWORD(2, 2), &wsa);
    std::string prefix = env("WINEPREFIX");
    if (prefix.empty()) prefix = env("HOME") + "/.wine";

    SOCKET listener = own_socket(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof(addr);
    // Port 0 in addr lets the system pick a free loopback port; getsockname reads it back for the
    // helper's command line.
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("no loopback listener");

    // The process id plus a per-process counter keeps script names apart between ComPty objects
    // and between concurrent test processes.
    static int counter = 0;
    impl_->script = "/tmp/tz9_com_pty_" + std::to_string(GetCurrentProcessId()) + "_" +
                    std::to_string(++counter) + ".py";
    FILE* f = std::fopen(("Z:" + impl_->script).c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot write the pty helper");
    // sizeof - 1 leaves out the terminating NUL of the string literal.
    std::fwrite(kHelper, 1, sizeof(kHelper) - 1, f);
    std::fclose(f);

    // The Unix python3 is started through drive Z:, and it gets the script's Unix path because it
    // runs outside Wine.
    std::string cmd = "Z:\\usr\\bin\\python3 " + impl_->script + " \"" + prefix + "\" " +
                      std::to_string(ntohs(addr.sin_port));
    STARTUPINFOA si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        throw std::runtime_error("cannot start the pty helper");
    CloseHandle(pi.hThread);
    impl_->helper = pi.hProcess;

    fd_set set;
    FD_ZERO(&set);
    FD_SET(listener, &set);
    // Waits at most k_generous_ms, cut to whole seconds, for the helper to connect, so that accept
    // then does not block.
    timeval limit{tz9test::k_generous_ms / 1000, 0};
    if (select(0, &set, nullptr, nullptr, &limit) != 1) throw std::runtime_error("pty helper silent");
    impl_->link = own_socket(accept(listener, nullptr, nullptr));
    closesocket(listener);
    std::string first;
    // read(1, ...) takes one byte per call, so nothing after the newline is taken from the link.
    // Example: the bytes "104\n" give COM104.
    while (first.find('\n') == std::string::npos) {
        std::string more = read(1, tz9test::k_generous_ms);
        if (more.empty()) throw std::runtime_error("pty helper gave no port");
        first += more;
    }
    impl_->port = "COM" + first.substr(0, first.find('\n'));
}

ComPty::~ComPty() = default;

const std::string& ComPty::port() const { return impl_->port; }

void ComPty::write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the buffer, so the rest goes in further calls; a closed or
        // failed link throws.
        int n = send(impl_->link, bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
        if (n <= 0) throw std::runtime_error("pty helper link closed");
        done += static_cast<size_t>(n);
    }
}

std::string ComPty::read(size_t want, int limit_ms) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (out.size() < want) {
        // What has arrived is read even when the time is up.
        const int left = tz9test::ms_left(end);
        fd_set set;
        FD_ZERO(&set);
        FD_SET(impl_->link, &set);
        timeval tv{left / 1000, (left % 1000) * 1000};
        // With time left, a select timeout or error loops again. Once left is 0, select only
        // polls, and an empty result ends the loop with what was read.
        if (select(0, &set, nullptr, nullptr, &tv) != 1) {
            if (left == 0) break;
            continue;
        }
        char buf[4096];
        // recv never asks for more than want still lacks, so extra bytes stay in the socket for a
        // later read; 0 (the helper closed) or an error ends the read early.
        int n = recv(impl_->link, buf, static_cast<int>(std::min(sizeof(buf), want - out.size())), 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace tz9test
