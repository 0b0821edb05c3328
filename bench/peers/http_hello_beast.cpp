// HTTP/1.1 peer server on Boost.Beast, a reference for http_load_compare.py:
// every request gets "hello" as text/plain, on kept connections.
//
//   http_hello_beast --port 0
//
// Listens on 127.0.0.1, prints the port as the first line, runs until stdin
// closes or SIGTERM; one io_context per usable core (beast_server.h).
#include "beast_server.h"

#include <boost/beast/http.hpp>

#include <cstring>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket&& socket) : stream_(std::move(socket)) {}

  void Run() {
    stream_.socket().set_option(tcp::no_delay(true));
    Read();
  }

 private:
  void Read() {
    request_ = {};
    http::async_read(stream_, buffer_, request_, beast::bind_front_handler(&Session::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, std::size_t) {
    if (ec) return;
    response_ = {http::status::ok, request_.version()};
    response_.set(http::field::content_type, "text/plain");
    response_.keep_alive(request_.keep_alive());
    response_.body() = "hello";
    response_.prepare_payload();
    http::async_write(stream_, response_, beast::bind_front_handler(&Session::OnWrite, shared_from_this()));
  }

  void OnWrite(beast::error_code ec, std::size_t) {
    if (ec) return;
    if (!response_.keep_alive()) {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
    Read();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::empty_body> request_;
  http::response<http::string_body> response_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--port") != 0 || std::strcmp(argv[2], "0") != 0) {
    std::fprintf(stderr, "usage: %s --port 0\n", argv[0]);
    return 2;
  }
  beastpeer::Serve([](tcp::socket&& socket) { std::make_shared<Session>(std::move(socket))->Run(); });
}
