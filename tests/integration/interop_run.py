"""What the python interop scripts against a peer program share.

check() prints a result line and keeps the failures; run_peer() starts the
peer on a port the system picks, runs the checks against it and exits 1
when any failed.
"""
import asyncio
import subprocess
import sys

failures = []


def check(name, ok):
    print(("ok   " if ok else "FAIL ") + name, flush=True)
    if not ok:
        failures.append(name)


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
