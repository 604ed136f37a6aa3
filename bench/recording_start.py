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
   ffmpeg children (the camera and the recorder), over BENCH_SECONDS.

Goals: start to "recording" at most 3 s with the camera at rest; no decoder
error for a new reader; the server's processor time at most 5 % of its
ffmpeg children's.

Usage: bench/recording_start.py [build folder]   (default: build)
Settings: BENCH_ROUNDS (5), BENCH_SECONDS (20). Talks to 127.0.0.1 only;
needs the built program and ffmpeg.
run-all: BENCH_ROUNDS=5 BENCH_SECONDS=20
"""
import json
import os
import re
import secrets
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


def main():
    if not os.access(PROGRAM, os.X_OK):
        raise SystemExit(f"No se encontró {PROGRAM}; compila primero")
    work = tempfile.mkdtemp(prefix="zivora-recording-bench-")
    token = secrets.token_urlsafe(24)
    port = free_port()
    data = os.path.join(work, "data")
    config = os.path.join(work, "config.json")
    with open(config, "w") as out:
        json.dump({"apiToken": token, "host": "127.0.0.1", "port": port,
                   "replayPort": free_port(), "tableId": TABLE, "source": "testsrc",
                   "dataDir": data, "minimumFreeMB": 1}, out)
    environment = dict(os.environ, LOCALAPPDATA=os.path.join(work, "local"))
    server = subprocess.Popen([PROGRAM, "--service", "recorder", "--config", config],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env=environment)
    base = f"http://127.0.0.1:{port}"
    opened = 0

    def start_session():
        nonlocal opened
        opened += 1
        body = {"externalInstallationId": "i", "branchId": "b", "pointId": TABLE,
                "accountId": "a", "occupancyId": f"banco-{opened}"}
        began = time.monotonic()
        sid = call(f"{base}/api/v1/tables/{TABLE}/sessions", token, body,
                   {"Idempotency-Key": f"banco-{opened}"})["id"]

        def recording():
            status = call(f"{base}/api/v1/sessions/{sid}", token)["status"]
            if status not in ("starting", "recording"):
                raise SystemExit(f"la sesión quedó en {status}")
            return status == "recording"
        until(recording, pause=0.01)
        return sid, time.monotonic() - began

    def first_part(sid):
        part = call(f"{base}/api/v1/sessions/{sid}/timeline", token)["segments"][0]
        return part["end"] - part["start"]

    def close(sid):
        call(f"{base}/api/v1/sessions/{sid}/close", token, {})

    try:
        until(lambda: call(f"{base}/api/v1/health", token) is not None)
        grant = call(f"{base}/api/v1/broadcast-grants", token, {"tableId": TABLE, "name": "Banco"})["token"]
        live = f"/broadcast-media/{grant}/live.ts"
        print(f"load average {load()}")

        starts = {"at rest": [], "running": []}
        parts = []
        for _ in range(ROUNDS):
            # At rest: the camera of the round before has stopped for want of
            # readers.
            until(lambda: not ffmpeg_children(server.pid), limit=30)
            sid, seconds = start_session()
            starts["at rest"].append(seconds)
            parts.append(first_part(sid))
            close(sid)
        viewer = Viewer(port, live)
        for _ in range(ROUNDS):
            sid, seconds = start_session()
            starts["running"].append(seconds)
            close(sid)
        for camera, times in starts.items():
            print(f"start to \"recording\", camera {camera}: median {statistics.median(times):.2f} s"
                  f" of {' '.join(f'{t:.2f}' for t in times)} s")
        print(f"the first part's own length: median {statistics.median(parts):.2f} s "
              f"(parts of {PART_SECONDS:g} s)")

        errors = 0
        for name, before_input in (("as the recorder opens it", []),
                                   ("with -probesize 32768", ["-probesize", "32768"])):
            rounds = [first_frame(base + live, before_input) for _ in range(ROUNDS)]
            if not before_input:
                errors = sum(r[1] for r in rounds)
            median = statistics.median
            print(f"new reader {name}: first frame after {median(r[0] for r in rounds):.2f} s, "
                  f"{sum(r[1] for r in rounds)} decoder errors in {ROUNDS} readers, "
                  f"{median(r[2] for r in rounds) / 1e6:.2f} MB and "
                  f"{median(r[3] for r in rounds):.0f} frames read before it")
        viewer.close()

        until(lambda: not ffmpeg_children(server.pid), limit=30)
        sid, _ = start_session()
        children = ffmpeg_children(server.pid)
        server_from = cpu_seconds(server.pid)
        children_from = sum(cpu_seconds(child) for child in children)
        time.sleep(SECONDS)
        server_time = cpu_seconds(server.pid) - server_from
        children_time = sum(cpu_seconds(child) for child in children) - children_from
        close(sid)
        share = server_time / children_time if children_time else float("nan")
        print(f"recording {SECONDS:g} s: table server {server_time:.2f} s of processor time, "
              f"its {len(children)} ffmpeg children {children_time:.2f} s: {100 * share:.1f} %")
        print(f"load average {load()}")

        rest = statistics.median(starts["at rest"])
        print(f"GOAL recording.start_to_recording_s {rest:.3f} <=3 {'met' if rest <= 3 else 'missed'}")
        print(f"GOAL capture.new_reader_decoder_errors {errors} <=0 "
              f"{'met' if errors == 0 else 'missed'}")
        print(f"GOAL recording.server_cpu_over_ffmpeg {share:.3f} <=0.05 "
              f"{'met' if share <= 0.05 else 'missed'}")
    finally:
        stop(server, work)


if __name__ == "__main__":
    main()
