#!/usr/bin/python3
"""The connect time a local SOCKS 5 proxy (microsocks on 127.0.0.1) adds to
ours and to curl's, one run. Both connect to the same target (a local HTTP
server) straight and through the proxy; the added time is the difference of
the means. curl's is its time to the start of the transfer (TCP and SOCKS
handshakes, no request), measured per run by curl itself. When the build has
examples/ws_echo_server, our WebSocket client's connect (TCP, SOCKS 5 and
the upgrade, until its connection is open) is timed the same way against it.

  bench/proxy_connect_compare.py BUILD_DIR [ROUNDS]
"""
import os
import socket
import subprocess
import sys
import threading
import time

BUILD = sys.argv[1]
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 200


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def serve(listener):
    # Answers every connection at once and closes it: the target costs the
    # same for both clients and keeps no thread per connection.
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        try:
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n")
        except OSError:
            pass
        conn.close()


def curl_mean(args, url):
    # One curl process, ROUNDS transfers; each reports its own pretransfer time.
    fmt = "%{time_pretransfer}\\n"
    argv = ["curl", "-s", "-o", "/dev/null"] + args
    for i in range(ROUNDS):
        argv += (["--next"] + args if i else []) + ["-o", "/dev/null", "-w", fmt, "-H", "Connection: close", url]
    out = subprocess.run(argv, capture_output=True, text=True).stdout.split()
    return sum(float(x) for x in out) / len(out) * 1e6


def main():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(512)
    threading.Thread(target=serve, args=(listener,), daemon=True).start()
    target = listener.getsockname()[1]
    proxy_port = free_port()
    proxy = subprocess.Popen(["microsocks", "-i", "127.0.0.1", "-p", str(proxy_port)], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", proxy_port), 0.2).close()
                break
            except OSError:
                time.sleep(0.05)
        argv = [f"{BUILD}/bench/proxy_connect", str(target), str(proxy_port), str(ROUNDS)]
        echo = f"{BUILD}/examples/ws_echo_server"
        if os.path.exists(echo):
            ws = subprocess.Popen([echo], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            argv.append(ws.stdout.readline().decode().strip())
        out = subprocess.run(argv, capture_output=True, text=True, check=True).stdout
        if os.path.exists(echo):
            ws.stdin.close()
            ws.wait()
        ours = dict(line.split() for line in out.splitlines())
        url = f"http://127.0.0.1:{target}/"
        curl_direct = curl_mean(["--noproxy", "*"], url)
        curl_socks = curl_mean(["--socks5", f"127.0.0.1:{proxy_port}"], url)
    finally:
        proxy.terminate()
        proxy.wait()
        listener.close()
    ours_added = float(ours["socks5_us"]) - float(ours["direct_us"])
    curl_added = curl_socks - curl_direct
    print(f"rounds {ROUNDS}")
    print(f"nyx  direct {float(ours['direct_us']):8.1f} us  socks5 {float(ours['socks5_us']):8.1f} us  "
          f"added {ours_added:8.1f} us")
    print(f"curl direct {curl_direct:8.1f} us  socks5 {curl_socks:8.1f} us  added {curl_added:8.1f} us")
    print(f"ratio added nyx/curl {ours_added / curl_added:.2f}  ratio socks5 connect nyx/curl "
          f"{float(ours['socks5_us']) / curl_socks:.2f}")
    if "ws_direct_us" in ours:
        ws_added = float(ours["ws_socks5_us"]) - float(ours["ws_direct_us"])
        print(f"nyx WebSocket client direct {float(ours['ws_direct_us']):8.1f} us  socks5 "
              f"{float(ours['ws_socks5_us']):8.1f} us  added {ws_added:8.1f} us  ratio added nyx/curl "
              f"{ws_added / curl_added:.2f}")


if __name__ == "__main__":
    main()
