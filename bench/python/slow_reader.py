"""A client that reads one answer slowly, as a phone on a weak link or a
screen behind a saturated switch does: a receive buffer of 4 KB, set before
connecting so the server sees a small window from the start, and the body
taken at RATE bytes a second for SECONDS, after which the client closes.

Usage: slow_reader.py PORT PATH RATE SECONDS [HEADER ...]
  HEADER as "Name: value"; the request goes to 127.0.0.1:PORT.

Prints one line of name=value words: status, length (the announced
Content-Length), read (body bytes taken), cut (yes when the connection
ended or was reset before the announced length while the client was still
reading), at (seconds into the body when it was cut, or when the client
stopped) and wait (the longest time the client was ready for bytes that did
not come)."""
import socket
import sys
import time

RECEIVE_BUFFER = 4096
# How far ahead of the pace a read may take: a tenth of a second's worth.
AHEAD = 0.1


def connect(port, path, headers):
    client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
    client.settimeout(60)
    client.connect(("127.0.0.1", port))
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
    request += "".join(f"{header}\r\n" for header in headers)
    client.sendall((request + "\r\n").encode())
    return client


def read_head(client):
    """The status, the announced length (None without one) and the body
    bytes that came with the head."""
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = client.recv(RECEIVE_BUFFER)
        if not chunk:
            raise SystemExit(f"no answer head: {got[:200]!r}")
        got += chunk
    head, rest = got.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    length = None
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    return status, length, rest


def read_paced(client, rate, seconds, length, read):
    """Takes the body at `rate` until `seconds` pass, the body ends or the
    connection does; what happened, as the printed words."""
    start = time.monotonic()
    deadline = start + seconds
    waiting_since = None
    longest_wait = 0.0
    while True:
        now = time.monotonic()
        if length is not None and read >= length:
            return read, "no", now - start, longest_wait
        if now >= deadline:
            return read, "no", seconds, longest_wait
        allowed = int((now - start + AHEAD) * rate) - read
        if allowed <= 0:
            time.sleep(min(AHEAD / 2, deadline - now))
            continue
        if length is not None:
            allowed = min(allowed, length - read)
        waiting_since = waiting_since or now
        client.settimeout(max(0.01, deadline - now))
        try:
            chunk = client.recv(allowed)
        except socket.timeout:
            chunk = None
        except OSError:  # reset
            return read, "yes", time.monotonic() - start, longest_wait
        now = time.monotonic()
        longest_wait = max(longest_wait, now - waiting_since)
        if chunk is None:
            continue
        if not chunk:
            # Without a length the close is the body's end.
            return read, "no" if length is None else "yes", now - start, longest_wait
        waiting_since = None
        read += len(chunk)


def main():
    port, path, rate, seconds = sys.argv[1:5]
    client = connect(int(port), path, sys.argv[5:])
    status, length, body = read_head(client)
    read, cut, at, wait = read_paced(client, float(rate), float(seconds), length, len(body))
    client.close()
    print(f"status={status} length={length} read={read} cut={cut} at={at:.1f} wait={wait:.1f}")


if __name__ == "__main__":
    main()
