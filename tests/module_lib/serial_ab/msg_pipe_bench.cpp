// Cost of the data tap on a connection's I/O thread: the test made before every
// message while nobody listens, and one datagram send per packet while a consumer does.
#include <benchmark/benchmark.h>

#include "serial_ab/msg_pipe.h"
#include "tap_receiver.h"

static void BM_TapTestWithoutConsumer(benchmark::State& state) {
    MsgPIPE pipe;
    for (auto _ : state) benchmark::DoNotOptimize(pipe.get_notify_en());
}
BENCHMARK(BM_TapTestWithoutConsumer);

static void BM_TapSendOnePacket(benchmark::State& state) {
    tz9test::TapReceiver receiver;
    GMsgPIPE::get_ins()->set_notify_en("127.0.0.1", receiver.port);
    MsgPIPE pipe;
    DevicesInfo box;
    box.mac = "AABBCCDDEEFF";
    box.id = "1";
    box.name = "box";
    pipe.set_infomation("box", box);
    const std::string packet(static_cast<size_t>(state.range(0)), 'p');
    uint8_t drain[65536];
    for (auto _ : state) {
        benchmark::DoNotOptimize(pipe.notify(packet));
        // Drained each round so no datagram is dropped; the figure includes that receive.
        while (receiver.udp.recvfrom(drain, sizeof drain, nullptr) >= 0) {
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_TapSendOnePacket)->Arg(256)->Arg(2048);

BENCHMARK_MAIN();
