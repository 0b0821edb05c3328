"""What the python interop scripts against a peer program share.

check() prints a result line and keeps the failures; run_peer() starts the
peer on a port the system picks, runs the checks against it and exits 1
when any failed.
"""
import asyncio
import socket
import subprocess
import sys
import time

failures = []


def check(name, ok):
    print(("ok   " if ok else "FAIL ") + name, flush=True)
    if not ok:
        failures.append(name)


def free_port():
    """A port on 127.0.0.1 that nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, name, timeout=15):
    """Waits until the started peer listens on 127.0.0.1:port; raises when it
    ends first or does not listen within timeout seconds."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{name} ended at start: {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)  # paces the poll: a listening port gives no sign
    raise RuntimeError(f"{name} does not listen on {port}")


def end_by_stdin(proc, timeout):
    """Closes the program's standard input and waits for it to end; kills it
    after timeout seconds. True when it ended by itself."""
    proc.stdin.close()
    try:
        proc.wait(timeout)
        return True
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return False


def run_peer(command, main):
    """Runs command plus "0"; the peer prints its port and ends when its stdin closes. main(port) is a coroutine."""
    peer = subprocess.Popen([command[0], "0"] + command[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    try:
        port = int(peer.stdout.readline())
        asyncio.run(asyncio.wait_for(main(port), 60))
    except Exception as e:  # noqa: BLE001
        check(f"run: {e!r}", False)
    finally:
        end_by_stdin(peer, 10)
    sys.exit(1 if failures else 0)
