#!/usr/bin/env python3
"""Round trips of remote-control queries while vornik-measure measures.

    bench/scpi_roundtrip.py [VORNIK_MEASURE] [--queries N] [--speed X]

Starts vornik-measure on the simulated card (real-time clock, X times real
time, default 10) with `--scpi 0`, waits for the first valid reading, then
sends N (default 1000) `*IDN?` and N `FETC?` one at a time, each waiting for
its answer, and prints the round trips (median, 99th percentile, largest);
then goes on with both for S more seconds (default 20) as a load.
The run is then interrupted, and the card's own count of input frames lost
and of blocks estimated against blocks made shows whether the queries
disturbed the measurement. A second run of the same length without queries
gives the figures to compare with.
"""
import argparse
import re
import signal
import socket
import statistics
import subprocess
import threading
import time


def start(program, speed):
    run = subprocess.Popen(
        [program, "--sim", "1mH + 1.5", "--sim-card", "ideal", "--speed", str(speed),
         "--no-prompt", "--scpi", "0"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    lines = []
    port = []
    ready = threading.Event()

    def drain():
        for line in run.stderr:
            lines.append(line)
            m = re.match(r"Remote control port: (\d+)", line)
            if m:
                port.append(int(m.group(1)))
                ready.set()
        ready.set()

    threading.Thread(target=drain, daemon=True).start()
    if not ready.wait(60) or not port:
        run.kill()
        raise SystemExit("vornik-measure did not say its port")
    return run, port[0], lines


def finish(run, lines):
    run.send_signal(signal.SIGINT)
    run.wait(timeout=60)
    time.sleep(0.2)
    text = "".join(lines)
    lost = re.search(r"Simulated card: (\d+) input frames lost", text)
    blocks = re.search(r"Simulated card: (\d+) of (\d+) blocks estimated", text)
    return (int(lost.group(1)) if lost else None,
            (int(blocks.group(1)), int(blocks.group(2))) if blocks else None, run.returncode)


def round_trips(f, query, count):
    times = []
    for _ in range(count):
        t = time.perf_counter()
        f.write(query + "\n")
        f.flush()
        answer = f.readline()
        times.append(time.perf_counter() - t)
        if not answer.endswith("\n"):
            raise SystemExit(f"{query}: no answer")
    return times, answer.strip()


def summary(name, times):
    times = sorted(times)
    p99 = times[min(len(times) - 1, int(0.99 * len(times)))]
    print(f"{name:8} {len(times)} queries: median {statistics.median(times) * 1e6:8.0f} us, "
          f"99 % {p99 * 1e6:8.0f} us, largest {times[-1] * 1e6:8.0f} us")


def main():
    a = argparse.ArgumentParser()
    a.add_argument("program", nargs="?", default="build/normal/tools/vornik-measure")
    a.add_argument("--queries", type=int, default=1000)
    a.add_argument("--speed", type=float, default=10)
    a.add_argument("--seconds", type=float, default=20)
    o = a.parse_args()

    begin = time.monotonic()
    run, port, lines = start(o.program, o.speed)
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    f = s.makefile("rw", newline="\n")
    for _ in range(1200):
        f.write("FETC?\n")
        f.flush()
        if f.readline().strip().endswith(",0"):
            break
        time.sleep(0.05)
    idn, last_idn = round_trips(f, "*IDN?", o.queries)
    fetch, last_fetch = round_trips(f, "FETC?", o.queries)
    load = []
    end = time.monotonic() + o.seconds
    while time.monotonic() < end:
        load += round_trips(f, "*IDN?;:FETC?", 100)[0]
    s.close()
    lost, blocks, code = finish(run, lines)
    length = time.monotonic() - begin
    summary("*IDN?", idn)
    summary("FETC?", fetch)
    summary("both", load)
    print(f"last answers: {last_idn} / {last_fetch}")
    print(f"with queries ({length:.1f} s of run): input frames lost {lost}, "
          f"blocks estimated {blocks[0]} of {blocks[1]}, exit {code}")

    # The same length of run without a client.
    begin = time.monotonic()
    run, port, lines = start(o.program, o.speed)
    time.sleep(max(0.0, length - (time.monotonic() - begin)))
    lost, blocks, code = finish(run, lines)
    print(f"without queries: input frames lost {lost}, "
          f"blocks estimated {blocks[0]} of {blocks[1]}, exit {code}")


if __name__ == "__main__":
    main()
