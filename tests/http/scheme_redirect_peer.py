"""A peer that speaks plain HTTP and TLS on one port, for the client's
redirect tests: arguments are the certificate and key files. Prints its
port first. The first connection (TLS when its first octet opens a
handshake, else plain) is answered 302 to the other scheme on the same
host and port, the second 200 "landed". Then it prints each request head
after a line "--- head". It stops by itself after 30 seconds."""
import socket
import ssl
import sys

cert, key = sys.argv[1], sys.argv[2]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(2)
listener.settimeout(30)
port = listener.getsockname()[1]
print(port, flush=True)


def accept():
    conn, _ = listener.accept()
    conn.settimeout(30)
    tls = conn.recv(1, socket.MSG_PEEK) == b"\x16"
    return (context.wrap_socket(conn, server_side=True) if tls else conn), tls


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    return data.split(b"\r\n\r\n")[0].decode("latin-1")


heads = []
conn, tls = accept()
heads.append(read_head(conn))
other = "http" if tls else "https"
conn.sendall(("HTTP/1.1 302 Found\r\nLocation: %s://127.0.0.1:%d/x\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n" % (other, port)).encode())
conn.close()
conn, _ = accept()
heads.append(read_head(conn))
conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nlanded")
conn.close()
for head in heads:
    print("--- head")
    print(head.replace("\r\n", "\n"), flush=True)
