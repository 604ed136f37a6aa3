#!/usr/bin/env python3
"""A session start on the table's own camera, through the table server of
this build ("recorder" on its test camera), as a person at the table waits
for "Grabando":

 - start to "recording": from the start request until the session is
   "recording" (the monitor saw the first part listed), with the camera at
   rest (nobody reading: the start also starts the camera) and with the
   camera already running for a viewer; each the median of BENCH_ROUNDS,
   beside the first part's own length;
 - a new reader of the running capture stream, read the way the recorder
   opens it (ffmpeg's own defaults): the time until "ffmpeg -i <stream>
   -frames:v 1" has its first frame, the errors its decoder reports, and
   what it read before it (its analysis of the stream); and the same reader
   with "-probesize 32768" before "-i", for comparison: how much of the
   wait is that analysis;
 - the table server's processor time while it records, against that of its
   ffmpeg children (the camera and the recorder), over BENCH_SECONDS;
 - for the record, the start at rest again with "-scan_all_pmts 0" added
   before the recorder's "-i", by a wrapper that this benchmark alone puts
   in the configuration's "ffmpeg": the program's own arguments stay.

Goals: start to "recording" at most 6 s with the camera at rest; no decoder
error for a new reader; the server's processor time at most 5 % of its
ffmpeg children's. The 6 s are what the recorder's arguments allow: it
reads the stream with ffmpeg's defaults, whose scan of every program of an
MPEG-TS stream reads the whole 5-s analysis window before the first part
is written (the new reader above shows that wait), and the camera's own
start comes before it; the rest, half a second, is for the first part to
be listed. Without that scan the start takes about 2.5 s.

Usage: bench/recording_start.py [build folder]   (default: build)
Settings: BENCH_ROUNDS (5), BENCH_SECONDS (20). Talks to 127.0.0.1 only;
needs the built program and ffmpeg.
run-all: BENCH_ROUNDS=5 BENCH_SECONDS=20
"""
import json
import os
import re
import secrets
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The shared helpers, read without leaving compiled files in the tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "bench", "python"))
from table_client import call, free_port, stop, until  # noqa: E402

BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
PROGRAM = os.path.join(BUILD, "KorvaneZivoraZ9Q")
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
SECONDS = float(os.environ.get("BENCH_SECONDS", "20"))
TABLE = "mesa-01"
PART_SECONDS = 2.0
START_GOAL = 6.0
TICK = os.sysconf("SC_CLK_TCK")


def load():
    with open("/proc/loadavg") as averages:
        return " ".join(averages.read().split()[:3])


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def ffmpeg_children(pid):
    children = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                text = stat.read()
            if int(text.rsplit(")", 1)[1].split()[1]) == pid and "(ffmpeg)" in text:
                children.append(int(entry))
        except (OSError, ValueError):
            pass
    return children


class Viewer:
    """A reader of the live stream that takes everything as it comes."""

    def __init__(self, port, path):
        self.socket = socket.create_connection(("127.0.0.1", port))
        self.socket.sendall(f"GET {path} HTTP/1.0\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        self.thread = threading.Thread(target=self.drain, daemon=True)
        self.thread.start()

    def drain(self):
        try:
            while self.socket.recv(65536):
                pass
        except OSError:
            pass

    def close(self):
        self.socket.close()
        self.thread.join()


def first_frame(url, before_input):
    """One new reader: seconds to its first frame, its decoder's errors, and
    the bytes and frames it read before it."""
    argv = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "repeat+level+debug",
            *before_input, "-i", url, "-frames:v", "1", "-f", "null", "-"]
    began = time.monotonic()
    run = subprocess.run(argv, capture_output=True, text=True, errors="replace", timeout=60)
    seconds = time.monotonic() - began
    errors = sum(1 for line in run.stderr.splitlines() if "[error]" in line)
    found = re.search(r"After avformat_find_stream_info\(\) pos: \d+ bytes read:(\d+) seeks:\d+ "
                      r"frames:(\d+)", run.stderr)
    analysed, frames = (int(found.group(1)), int(found.group(2))) if found else (0, 0)
    return seconds, errors + (run.returncode != 0), analysed, frames


# The recorder's command is the one that reads with -rw_timeout: it gets
# -scan_all_pmts 0 before its -i; every other command runs unchanged.
SCAN_WRAPPER = """#!/bin/sh
for a in "$@"; do [ "$a" = -rw_timeout ] && recorder=1; done
if [ -n "$recorder" ]; then
  n=$#
  for a in "$@"; do
    [ "$a" = -i ] && set -- "$@" -scan_all_pmts 0
    set -- "$@" "$a"
  done
  shift "$n"
fi
exec {ffmpeg} "$@"
"""


