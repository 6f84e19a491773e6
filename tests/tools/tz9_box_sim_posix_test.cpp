// The box simulator program ends when its time is up or its standard input closes,
// whatever the program reading its pty does: here the reader starts an acquisition and
// then never reads, so the pty fills.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

// tz9_box_sim as a child process with pipes on its standard input, output and error.
class BoxSimProcess {
public:
    explicit BoxSimProcess(const std::vector<std::string>& args) {
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
        std::vector<char*> argv{const_cast<char*>(TZ9_BOX_SIM)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            execv(TZ9_BOX_SIM, argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        to_child_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }
    ~BoxSimProcess() {
        close_input();
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
        if (err_ >= 0) close(err_);
    }
    bool started() const { return pid_ > 0; }
    void close_input() {
        if (to_child_ >= 0) close(to_child_);
        to_child_ = -1;
    }
    // Collects output until pred holds or the process has ended and said all; false
    // when limit_ms passed first.
    bool wait(const std::function<bool()>& pred, int limit_ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            if (poll(p, 2, 50) > 0) {
                read_into(p[0], out);
                read_into(p[1], err);
            }
            reap();
        }
        return true;
    }
    bool exited() {
        reap();
        return exited_;
    }
    // What the child printed after "key " on a line of its own, or "".
    std::string value(const std::string& key) const {
        size_t at = out.find(key + " ");
        if (at == std::string::npos || (at > 0 && out[at - 1] != '\n')) return "";
        size_t eol = out.find('\n', at);
        if (eol == std::string::npos) return "";
        return out.substr(at + key.size() + 1, eol - at - key.size() - 1);
    }

    std::string out, err;
    int status = 0;

private:
    static void read_into(const pollfd& p, std::string& text) {
        if (!(p.revents & (POLLIN | POLLHUP))) return;
        char buffer[4096];
        ssize_t n = read(p.fd, buffer, sizeof buffer);
        if (n > 0) text.append(buffer, static_cast<size_t>(n));
    }
    void reap() {
        if (exited_ || pid_ <= 0) return;
        if (waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
    }

    pid_t pid_ = -1;
    int to_child_ = -1, out_ = -1, err_ = -1;
    bool exited_ = false;
};

// The reader: opens the pty, asks for an acquisition and never reads.
int start_acquisition_and_stop_reading(const std::string& pty) {
    int fd = open(pty.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return -1;
    termios tio;
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    const char request[] = "AT+start_acq\r\n";
    if (write(fd, request, sizeof request - 1) != static_cast<ssize_t>(sizeof request - 1)) {
        close(fd);
        return -1;
    }
    return fd;
}

struct EndCase {
    const char* name;
    std::vector<std::string> args;
    bool close_input_once_full;  // the end comes from standard input, once writes are dropped
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class BoxSimEnd : public ::testing::TestWithParam<EndCase> {};

// Type 194 sends a packet every 10 ms: the pty is full within a few seconds of the
// box's own time, long before the 8 s pass.
INSTANTIATE_TEST_SUITE_P(Ends, BoxSimEnd,
                         ::testing::Values(EndCase{"Seconds", {"--pty", "--type", "194", "--seconds", "8"}, false},
                                           EndCase{"EndOfInput", {"--pty", "--type", "194"}, true}),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

TEST_P(BoxSimEnd, EndsWhileTheReaderDoesNotRead) {
    const EndCase& c = GetParam();
    BoxSimProcess sim(c.args);
    ASSERT_TRUE(sim.started());
    ASSERT_TRUE(sim.wait([&] { return !sim.value("box_info").empty() || sim.exited(); }, 60000)) << sim.err;
    const std::string pty = sim.value("pty");
    ASSERT_FALSE(pty.empty()) << sim.out << sim.err;
    const int reader = start_acquisition_and_stop_reading(pty);
    ASSERT_GE(reader, 0) << pty;
    if (c.close_input_once_full) {
        ASSERT_TRUE(sim.wait([&] { return sim.err.find("dropping") != std::string::npos || sim.exited(); }, 60000));
        sim.close_input();
    }
    const bool ended = sim.wait([&] { return sim.exited() && !sim.value("not_sent").empty(); }, 60000);
    close(reader);
    ASSERT_TRUE(ended) << "still running; output: " << sim.out << sim.err;
    EXPECT_TRUE(WIFEXITED(sim.status) && WEXITSTATUS(sim.status) == 0) << sim.status;
    // The pty filled, so the box dropped what it could not take instead of waiting.
    EXPECT_GT(std::atoll(sim.value("not_sent").c_str()), 0) << sim.out;
}

}  // namespace
