#!/usr/bin/env python3
"""A remote-control session with vornik-measure on the simulated card.

    scpi_session.py VORNIK_MEASURE

Starts `vornik-measure --scpi 0` on an ideal simulated card with a known
component, talks to it over a raw socket on the loopback address (mode, test
frequency, fetch, list sweep, BUS trigger, aperture, the correction steps,
errors), then runs the README's PyVISA example when PyVISA is installed,
interrupts the program and checks that it exits 0. Every wait is bounded.
"""
import cmath
import math
import re
import signal
import socket
import subprocess
import sys
import time

COMPONENT = "10uF + 0.5"
C, RS = 10e-6, 0.5
TOLERANCE = 1e-3  # of |Z|


def zx(hz):
    return complex(RS, -1 / (2 * math.pi * hz * C))


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.file = self.sock.makefile("rw", newline="\n")

    def send(self, line):
        self.file.write(line + "\n")
        self.file.flush()

    def query(self, line):
        self.send(line)
        answer = self.file.readline()
        if not answer.endswith("\n"):
            raise AssertionError(f"{line}: no answer")
        return answer.strip()

    def errors(self):
        codes = []
        for _ in range(20):
            code = int(self.query("SYST:ERR?").split(",")[0])
            if code == 0:
                return codes
            codes.append(code)
        return codes

    def close(self):
        self.sock.close()


def check(what, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + what + (": " + detail if detail else ""))
    if not ok:
        check.failed = True


check.failed = False


def near(measured, hz):
    expected = zx(hz)
    return abs(measured - expected) / abs(expected)


def wait_reading(client):
    """FETC? until a valid reading (status 0), at most 600 tries."""
    for _ in range(600):
        fields = client.query("FETC?").split(",")
        if fields[2] == "0":
            return fields
        time.sleep(0.05)
    raise AssertionError("no valid reading")


def session(port):
    c = Client(port)
    idn = c.query("*IDN?").split(",")
    check("*IDN?", len(idn) == 4 and idn[0] == "Vornik" and idn[2] == "0", ",".join(idn))
    c.send("*RST;*CLS")
    c.send(":FUNCtion:IMPedance:TYPE RX")
    check("FUNC:IMP?", c.query("func:imp?") == "RX")
    # A list set at the octave tones follows the switch to the standard ones.
    c.send("LIST:FREQ 100,1000,10000")
    octave = [float(f) for f in c.query("LIST:FREQ?").split(",")]
    check("LIST:FREQ? at the octave tones", len(octave) == 3 and octave != [100, 1000, 10000],
          str(octave))
    c.send("FREQ 1 kHz")
    r, x, status = wait_reading(c)
    # Once measuring, the query answers the measuring frequency in force.
    hz = float(c.query("FREQ?"))
    # 1 kHz is a standard tone: the measurement switches to those tones.
    check("FREQ 1 kHz: measured at 1 kHz", hz == 1000, f"{hz} Hz")
    err = near(complex(float(r), float(x)), hz)
    check(f"FETC? at {hz:g} Hz within 0.1 % of Zx", err < TOLERANCE, f"{err * 100:.4f} %")
    c.send("FUNC:IMP CSRS")
    cs, rs, status = c.query("FETC?").split(",")
    check("CSRS: Cs within 0.1 %", abs(float(cs) / C - 1) < TOLERANCE, cs)
    r, x = map(float, c.query("FETC:IMP:CORR?").split(","))
    check("FETC:IMP:CORR? within 0.1 %", near(complex(r, x), hz) < TOLERANCE)

    points = [float(f) for f in c.query("LIST:FREQ?").split(",")]
    check("LIST:FREQ? after the switch: the standard tones", points == [100, 1000, 10000],
          str(points))

    # A list sweep from one display.
    c.send("FUNC:IMP RX;:LIST:MODE SEQ;FREQ 100,1000,10000")
    points = [float(f) for f in c.query("LIST:FREQ?").split(",")]
    check("LIST:FREQ? the standard tones", points == [100, 1000, 10000], str(points))
    fields = c.query("FETC?").split(",")
    check("list fetch: four numbers per point", len(fields) == 4 * len(points) == 12)
    for k, f in enumerate(points):
        r, x, s = float(fields[4 * k]), float(fields[4 * k + 1]), fields[4 * k + 2]
        err = near(complex(r, x), f)
        check(f"list point {f:g} Hz within 0.1 %", s == "0" and err < TOLERANCE,
              f"{err * 100:.4f} %")
    c.send("DISP:PAGE MEAS")

    # BUS: a reading at each trigger, none without one.
    c.send("TRIG:SOUR BUS")
    check("TRIG:SOUR?", c.query("TRIG:SOUR?") == "BUS")
    check("*TRG;*OPC?", c.query("*TRG;*OPC?") == "1")
    r, x, status = c.query("FETC?").split(",")
    check("triggered fetch valid", status == "0" and near(complex(float(r), float(x)), hz) < TOLERANCE)
    check("TRIG;*OPC? (TRIGger:IMMediate)", c.query("TRIG;*OPC?") == "1")
    c.send("TRIG:SOUR HOLD;*TRG")
    check("*TRG under HOLD: -211", c.errors() == [-211])

    # The fast speed class, two displays averaged: a triggered fetch after it.
    check("APER SHOR,2", c.query("APER SHOR,2;APER?") == "SHOR,2")
    opc, fetched = c.query("TRIG:SOUR BUS;*TRG;*OPC?;:FETC?").split(";")
    r, x, status = fetched.split(",")
    check("fetch after APER SHOR,2 within 0.1 %",
          opc == "1" and status == "0" and near(complex(float(r), float(x)), hz) < TOLERANCE)
    check("no error after APER", c.errors() == [])
    c.send("APER MED,1;:TRIG:SOUR INT")

    # The correction steps, each waited for.
    check("CORR:SHOR", c.query("CORR:SHOR;*WAI;:CORR:SHOR:STAT?") == "1")
    check("CORR:OPEN", c.query("CORR:OPEN;*WAI;:CORR:OPEN:STAT?") == "1")
    check("CORR:LOAD 10", c.query("CORR:LOAD 10 OHM;*WAI;:CORR:LOAD:STAT?") == "1")
    r, x, status = wait_reading(c)
    check("fetch after the steps within 0.1 %", near(complex(float(r), float(x)), hz) < TOLERANCE)

    # Bad input: its error and nothing else.
    c.send("FOO:BAR 1;*IDN?")
    c.send("FREQ 1e9")
    c.send("X" * 70000)
    check("errors -113, -222, -363", c.errors() == [-113, -222, -363])
    check("frequency kept", float(c.query("FREQ?")) == hz)
    c.close()


