// Requests per second of the HTTP client engine (TIdHTTP) fetching one URL
// again and again over kept connections:
//   http_client_load URL REQUESTS CONNECTIONS [SIZE]
// CONNECTIONS threads, one client each, share REQUESTS GETs; each answer
// must be a 200 whose body has SIZE bytes when given. Prints one JSON line
// (rps, seconds, requests); exits 1 on a failed or wrong answer.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "http/nyxIdHTTP.h"
#include "platform/Streams.h"

using namespace nyx;

namespace {

struct TLoad {
  String URL;
  long Size = -1;
  std::atomic<long> Next{0};
  long Total = 0;
  std::atomic<bool> Failed{false};
};

void Fetch(TLoad& aLoad) {
  try {
    TIdHTTP http;
    TMemoryStream body;
    while (aLoad.Next.fetch_add(1, std::memory_order_relaxed) < aLoad.Total && !aLoad.Failed) {
      body.Clear();
      http.Get(aLoad.URL, &body);
      if (http.ResponseCode() != 200 || (aLoad.Size >= 0 && body.Size() != aLoad.Size)) {
        std::fprintf(stderr, "status %d, %lld bytes\n", int(http.ResponseCode()), (long long)body.Size());
        aLoad.Failed = true;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    aLoad.Failed = true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: http_client_load URL REQUESTS CONNECTIONS [SIZE]\n");
    return 2;
  }
  TLoad load;
  load.URL = argv[1];
  load.Total = std::atol(argv[2]);
  const int connections = std::atoi(argv[3]);
  if (argc == 5) load.Size = std::atol(argv[4]);
  if (load.Total <= 0 || connections <= 0) return 2;

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) threads.emplace_back(Fetch, std::ref(load));
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (load.Failed) return 1;
  std::printf("{\"rps\": %.0f, \"seconds\": %.3f, \"requests\": %ld}\n", double(load.Total) / seconds, seconds,
              load.Total);
  return 0;
}
