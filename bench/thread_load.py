#!/usr/bin/env python3
"""CPU use and wake-ups of every thread of a running program, from /proc.

    bench/thread_load.py [--delay D] [--seconds S] [--card NAME] -- COMMAND ...

Starts COMMAND, waits D seconds (default 5: start-up and the first level
changes), then counts for S seconds (default 60) per thread: processor time
(in % of one core: the nanoseconds on a processor from schedstat, which are
exact, or else user + system time, which the kernel samples once a tick and
so misjudges threads that run in short bursts) and wake-ups per second
(voluntary context switches: each is one sleep that something ended). Threads whose name starts
with NAME (default "sim-card") are the simulated card's; all others are the
program's own. The table goes to standard output; COMMAND is stopped (SIGTERM
to the process it started) when it has not ended by then.
"""
import argparse
import os
import signal
import subprocess
import sys
import time

TICKS = os.sysconf("SC_CLK_TCK")


def snapshot(pid):
    threads = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return threads
    for tid in tids:
        base = f"/proc/{pid}/task/{tid}"
        try:
            with open(f"{base}/comm") as f:
                name = f.read().strip()
            with open(f"{base}/stat") as f:
                stat = f.read()
            with open(f"{base}/status") as f:
                status = f.read()
        except (FileNotFoundError, ProcessLookupError):
            continue
        cpu = None
        try:
            with open(f"{base}/schedstat") as f:
                cpu = int(f.read().split()[0]) / 1e9
        except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
            pass
        if cpu is None:
            # Fields after the parenthesised name: utime and stime are 14 and 15.
            fields = stat[stat.rindex(")") + 2:].split()
            cpu = (int(fields[11]) + int(fields[12])) / TICKS
        vol = 0
        for line in status.splitlines():
            if line.startswith("voluntary_ctxt_switches:"):
                vol = int(line.split()[1])
        threads[tid] = (name, cpu, vol)
    return threads


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--delay", type=float, default=5)
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--card", default="sim-card")
    p.add_argument("command", nargs=argparse.REMAINDER)
    a = p.parse_args()
    cmd = a.command[1:] if a.command[:1] == ["--"] else a.command
    if not cmd:
        p.error("no command given")
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL)
    try:
        time.sleep(a.delay)
        t0, s0 = time.monotonic(), snapshot(proc.pid)
        time.sleep(a.seconds)
        t1, s1 = time.monotonic(), snapshot(proc.pid)
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    if proc.returncode not in (0, None) and not s1:
        print(f"the command ended early (exit code {proc.returncode})", file=sys.stderr)
        return 1
    wall = t1 - t0
    rows = []
    for tid, (name, cpu, vol) in sorted(s1.items(), key=lambda kv: int(kv[0])):
        name0, cpu0, vol0 = s0.get(tid, (name, 0.0, 0))
        rows.append((tid, name, 100 * (cpu - cpu0) / wall, (vol - vol0) / wall))
    print(f"{'thread':>8}  {'name':<16} {'cpu %':>7} {'wake-ups/s':>11}")
    for tid, name, cpu, wakes in rows:
        print(f"{tid:>8}  {name:<16} {cpu:7.2f} {wakes:11.1f}")
    card = [r for r in rows if r[1].startswith(a.card)]
    own = [r for r in rows if not r[1].startswith(a.card)]
    print(f"program's own threads: {sum(r[2] for r in own):.2f} % of a core, "
          f"{sum(r[3] for r in own):.1f} wake-ups/s")
    print(f"card threads ({a.card}*): {sum(r[2] for r in card):.2f} % of a core, "
          f"{sum(r[3] for r in card):.1f} wake-ups/s")
    print(f"counted over {wall:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
