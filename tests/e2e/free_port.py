"""Prints a loopback port that is free for both TCP and UDP.

The port comes from below the kernel's ephemeral range: a port the kernel
hands out (bind to port 0) can be taken a moment later as the local port of
any outgoing connection of a test running beside this one, and a service
restarted on it then fails with "address already in use".
"""
import random
import socket
import sys


def ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def bindable(port):
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        s = socket.socket(socket.AF_INET, kind)
        try:
            s.bind(("127.0.0.1", port))
            if kind == socket.SOCK_STREAM:
                s.listen(1)
        except OSError:
            return False
        finally:
            s.close()
    return True


def free_port():
    """The port, or None when none of 200 tries was free."""
    low, high = ephemeral_range()
    # The widest span outside the ephemeral range, above the well-known ports.
    spans = [(1024, low - 1), (high + 1, 65535)]
    first, last = max(spans, key=lambda span: span[1] - span[0])
    if last - first < 1000:
        first, last = 10000, 65535
    for _ in range(200):
        port = random.randint(first, last)
        if bindable(port):
            return port
    return None


def main():
    port = free_port()
    if port is None:
        print("free_port: no free loopback port found", file=sys.stderr)
        return 1
    print(port)
    return 0


if __name__ == "__main__":
    sys.exit(main())
