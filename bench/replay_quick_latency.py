#!/usr/bin/env python3
"""Quick replay latency: the time from a screen's "recent" (10 s) to a
playable clip in its control state, split into the table server's clip
export and the rest (our own code: the preparation worker, its polling and
the VP8 copy check), against the same ffmpeg export run directly on the
same recorded parts.

Usage: bench/replay_quick_latency.py [build folder]   (default: build)
Settings: BENCH_ROUNDS (5). Talks to 127.0.0.1 only; needs the built
program and ffmpeg.
"""
import json
import os
import secrets
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The shared helpers, read without leaving compiled files in the tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "bench", "python"))
from table_client import call, free_port, stop, until  # noqa: E402

BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
PROGRAM = os.path.join(BUILD, "KorvaneZivoraZ9Q")
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
TABLE = "mesa-01"


def direct_export(data, sid, segments, start, end, output):
    """The table server's broadcast export of [start, end], run directly."""
    parts = [p for p in segments if p["end"] > start and p["start"] < end]
    manifest = output + ".txt"
    with open(manifest, "w") as listing:
        for part in parts:
            listing.write(f"file '{os.path.join(data, sid, part['file'])}'\n")
            listing.write(f"duration {part['end'] - part['start']:.9f}\n")
    argv = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-threads", "2",
            "-filter_threads", "1", "-filter_complex_threads", "1", "-f", "concat", "-safe", "0",
            "-i", manifest, "-ss", f"{start - parts[0]['start']:.6f}", "-t", f"{end - start:.6f}",
            "-map", "0:v:0", "-an", "-vf",
            "fps=25,scale=w='min(1280,iw)':h='min(720,ih)':force_original_aspect_ratio=decrease:"
            "force_divisible_by=2",
            "-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-threads", "2",
            "-b:v", "2M", "-crf", "16", "-pix_fmt", "yuv420p", output]
    began = time.monotonic()
    subprocess.run(argv, check=True)
    return time.monotonic() - began


def main():
    if not os.access(PROGRAM, os.X_OK):
        raise SystemExit(f"No se encontró {PROGRAM}; compila primero")
    work = tempfile.mkdtemp(prefix="zivora-replay-bench-")
    token = secrets.token_urlsafe(24)
    port, replay_port = free_port(), free_port()
    data = os.path.join(work, "data")
    config = os.path.join(work, "config.json")
    with open(config, "w") as out:
        json.dump({"apiToken": token, "host": "127.0.0.1", "port": port, "replayPort": replay_port,
                   "tableId": TABLE, "source": "testsrc", "dataDir": data, "minimumFreeMB": 1}, out)
    server = subprocess.Popen([PROGRAM, "--service", "recorder", "--config", config],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    base, replay = f"http://127.0.0.1:{port}", f"http://127.0.0.1:{replay_port}"
    try:
        until(lambda: call(f"{base}/api/v1/health", token) is not None)
        until(lambda: call(f"{replay}/health", token)["service"] == "rur-replay")
        session = call(f"{base}/api/v1/tables/{TABLE}/sessions", token,
                       {"externalInstallationId": "i", "branchId": "b", "pointId": TABLE,
                        "accountId": "a", "occupancyId": "bench"}, {"Idempotency-Key": "bench-1"})
        sid = session["id"]
        until(lambda: call(f"{base}/api/v1/sessions/{sid}/timeline", token)["segments"][-1]["end"] >= 14)
        grant = call(f"{base}/api/v1/broadcast-grants", token, {"tableId": TABLE, "name": "Banco"})
        viewer = grant["token"]
        headers = {"X-Rur-Replay": "1"}
        totals, exports, ours, directs = [], [], [], []
        for _ in range(ROUNDS):
            state = call(f"{replay}/api/state", viewer)
            began_wall, began = time.time(), time.monotonic()
            call(f"{replay}/api/control", viewer,
                 {"action": "recent", "revision": state["revision"], "seconds": 10}, headers)
            until(lambda: not call(f"{replay}/api/state", viewer)["busy"], limit=120)
            total = time.monotonic() - began
            state = call(f"{replay}/api/state", viewer)
            if state["mode"] != "clip":
                raise SystemExit(f"la repetición falló: {state['error']}")
            cid = state["clipId"]
            with sqlite3.connect(os.path.join(data, "zud.avorir")) as db:
                start, end, created = db.execute(
                    "SELECT start, end, created FROM clips WHERE id=?", (cid,)).fetchone()
            written = os.path.getmtime(os.path.join(data, "replay-cache", cid + ".webm"))
            export = written - created
            segments = call(f"{base}/api/v1/sessions/{sid}/timeline", token)["segments"]
            direct = direct_export(data, sid, segments, start, end, os.path.join(work, "direct.webm"))
            totals.append(total)
            exports.append(export)
            ours.append(total - export)
            directs.append(direct)
            print(f"total {total:.3f} s · table export {export:.3f} s · rest {total - export:.3f} s"
                  f" · ffmpeg directly {direct:.3f} s")
            call(f"{replay}/api/control", viewer,
                 {"action": "live", "revision": call(f"{replay}/api/state", viewer)["revision"]},
                 headers)
        median = statistics.median
        print(f"median: total {median(totals):.3f} s, table export {median(exports):.3f} s, "
              f"replay service's own part {median(ours):.3f} s, ffmpeg directly {median(directs):.3f} s, "
              f"overhead over direct ffmpeg {100 * (median(totals) - median(directs)) / median(directs):.1f} %")
    finally:
        stop(server, work, limit=30)


if __name__ == "__main__":
    main()
