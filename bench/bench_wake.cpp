// What this machine charges a thread for sleeping and for waking another
// one: the floor under the simulated card's device thread, which sleeps once
// per recorded buffer and wakes the program's thread when it hands one back.
//
//   bench_wake
//
// Counters, in microseconds of the thread's own processor time (its CPU
// clock, not wall time): "cpu_us_per_sleep" for one timed wait of the given
// milliseconds on a condition variable that nobody signals (as the device
// thread waits for its next buffer), and "cpu_us_per_wake" for one write to
// an event descriptor that another thread waits on in poll (as Qt's event
// loop does for a posted message), after a sleep of the given milliseconds.
// On a virtual machine a long sleep and a cross-processor wake-up can cost
// tens of microseconds each, far more than on bare hardware.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

namespace {

double ThreadCpuMicroseconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) * 1e-3;
}

void BM_TimedSleep(benchmark::State& State)
{
    const auto period = std::chrono::milliseconds(State.range(0));
    std::mutex m;
    std::condition_variable cv;
    double cpu = 0;
    for (auto _ : State) {
        const double c0 = ThreadCpuMicroseconds();
        std::unique_lock lk(m);
        cv.wait_for(lk, period);
        cpu += ThreadCpuMicroseconds() - c0;
    }
    State.counters["cpu_us_per_sleep"] = cpu / double(State.iterations());
}
BENCHMARK(BM_TimedSleep)->Arg(2)->Arg(20)->Arg(41)->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_WakeSleepingThread(benchmark::State& State)
{
    const auto period = std::chrono::milliseconds(State.range(0));
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        State.SkipWithError("eventfd failed");
        return;
    }
    std::atomic<bool> stop{false};
    std::thread waiter([&] {
        pollfd p{fd, POLLIN, 0};
        while (!stop.load()) {
            if (poll(&p, 1, 200) > 0) {
                std::uint64_t v = 0;
                if (read(fd, &v, sizeof v) < 0)
                    break;
            }
        }
    });
    double cpu = 0;
    for (auto _ : State) {
        std::this_thread::sleep_for(period);
        const double c0 = ThreadCpuMicroseconds();
        const std::uint64_t one = 1;
        if (write(fd, &one, sizeof one) != sizeof one)
            State.SkipWithError("write failed");
        cpu += ThreadCpuMicroseconds() - c0;
    }
    stop.store(true);
    const std::uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
    waiter.join();
    close(fd);
    State.counters["cpu_us_per_wake"] = cpu / double(State.iterations());
}
BENCHMARK(BM_WakeSleepingThread)->Arg(41)->Iterations(50)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
