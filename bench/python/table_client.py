"""What the Python benchmarks of bench/ share to drive a table server of
this build on 127.0.0.1: a free port, a call to its API with the
administrator token, and a bounded wait."""
import json
import shutil
import signal
import socket
import subprocess
import time
import urllib.request


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def call(url, token, body=None, headers=None):
    """GET, or POST of `body` as JSON; the answer's JSON."""
    request = urllib.request.Request(url, method="POST" if body is not None else "GET")
    request.add_header("Authorization", f"Bearer {token}")
    for name, value in (headers or {}).items():
        request.add_header(name, value)
    data = None
    if body is not None:
        request.add_header("Content-Type", "application/json")
        data = json.dumps(body).encode()
    with urllib.request.urlopen(request, data, timeout=30) as answer:
        return json.loads(answer.read())


def until(condition, limit=60, pause=0.05):
    """Waits until `condition` holds, asking every `pause` seconds; a
    refused connection or a missing member counts as not yet."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            if condition():
                return
        except (OSError, IndexError, KeyError):
            pass
        time.sleep(pause)
    raise SystemExit("timed out waiting")


def stop(server, work, limit=60):
    """Ends the table server as its console would, at last by force, and
    removes its folder."""
    server.send_signal(signal.SIGTERM)
    try:
        server.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        server.kill()
    shutil.rmtree(work, ignore_errors=True)
