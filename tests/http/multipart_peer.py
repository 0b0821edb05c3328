"""Reads a multipart/form-data body (its Content-Type header, a blank line,
the body) from stdin with the standard library's MIME parser and prints one
line per field: name|filename|size and sha256 of a file|text of a value."""
import hashlib
import sys
from email import policy
from email.parser import BytesParser

# parsebytes: parse() reads through a text wrapper that turns CR LF into LF
msg = BytesParser(policy=policy.default).parsebytes(sys.stdin.buffer.read())
if not msg.is_multipart() or msg.defects:
    sys.exit("not a clean multipart body: %r" % (msg.defects,))
out = []
for part in msg.iter_parts():
    if part.defects:
        sys.exit("part defects: %r" % (part.defects,))
    name = part.get_param("name", header="content-disposition")
    filename = part.get_filename()
    data = part.get_payload(decode=True)
    if filename:
        out.append("%s|%s|%d|%s" % (name, filename, len(data), hashlib.sha256(data).hexdigest()))
    else:
        charset = part.get_content_charset() or "utf-8"
        out.append("%s|||%s" % (name, data.decode(charset)))
sys.stdout.buffer.write(("\n".join(out) + "\n").encode("utf-8"))