def pyvisa_example(port):
    try:
        import pyvisa
    except ImportError:
        print("skip PyVISA example: PyVISA is not installed")
        return
    # The README's example, with the port of this run.
    rm = pyvisa.ResourceManager("@py")
    meter = rm.open_resource(f"TCPIP::localhost::{port}::SOCKET",
                             read_termination="\n", write_termination="\n", timeout=20000)
    print(meter.query("*IDN?"))
    meter.write("FUNC:IMP CSRS;:FREQ 1kHz")
    cs, rs, status = meter.query_ascii_values("FETC?")
    meter.write("TRIG:SOUR BUS")
    triggered = meter.query("*TRG;*OPC?;:FETC?")
    print(triggered)
    meter.close()
    check("PyVISA: Cs within 0.1 %", status == 0 and abs(cs / C - 1) < TOLERANCE,
          f"Cs = {cs:.6e} F, Rs = {rs:.5f} ohm")
    opc, fetched = triggered.split(";")
    cs2, rs2, status2 = (float(v) for v in fetched.split(","))
    check("PyVISA: triggered Cs within 0.1 %",
          opc == "1" and status2 == 0 and abs(cs2 / C - 1) < TOLERANCE)


def main():
    program = sys.argv[1]
    run = subprocess.Popen(
        [program, "--sim", COMPONENT, "--sim-card", "ideal", "--speed", "max", "--no-prompt",
         "--scpi", "0", "-q", "--timeout", "300"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        port = None
        deadline = time.monotonic() + 60
        while port is None and time.monotonic() < deadline:
            line = run.stderr.readline()
            if not line:
                break
            m = re.match(r"Remote control port: (\d+)", line)
            port = int(m.group(1)) if m else None
        if port is None:
            raise AssertionError("the program did not say its port")
        session(port)
        pyvisa_example(port)
        run.send_signal(signal.SIGINT)
        code = run.wait(timeout=60)
        check("exit status 0 after SIGINT", code == 0, str(code))
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()
    return 1 if check.failed else 0


if __name__ == "__main__":
    sys.exit(main())
