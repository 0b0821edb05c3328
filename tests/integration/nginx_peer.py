"""nginx as a peer of the interop scripts: a configuration that runs in
the foreground from a folder of the test's own (its logs and temporary
bodies there too), around the http block's own lines that the test gives."""
import os


def conf(prefix, http, types="text/plain txt;", access_log="access_log off;"):
    os.makedirs(os.path.join(prefix, "logs"), exist_ok=True)
    user = "user root;" if os.getuid() == 0 else ""
    temps = "\n".join(f"  {kind}_temp_path {prefix}/{kind};" for kind in ("proxy", "fastcgi", "uwsgi", "scgi"))
    return f"""
{user}
daemon off;
worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/logs/error.log info;
events {{ worker_connections 64; }}
http {{
  default_type application/octet-stream;
  types {{ {types} }}
  {access_log}
  client_body_temp_path {prefix}/body;
{temps}
{http}
}}
"""


def argv(prefix, conf_path):
    return ["/usr/sbin/nginx", "-p", prefix, "-e", prefix + "/logs/error.log", "-c", conf_path]
