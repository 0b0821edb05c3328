// WebSocket peer server on Boost.Beast, a reference for the load driver
// (bench/ws_load.cpp).
//
//   ws_echo_beast --port 0 [--deflate] [--broadcast]
//
// Listens on 127.0.0.1, prints the port as the first line, runs until stdin
// closes or SIGTERM. One io_context per usable core; the acceptor hands new
// sockets round robin to them. Echo mode reads a message and writes it back
// with the same type before reading the next; --broadcast sends every message
// to all connected sessions (sender included) through per-session queues.
#include "beast_server.h"

#include <boost/beast/websocket.hpp>

#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

bool gDeflate = false;
bool gBroadcast = false;

class Session;

// The sessions a broadcast goes to.
struct Registry {
  std::mutex Lock;
  std::unordered_set<std::shared_ptr<Session>> Sessions;
};
Registry gRegistry;

struct Message {
  std::string Data;
  bool Text;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket&& socket) : ws_(std::move(socket)) {}

  void Run() {
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    if (gDeflate) {
      websocket::permessage_deflate pmd;
      pmd.server_enable = true;
      ws_.set_option(pmd);
    }
    ws_.read_message_max(64 << 20);
    ws_.async_accept(beast::bind_front_handler(&Session::OnAccept, shared_from_this()));
  }

  // Called from any thread: the message joins this session's queue on its
  // own executor.
  void Deliver(std::shared_ptr<const Message> m) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), m = std::move(m)] {
      self->queue_.push_back(m);
      if (self->queue_.size() == 1) self->WriteNext();
    });
  }

 private:
  void OnAccept(beast::error_code ec) {
    if (ec) return;
    if (gBroadcast) {
      std::lock_guard<std::mutex> g(gRegistry.Lock);
      gRegistry.Sessions.insert(shared_from_this());
    }
    Read();
  }

  void Read() {
    ws_.async_read(buffer_, beast::bind_front_handler(&Session::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, std::size_t) {
    if (ec) return Leave();
    if (!gBroadcast) {
      ws_.text(ws_.got_text());
      ws_.async_write(buffer_.data(), beast::bind_front_handler(&Session::OnEchoWrite, shared_from_this()));
      return;
    }
    auto m = std::make_shared<const Message>(Message{beast::buffers_to_string(buffer_.data()), ws_.got_text()});
    buffer_.consume(buffer_.size());
    std::vector<std::shared_ptr<Session>> targets;
    {
      std::lock_guard<std::mutex> g(gRegistry.Lock);
      targets.assign(gRegistry.Sessions.begin(), gRegistry.Sessions.end());
    }
    for (auto& s : targets) s->Deliver(m);
    Read();
  }

  void OnEchoWrite(beast::error_code ec, std::size_t) {
    if (ec) return;
    buffer_.consume(buffer_.size());
    Read();
  }

  void WriteNext() {
    const Message& m = *queue_.front();
    ws_.text(m.Text);
    ws_.async_write(asio::buffer(m.Data), beast::bind_front_handler(&Session::OnQueueWrite, shared_from_this()));
  }

  void OnQueueWrite(beast::error_code ec, std::size_t) {
    if (ec) {
      queue_.clear();
      return Leave();
    }
    queue_.pop_front();
    if (!queue_.empty()) WriteNext();
  }

  void Leave() {
    if (!gBroadcast) return;
    std::lock_guard<std::mutex> g(gRegistry.Lock);
    gRegistry.Sessions.erase(shared_from_this());
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const Message>> queue_;
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--port") && i + 1 < argc) port = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--deflate")) gDeflate = true;
    else if (!std::strcmp(argv[i], "--broadcast")) gBroadcast = true;
    else {
      std::fprintf(stderr, "usage: %s --port 0 [--deflate] [--broadcast]\n", argv[0]);
      return 2;
    }
  }
  if (port != 0) {
    std::fprintf(stderr, "only --port 0 is supported\n");
    return 2;
  }
  beastpeer::Serve([](tcp::socket&& socket) { std::make_shared<Session>(std::move(socket))->Run(); });
}
