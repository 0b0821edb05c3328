"""The README's quick start, compiled from the README's own text against the
installed package and run: the echo server on a port the system picks, the
client against it. So the README cannot drift from the library. Their first
failures explain themselves: a server on a port in use, a client before a
closed port or with a URL it cannot use each print one line naming the
address (or URL) and the cause, and end with 1.

  readme_snippets.py README BUILD_DIR WORK_DIR GENERATOR CXX BUILD_TYPE

Each snippet is a ```cpp block right after a line "<!-- readme-test: NAME.cpp -->".
"""
import os
import re
import shutil
import socket
import subprocess
import sys

MAX_LINES = 25
EXPECTED = {"echo_server.cpp", "echo_client.cpp"}


def fail(message):
    print(f"FAIL: {message}")
    sys.exit(1)


def step(command, **kwargs):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)
    if done.returncode != 0:
        fail(f"{' '.join(command)} ended with {done.returncode}:\n{done.stdout}")
    return done.stdout


def one_line_failure(command, what, *named):
    done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=30)
    lines = done.stderr.splitlines()
    if done.returncode != 1 or len(lines) != 1 or done.stdout or not all(n in lines[0] for n in named):
        fail(f"{what}: wanted exit 1 and one line naming {named}, got {done.returncode} and {done.stderr!r}")
    print(f"ok: {what}: {lines[0]}")


def failures(binary):
    server, client = os.path.join(binary, "echo_server"), os.path.join(binary, "echo_client")
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        one_line_failure([server, str(port)], "the server on a port in use", f"127.0.0.1:{port}",
                         "Could not bind socket.", "Address already in use")
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
    one_line_failure([client, f"ws://127.0.0.1:{port}/"], "the client before a closed port", f"127.0.0.1:{port}",
                     "Connection refused")
    for url, cause in (("ftp://127.0.0.1:21/", "Unknown scheme"), ("ws://127.0.0.1:99999/", "Invalid port")):
        one_line_failure([client, url], f"the client with {url}", url, cause)


def main():
    readme, build, work, generator, cxx, build_type = sys.argv[1:7]
    text = open(readme, encoding="utf-8").read()
    snippets = dict(re.findall(r"<!-- readme-test: (\S+) -->\s*```cpp\n(.*?)```", text, re.S))
    if set(snippets) != EXPECTED:
        fail(f"the README holds the snippets {sorted(snippets)}, not {sorted(EXPECTED)}")
    for name, code in snippets.items():
        lines = code.rstrip("\n").count("\n") + 1
        if lines > MAX_LINES:
            fail(f"{name} has {lines} lines, more than the {MAX_LINES} the README promises")

    shutil.rmtree(work, ignore_errors=True)
    project = os.path.join(work, "project")
    os.makedirs(project)
    for name, code in snippets.items():
        with open(os.path.join(project, name), "w", encoding="utf-8") as f:
            f.write(code)
    with open(os.path.join(project, "CMakeLists.txt"), "w", encoding="utf-8") as f:
        f.write("cmake_minimum_required(VERSION 3.25)\nproject(readme_snippets LANGUAGES CXX)\n"
                "find_package(nyx 4 REQUIRED)\n")
        for name in sorted(snippets):
            target = name[:-4]
            f.write(f"add_executable({target} {name})\ntarget_link_libraries({target} PRIVATE nyx::nyx)\n")

    prefix = os.path.join(work, "prefix")
    binary = os.path.join(work, "build")
    step(["cmake", "--install", build, "--prefix", prefix])
    step(["cmake", "-S", project, "-B", binary, "-G", generator, f"-DCMAKE_CXX_COMPILER={cxx}",
          f"-DCMAKE_BUILD_TYPE={build_type}", f"-DCMAKE_PREFIX_PATH={prefix}"])
    step(["cmake", "--build", binary])

    server = subprocess.Popen([os.path.join(binary, "echo_server"), "0"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline()
        found = re.fullmatch(r"listening on port (\d+)\n", line)
        if not found or found.group(1) == "0":
            fail(f"the server printed {line!r}")
        client = subprocess.run([os.path.join(binary, "echo_client"), f"ws://127.0.0.1:{found.group(1)}/"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=30)
        if client.returncode != 0 or client.stdout != "hello\n":
            fail(f"the client ended with {client.returncode} and printed {client.stdout!r}")
        print("ok: the client got its echo from the server")
        server.stdin.write("\n")
        server.stdin.close()
        if server.wait(timeout=30) != 0:
            fail(f"the server ended with {server.returncode}")
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
    failures(binary)
    print("ok: both README snippets built against the installed package and ran")


if __name__ == "__main__":
    main()