class Table:
    """A table server of this build in a folder of its own, on its test
    camera; `config` is laid over its configuration."""

    def __init__(self, config=None):
        self.work = tempfile.mkdtemp(prefix="zivora-recording-bench-")
        self.token = secrets.token_urlsafe(24)
        port = free_port()
        self.port = port
        self.base = f"http://127.0.0.1:{port}"
        path = os.path.join(self.work, "config.json")
        with open(path, "w") as out:
            json.dump({"apiToken": self.token, "host": "127.0.0.1", "port": port,
                       "replayPort": free_port(), "tableId": TABLE, "source": "testsrc",
                       "dataDir": os.path.join(self.work, "data"), "minimumFreeMB": 1,
                       **(config or {})}, out)
        environment = dict(os.environ, LOCALAPPDATA=os.path.join(self.work, "local"))
        self.server = subprocess.Popen([PROGRAM, "--service", "recorder", "--config", path],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       env=environment)
        self.opened = 0
        until(lambda: call(f"{self.base}/api/v1/health", self.token) is not None)

    def start_session(self):
        """Starts a session; its id and the seconds until it was "recording"."""
        self.opened += 1
        body = {"externalInstallationId": "i", "branchId": "b", "pointId": TABLE,
                "accountId": "a", "occupancyId": f"banco-{self.opened}"}
        began = time.monotonic()
        sid = call(f"{self.base}/api/v1/tables/{TABLE}/sessions", self.token, body,
                   {"Idempotency-Key": f"banco-{self.opened}"})["id"]

        def recording():
            status = call(f"{self.base}/api/v1/sessions/{sid}", self.token)["status"]
            if status not in ("starting", "recording"):
                raise SystemExit(f"la sesión quedó en {status}")
            return status == "recording"
        until(recording, pause=0.01)
        return sid, time.monotonic() - began

    def first_part(self, sid):
        part = call(f"{self.base}/api/v1/sessions/{sid}/timeline", self.token)["segments"][0]
        return part["end"] - part["start"]

    def close(self, sid):
        call(f"{self.base}/api/v1/sessions/{sid}/close", self.token, {})

    def at_rest(self):
        """Waits until the camera of an earlier session has stopped for want
        of readers."""
        until(lambda: not ffmpeg_children(self.server.pid), limit=30)

    def stop(self):
        stop(self.server, self.work)


def starts_at_rest(table, parts=None):
    """ROUNDS starts with the camera at rest; their seconds."""
    times = []
    for _ in range(ROUNDS):
        table.at_rest()
        sid, seconds = table.start_session()
        times.append(seconds)
        if parts is not None:
            parts.append(table.first_part(sid))
        table.close(sid)
    return times


def without_scan():
    """The start at rest with -scan_all_pmts 0 before the recorder's -i."""
    folder = tempfile.mkdtemp(prefix="zivora-recording-bench-ffmpeg-")
    wrapper = os.path.join(folder, "ffmpeg")
    with open(wrapper, "w") as out:
        out.write(SCAN_WRAPPER.format(ffmpeg=shutil.which("ffmpeg")))
    os.chmod(wrapper, 0o755)
    table = Table({"ffmpeg": wrapper})
    try:
        return starts_at_rest(table)
    finally:
        table.stop()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    if not os.access(PROGRAM, os.X_OK):
        raise SystemExit(f"No se encontró {PROGRAM}; compila primero")
    print(f"load average {load()}")
    table = Table()
    try:
        grant = call(f"{table.base}/api/v1/broadcast-grants", table.token,
                     {"tableId": TABLE, "name": "Banco"})["token"]
        live = f"/broadcast-media/{grant}/live.ts"

        parts = []
        starts = {"at rest": starts_at_rest(table, parts), "running": []}
        viewer = Viewer(table.port, live)
        for _ in range(ROUNDS):
            sid, seconds = table.start_session()
            starts["running"].append(seconds)
            table.close(sid)
        for camera, times in starts.items():
            print(f"start to \"recording\", camera {camera}: median {statistics.median(times):.2f} s"
                  f" of {' '.join(f'{t:.2f}' for t in times)} s")
        print(f"the first part's own length: median {statistics.median(parts):.2f} s "
              f"(parts of {PART_SECONDS:g} s)")

        errors = 0
        for name, before_input in (("as the recorder opens it", []),
                                   ("with -probesize 32768", ["-probesize", "32768"])):
            rounds = [first_frame(table.base + live, before_input) for _ in range(ROUNDS)]
            if not before_input:
                errors = sum(r[1] for r in rounds)
            median = statistics.median
            print(f"new reader {name}: first frame after {median(r[0] for r in rounds):.2f} s, "
                  f"{sum(r[1] for r in rounds)} decoder errors in {ROUNDS} readers, "
                  f"{median(r[2] for r in rounds) / 1e6:.2f} MB and "
                  f"{median(r[3] for r in rounds):.0f} frames read before it")
        viewer.close()

        table.at_rest()
        sid, _ = table.start_session()
        children = ffmpeg_children(table.server.pid)
        server_from = cpu_seconds(table.server.pid)
        children_from = sum(cpu_seconds(child) for child in children)
        time.sleep(SECONDS)
        server_time = cpu_seconds(table.server.pid) - server_from
        children_time = sum(cpu_seconds(child) for child in children) - children_from
        table.close(sid)
        share = server_time / children_time if children_time else float("nan")
        print(f"recording {SECONDS:g} s: table server {server_time:.2f} s of processor time, "
              f"its {len(children)} ffmpeg children {children_time:.2f} s: {100 * share:.1f} %")
    finally:
        table.stop()

    unscanned = without_scan()
    print(f"for the record, start to \"recording\" at rest with -scan_all_pmts 0 added before "
          f"the recorder's -i (this benchmark only): median {statistics.median(unscanned):.2f} s "
          f"of {' '.join(f'{t:.2f}' for t in unscanned)} s")
    print(f"load average {load()}")

    rest = statistics.median(starts["at rest"])
    print(f"GOAL recording.start_to_recording_s {rest:.3f} <={START_GOAL:g} "
          f"{'met' if rest <= START_GOAL else 'missed'}")
    print(f"GOAL capture.new_reader_decoder_errors {errors} <=0 "
          f"{'met' if errors == 0 else 'missed'}")
    print(f"GOAL recording.server_cpu_over_ffmpeg {share:.3f} <=0.05 "
          f"{'met' if share <= 0.05 else 'missed'}")


if __name__ == "__main__":
    main()
