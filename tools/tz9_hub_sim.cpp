// tz9_hub_sim: a simulated network hub with boxes, on loopback.
//
//   tz9_hub_sim [--hub NAME] [--ip 127.0.0.N] [--box TYPE]... [--seconds S]
//
// Each --box adds a box whose recorder has that type (default: one box each of 101,
// 104 and 194). The hub announces itself to 127.0.0.1:54366 every 200 ms, as a real
// hub does on its network, and serves until stdin closes or S seconds pass; each box
// sees a trigger every two seconds. A second hub beside the first needs its own --ip
// (the library knows hubs by their address).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "serve_until.h"
#include "support/sim/hub_simulator.h"

using namespace tz9test;

int main(int argc, char** argv) {
    std::string hub_name = "hub-sim";
    std::string ip = "127.0.0.1";
    std::vector<int> types;
    int seconds = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--hub" && has_value) {
            hub_name = argv[++i];
        } else if (arg == "--ip" && has_value) {
            ip = argv[++i];
        } else if (arg == "--box" && has_value) {
            types.push_back(atoi(argv[++i]));
        } else if (arg == "--seconds" && has_value) {
            seconds = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: tz9_hub_sim [--hub NAME] [--ip 127.0.0.N] [--box TYPE]... [--seconds S]\n");
            return 2;
        }
    }
    if (types.empty()) types = {101, 104, 194};

    HubSimulator hub(hub_name, 54366, ip);
    for (size_t i = 0; i < types.size(); ++i) {
        HubBox box;
        char mac[13];
        snprintf(mac, sizeof mac, "C0FFEE%06X", static_cast<unsigned>(i + 1));
        box.id = "box" + std::to_string(i + 1);
        box.interface = static_cast<int>(i);
        box.box.box_mac = mac;
        box.box.box_id = std::string("2101") + mac;
        box.box.box_name = "box-" + std::to_string(i + 1);
        box.box.head_type = types[i];
        snprintf(mac, sizeof mac, "D0%010X", static_cast<unsigned>(i + 1));
        box.box.head_mac = mac;
        hub.add_box(box);
        printf("box %s type %d mac %s at %s\n", box.id.c_str(), types[i], box.box.box_mac.c_str(),
               hub.runner(box.id).link().name().c_str());
    }
    hub.start_announcing(200);
    printf("hub %s lists on %s:%u\n", hub_name.c_str(), ip.c_str(), hub.list_port());
    fflush(stdout);
    uint8_t trigger = 0;
    serve_until_done(seconds, [&] {
        ++trigger;
        for (size_t i = 0; i < types.size(); ++i) {
            std::string id = "box" + std::to_string(i + 1);
            hub.box(id).fire_trigger(1, trigger, hub.runner(id).now_us());
        }
    });
    return 0;
}
