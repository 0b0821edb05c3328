// Helpers shared by the WebSocket tests: hex text to bytes, a driver that
// feeds a message reader the way a connection's input buffer does, in
// pieces chosen by a split policy, and writes down what it reports, and a
// fixture for a connection of ours over a loopback socket.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "framework/nyxIdException.h"
#include "framework/nyxIdIOHandler.h"
#include "framework/nyxIdTCPClient.h"
#include "support/Eventually.h"
#include "support/LoopbackSockets.h"
#include "websocket/nyxWebSocket_FrameCodec.h"

namespace nyx::wstest {

// Polls aDone until it holds (true) or aLimit has passed, without draining
// the main-thread queue.
inline bool WaitFor(const std::function<bool()>& aDone,
                    std::chrono::milliseconds aLimit = std::chrono::seconds(20)) {
  return nyx::testing::Eventually(aDone, int(aLimit.count()), false);
}

inline TIdBytes Hex(std::string_view text) {
  TIdBytes out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(uint8_t(std::strtoul(std::string(text.substr(i, 2)).c_str(), nullptr, 16)));
    i += 2;
  }
  return out;
}

inline TIdBytes Bytes(std::string_view s) { return TIdBytes(s.begin(), s.end()); }

inline TIdBytes Concat(std::initializer_list<TIdBytes> parts) {
  TIdBytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline std::string ToHex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

enum TSplit { splitWhole, splitBytes, splitRandom };

// The open or complete message's bytes, in Text() or Data().
inline std::span<const uint8_t> Gathered(TnyxWSMessageReader& aReader) {
  if (aReader.TextGathered()) return {reinterpret_cast<const uint8_t*>(aReader.Text().data()), aReader.Text().size()};
  return aReader.Data();
}

// The reader's events as lines: "text:<payload>", "binary:<hex>",
// "fragment:<opcode>:<hex so far>", "ping:<hex>", "pong:<hex>",
// "close:<code>", "error:<code>:<text>".
inline std::vector<std::string> Drive(TnyxWSMessageReader& aReader, const TIdBytes& aInput, TSplit aSplit,
                                      unsigned aSeed = 1) {
  std::vector<std::string> log;
  TIdBytes pending;
  std::mt19937 rng(aSeed);
  size_t pos = 0;
  while (pos < aInput.size()) {
    size_t n = aInput.size() - pos;
    if (aSplit == splitBytes) n = 1;
    if (aSplit == splitRandom) n = std::min<size_t>(n, 1 + rng() % 23);
    pending.insert(pending.end(), aInput.begin() + long(pos), aInput.begin() + long(pos + n));
    pos += n;
    for (;;) {
      TnyxWSMessageResult r = aReader.Feed(pending);
      std::string line;
      switch (r.Kind) {
        case wsmNeedMore: break;
        case wsmFragment:
          line = "fragment:" + std::string(EnumToName(r.OpCode)) + ":" + ToHex(Gathered(aReader));
          break;
        case wsmMessage:
          line = r.OpCode == opText ? "text:" + std::string(Gathered(aReader).begin(), Gathered(aReader).end())
                                    : "binary:" + ToHex(aReader.Data());
          break;
        case wsmControl:
          line = r.OpCode == opClose ? "close:" + std::to_string(aReader.Frames.CloseCode())
                                     : std::string(EnumToName(r.OpCode)) + ":" + ToHex(r.Payload);
          break;
        case wsmError:
          line = "error:" + std::to_string(r.CloseCode) + ":" + aReader.ErrorText();
          break;
      }
      pending.erase(pending.begin(), pending.begin() + long(r.Consumed));
      if (!line.empty()) log.push_back(line);
      if (r.Kind == wsmError) return log;
      if (r.Kind == wsmNeedMore) break;
    }
  }
  return log;
}

// Connects a new framework TCP client to a plain socket on 127.0.0.1 at a
// port the system picks, and returns the plain end for the test to script
// (-1 when the connection failed; the client is made either way).
inline int ConnectLoopback(TIdTCPClient*& aClient) {
  uint16_t port = 0;
  const int lfd = loopback::Listen(port, 1);
  aClient = new TIdTCPClient(nullptr);
  if (lfd < 0) return -1;
  aClient->SetHost("127.0.0.1");
  aClient->SetPort(port);
  aClient->Connect();
  int peer = ::accept(lfd, nullptr, nullptr);
  ::close(lfd);
  return peer;
}

using loopback::SendAll;

// Bytes the test writes through the client after the connection under test
// wrote, on the same thread: all the connection sent comes before them, so a
// read that ends at them proves "nothing more" without waiting for quiet.
inline constexpr std::string_view cMark = "\xff\xfe<end of test writes>\xfe\xff";

// Writes cMark through aClient; false when its socket is gone (closed by the
// connection: the peer then reads to the end of the stream instead).
inline bool SendMark(TIdTCPClient* aClient) {
  TIdIOHandler* io = aClient ? aClient->IOHandler() : nullptr;
  if (!io) return false;
  try {
    io->Write(TIdByteSpan(reinterpret_cast<const uint8_t*>(cMark.data()), cMark.size()));
    return true;
  } catch (const Exception&) {
    return false;
  }
}

// What arrives on a plain socket until cMark (left out; aMarked: it was
// sent) or the end of the stream (sets *aClosed). The bound only fails.
inline std::string ReadToMark(int aFd, bool aMarked, bool* aClosed = nullptr) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (aMarked && out.ends_with(cMark)) {
      out.resize(out.size() - cMark.size());
      return out;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{aFd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) {
      ADD_FAILURE() << (aMarked ? "no mark" : "no end of stream") << " within 10 s; got " << out.size() << " bytes";
      return out;
    }
    char buf[65536];
    const ssize_t n = ::recv(aFd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (aClosed) *aClosed = true;
      if (aMarked) ADD_FAILURE() << "the stream ended before the mark";
      return out;
    }
    out.append(buf, size_t(n));
  }
}

// An HTTP head: each line ended by CR LF, then the empty line.
inline std::string HeadText(const std::vector<std::string>& aLines) {
  std::string s;
  for (const auto& l : aLines) s += l + "\r\n";
  return s + "\r\n";
}

// Runs aStep; the text of the exception it raised, or "" when none.
template <class F>
std::string ExceptionText(F&& aStep) {
  try {
    aStep();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "";
}

// A connection of ours (TConn) over a framework TCP client, and the plain
// socket peer the test scripts (see ConnectLoopback). The test's SetUp makes
// them; TearDown frees them.
template <class TConn>
class LoopbackConnectionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (Conn) TObject::Free(Conn);
    if (Client) Client->Free();
    if (Peer >= 0) ::close(Peer);
  }
  // A new connection and peer.
  void Restart() {
    TearDown();
    Conn = nullptr;
    Client = nullptr;
    Peer = -1;
    ResetPeer();
    SetUp();
  }
  // Forgets what the peer has seen; Restart calls it before SetUp.
  virtual void ResetPeer() {}
  // Everything the connection has sent the peer so far (see SendMark), and
  // whether it closed the socket.
  std::string PeerReadSent(bool* aClosed = nullptr) { return ReadToMark(Peer, SendMark(Client), aClosed); }

  TIdTCPClient* Client = nullptr;
  TConn* Conn = nullptr;
  int Peer = -1;
};

}  // namespace nyx::wstest
