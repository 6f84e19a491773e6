// tz9_box_sim: a simulated box on a pseudo-terminal or a TCP port.
//
//   tz9_box_sim [--pty | --tcp PORT] [--type N] [--mac HEX12] [--seconds S]
//
// Prints where the box listens ("pty /dev/pts/N" or "tcp 127.0.0.1:PORT"), then
// serves it until stdin closes or S seconds pass, with a trigger every two seconds,
// whatever the reader does: a write never waits, and what a reader that does not read
// leaves no room for is dropped. At the end it prints "not_sent N", the bytes dropped.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "serve_until.h"
#include "support/sim/box_sim_runner.h"

using namespace tz9test;

static int usage() {
    fprintf(stderr, "usage: tz9_box_sim [--pty | --tcp PORT] [--type N] [--mac HEX12] [--seconds S]\n");
    return 2;
}

int main(int argc, char** argv) {
    bool use_pty = true;
    int tcp_port = 0;
    int seconds = 0;
    BoxConfig config;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--pty") {
            use_pty = true;
        } else if (arg == "--tcp" && has_value) {
            use_pty = false;
            tcp_port = atoi(argv[++i]);
        } else if (arg == "--type" && has_value) {
            config.head_type = atoi(argv[++i]);
        } else if (arg == "--mac" && has_value) {
            config.box_mac = argv[++i];
            config.box_id = "2101" + config.box_mac;
        } else if (arg == "--seconds" && has_value) {
            seconds = atoi(argv[++i]);
        } else {
            return usage();
        }
    }
    std::unique_ptr<SimLink> link = use_pty ? make_pty_link() : make_tcp_link(static_cast<uint16_t>(tcp_port));
    if (!link || link->name().empty() || (!use_pty && link->port() == 0)) {
        fprintf(stderr, "tz9_box_sim: could not open the %s\n", use_pty ? "pseudo-terminal" : "TCP port");
        return 1;
    }
    link->drop_when_full();
    BoxSimulator box(config);
    BoxSimRunner runner(box, std::move(link));
    printf("%s %s\n", use_pty ? "pty" : "tcp", runner.link().name().c_str());
    printf("box_info %s\n", box.box_info_json().c_str());
    fflush(stdout);
    uint8_t trigger = 0;
    bool told_full = false;
    serve_until_done(seconds, [&] {
        box.fire_trigger(1, ++trigger, runner.now_us());
        if (!told_full && runner.link().bytes_not_sent() > 0) {
            told_full = true;
            fprintf(stderr, "tz9_box_sim: the reader is not taking the data: dropping what it cannot take\n");
        }
    });
    printf("not_sent %lld\n", static_cast<long long>(runner.link().bytes_not_sent()));
    return 0;
}
