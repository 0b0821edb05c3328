"""A real HTTP/1.1 peer for the client tests: python's http.server on
127.0.0.1 at a port the system picks (printed first), answering
  /gzip        a gzip body made by python's gzip module (with a file name),
  /setcookie   Set-Cookie: flavour=oat; Path=/
  /echo        the request's Cookie header as the body,
  /quit        and then stops.
It stops by itself after 60 seconds whatever happens."""
import gzip
import io
import http.server
import sys
import threading

BODY = b"Hello from python, " * 200


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, body, headers=()):
        self.send_response(200)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/gzip":
            buf = io.BytesIO()
            with gzip.GzipFile(filename="body.txt", mode="wb", fileobj=buf) as f:
                f.write(BODY)
            packed = buf.getvalue()
            self.send(packed, [("Content-Encoding", "gzip"), ("Content-Type", "text/plain")])
        elif self.path == "/setcookie":
            self.send(b"set", [("Set-Cookie", "flavour=oat; Path=/")])
        elif self.path == "/echo":
            self.send((self.headers.get("Cookie") or "").encode())
        elif self.path == "/quit":
            self.send(b"bye")
            threading.Thread(target=self.server.shutdown).start()
        else:
            self.send_error(404)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
timer = threading.Timer(60, server.shutdown)
timer.daemon = True
timer.start()
server.serve_forever()
sys.exit(0)
