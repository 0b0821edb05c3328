// What the Boost.Beast peer servers share: an io_context per usable core, an
// acceptor on 127.0.0.1 that hands new sockets round robin to them, the port
// printed as the first line, and a run until stdin closes or SIGTERM.
#pragma once

// Boost 1.74's asio uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace beastpeer {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

inline unsigned UsableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

class Listener {
 public:
  using TStart = std::function<void(tcp::socket&&)>;
  Listener(asio::io_context& ioc, std::vector<std::unique_ptr<asio::io_context>>& workers, TStart start)
      : acceptor_(ioc), workers_(workers), start_(std::move(start)) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen(4096);
  }
  unsigned short Port() const { return acceptor_.local_endpoint().port(); }
  void Accept() {
    asio::io_context& target = *workers_[next_++ % workers_.size()];
    acceptor_.async_accept(target, [this](beast::error_code ec, tcp::socket socket) {
      if (!ec) start_(std::move(socket));
      Accept();
    });
  }

 private:
  tcp::acceptor acceptor_;
  std::vector<std::unique_ptr<asio::io_context>>& workers_;
  TStart start_;
  std::size_t next_ = 0;
};

// Serves with aStart(socket) for every accepted connection; never returns.
[[noreturn]] inline void Serve(Listener::TStart aStart) {
  std::signal(SIGPIPE, SIG_IGN);
  const unsigned n = UsableCores();
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (unsigned i = 0; i < n; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& c : contexts) guards.push_back(asio::make_work_guard(*c));

  Listener listener(*contexts[0], contexts, std::move(aStart));
  listener.Accept();
  std::printf("%u\n", listener.Port());
  std::fflush(stdout);

  std::vector<std::thread> threads;
  for (unsigned i = 0; i < n; ++i) threads.emplace_back([&c = *contexts[i]] { c.run(); });

  asio::signal_set signals(*contexts[0], SIGTERM, SIGINT);
  signals.async_wait([&](beast::error_code, int) {
    for (auto& c : contexts) c->stop();
  });
  std::thread stdinWatch([&] {
    char b[256];
    while (::read(0, b, sizeof b) > 0) {
    }
    for (auto& c : contexts) c->stop();
  });
  stdinWatch.detach();

  for (auto& t : threads) t.join();
  // Sessions held by pending handlers go with the process.
  std::_Exit(0);
}

}  // namespace beastpeer
