// Real TLS peers for the tests: `openssl s_server` / `s_client` and
// /usr/bin/python3 run as child processes on 127.0.0.1 (servers on port 0,
// the port read from what they print). Output (stdout and stderr together)
// is collected by a reader thread; a peer still running when its object
// goes is killed and reaped, so every test ends by itself.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.h"

extern char** environ;

namespace nyx::test {

class TPeerProcess {
 public:
  explicit TPeerProcess(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&FPid, args[0], &fa, nullptr, args.data(), environ) != 0) FPid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    FIn = in[1];
    FOut = out[0];
    FReader = std::thread([this] { ReadAll(); });
  }
  TPeerProcess(const TPeerProcess&) = delete;
  TPeerProcess& operator=(const TPeerProcess&) = delete;
  ~TPeerProcess() {
    CloseInput();
    if (FPid > 0 && !FReaped) {
      ::kill(FPid, SIGKILL);
      int status = 0;
      ::waitpid(FPid, &status, 0);
    }
    if (FReader.joinable()) FReader.join();
    if (FOut >= 0) ::close(FOut);
  }

  bool Started() const { return FPid > 0; }

  void Send(const std::string& text) {
    if (FIn >= 0) (void)!::write(FIn, text.data(), text.size());
  }
  void CloseInput() {
    if (FIn >= 0) ::close(FIn);
    FIn = -1;
  }

  // Waits until the output matches pattern (a regex searched in all output
  // so far); the first group of the match is returned in group. A safety
  // limit only: a peer that never prints it fails the test.
  bool WaitFor(const std::string& pattern, std::string* group = nullptr, int limitMs = 20000) {
    std::regex re(pattern);
    std::unique_lock<std::mutex> lock(FLock);
    return FChanged.wait_for(lock, std::chrono::milliseconds(limitMs), [&] {
      std::smatch m;
      if (!std::regex_search(FOutput, m, re)) return false;
      if (group && m.size() > 1) *group = m[1].str();
      return true;
    }) || MatchesNow(re, group);
  }

  // Waits for the process to end (safety limit, then killed); its exit code,
  // or -1 when it had to be killed or died by a signal.
  int Wait(int limitMs = 20000) {
    int status = 0;
    if (!Ended(limitMs)) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, &status, 0);
      FReaped = true;
      return -1;
    }
    ::waitpid(FPid, &status, 0);
    FReaped = true;
    if (FReader.joinable()) FReader.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string Output() {
    std::lock_guard<std::mutex> lock(FLock);
    return FOutput;
  }

 private:
  // Whether the process ended within limitMs (it is not reaped yet). Its
  // end wakes the wait; a kernel without process descriptors is polled.
  bool Ended(int limitMs) {
    const int fd = int(::syscall(SYS_pidfd_open, FPid, 0));
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      const bool ended = ::poll(&p, 1, limitMs) > 0;
      ::close(fd);
      return ended;
    }
    return nyx::testing::Eventually(
        [&] {
          siginfo_t info{};
          return ::waitid(P_PID, id_t(FPid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == FPid;
        },
        limitMs, false);
  }
  bool MatchesNow(const std::regex& re, std::string* group) {
    std::smatch m;
    if (!std::regex_search(FOutput, m, re)) return false;
    if (group && m.size() > 1) *group = m[1].str();
    return true;
  }
  void ReadAll() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(FOut, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(FLock);
      FOutput.append(buf, size_t(n));
      FChanged.notify_all();
    }
  }

  pid_t FPid = -1;
  bool FReaped = false;
  int FIn = -1;
  int FOut = -1;
  std::thread FReader;
  std::mutex FLock;
  std::condition_variable FChanged;
  std::string FOutput;
};

// An `openssl s_server` on 127.0.0.1 with a port of its own choosing.
class TOpenSSLServer {
 public:
  explicit TOpenSSLServer(std::vector<std::string> args) : FProcess(Command(std::move(args))) {
    std::string port;
    if (FProcess.WaitFor("ACCEPT 127\\.0\\.0\\.1:([0-9]+)", &port)) FPort = uint16_t(std::stoi(port));
  }
  uint16_t Port() const { return FPort; }
  TPeerProcess& Process() { return FProcess; }

 private:
  static std::vector<std::string> Command(std::vector<std::string> args) {
    std::vector<std::string> cmd{"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    return cmd;
  }
  TPeerProcess FProcess;
  uint16_t FPort = 0;
};

// A fresh temporary folder, removed with everything in it at the end.
class TTempFolder {
 public:
  TTempFolder() {
    char tmpl[] = "/tmp/nyx_tls_XXXXXX";
    if (char* d = ::mkdtemp(tmpl)) FPath = d;
  }
  ~TTempFolder() {
    std::error_code ec;
    if (!FPath.empty()) std::filesystem::remove_all(FPath, ec);
  }
  const std::string& Path() const { return FPath; }
  std::string File(const std::string& name) const { return FPath + "/" + name; }
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(File(name)) << text;
    return File(name);
  }

 private:
  std::string FPath;
};

// A /usr/bin/python3 program, run from a temporary file with the arguments
// given; a server among them prints "PORT <n>" once it listens.
class TPythonPeer {
 public:
  TPythonPeer(const std::string& script, const std::vector<std::string>& args)
      : FProcess(Command(FDir, script, args)) {}
  TPeerProcess& Process() { return FProcess; }
  // The port the program printed; 0 when it never did.
  uint16_t Port() {
    std::string port;
    return FProcess.WaitFor("PORT ([0-9]+)", &port) ? uint16_t(std::stoi(port)) : 0;
  }

 private:
  static std::vector<std::string> Command(const TTempFolder& dir, const std::string& script,
                                          const std::vector<std::string>& args) {
    std::vector<std::string> cmd{"/usr/bin/python3", dir.Write("peer.py", script)};
    cmd.insert(cmd.end(), args.begin(), args.end());
    return cmd;
  }
  TTempFolder FDir;  // before FProcess: the script is written first
  TPeerProcess FProcess;
};

}  // namespace nyx::test
