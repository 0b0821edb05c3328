// WebSocket load driver: drives one server on 127.0.0.1 and prints one JSON
// line of figures. Its own client side (handshake, masked frames, a resumable
// reader of the server's frames) over non-blocking sockets, one epoll loop
// per thread, so the server, not the driver, is the limit.
//
//   ws_load echo      --port P [--conns 100] [--size 512] [--seconds 3 | --messages N] [--text]
//   ws_load broadcast --port P [--clients 100] [--messages 2000] [--size 512]
//   ws_load handshake --port P [--workers 32] [--seconds 3]
//   ws_load idle      --port P --pid PID [--conns 2000] [--settle-ms 1000]
//   common: [--threads 4] [--pid PID] [--timeout 30] [--counters FILE] [--perf-ctl CTL,ACK]
//
// echo: every connection keeps one message in flight and checks each echo
// (type, length, sequence tag), for --seconds or until --messages echoes
// (spread over the connections) came back. broadcast: client 0 sends, every client
// (sender included) must get every message in order. handshake: connect,
// upgrade, close handshake, repeat. idle: the server's VmRSS (and its
// anonymous part) and Pss before and after opening idle connections. With
// --pid the server's CPU use over the run is reported too (server_cores),
// next to the driver's own.
// Echo and broadcast can mark their measured part for a server's counters:
// --counters reads the file of count_preload (ServerCounters.h) before and
// after it and reports the differences (server_allocs, ...); --perf-ctl
// enables a `perf stat --delay=-1 --control fifo:CTL,ACK` over the server
// for it only.
// Exit status 1 when a check failed or the run timed out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/LoadDriver.h"
#include "support/ServerCounters.h"

namespace {

// Parses the command line into one set of options and runs the chosen load against a server on the
// loopback address. Echo and broadcast open all their connections with blocking calls on the main
// thread, then give each worker thread an epoll loop and a disjoint share of them, so a
// connection's own state needs no lock. Received bytes pass through a resumable frame reader to
// callbacks that check sequence tags, and frames to send wait in a queue per connection. Handshake
// runs a small state machine per socket instead, and idle only opens sockets and reads /proc.
// Workers watch a shared error count, and the figures are printed after they are joined.
struct Options {
  std::string Mode;
  int Port = 0;
  int Conns = -1;  // echo: 100, idle: 2000
  int Clients = 100;
  size_t Size = 512;
  double Seconds = 3;
  long Messages = 2000;
  int Workers = 32;
  int Threads = 4;
  int Pid = 0;
  double Timeout = 30;
  bool Text = false;
  int SettleMs = 1000;
  // Kept apart from Messages because the default of 2000 serves broadcast only; echo runs by time
  // unless a count was asked for.
  bool MessagesGiven = false;
  std::string Counters;
  std::string PerfCtl;
};
// Written only by main before any worker thread starts, so the workers read it without a lock.
Options gOpt;

using namespace nyxbench;

// --- memory readings ------------------------------------------------------------

// The number on a "Name:   123 kB" line of a /proc file (KiB for sizes);
// -1 when absent.
long ProcValue(const std::string& file, const char* name) {
  std::ifstream f(file);
  std::string line;
  const size_t n = std::strlen(name);
  // The colon must follow the name directly, so a search for "Pss" passes over a line such as
  // "Pss_Anon:". atol skips the padding and stops at the unit: "Pss:   123 kB" gives 123.
  while (std::getline(f, line))
    if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  return -1;
}

// --- the server's counters over the measured part -----------------------------

class Probe {
 public:
  // Both sources are optional. Without a comma in PerfCtl the two descriptors stay at -1 and Perf
  // returns at once. Opening a fifo in one direction blocks until the other direction is open too,
  // so perf has to be running by now.
  Probe() : FCounters(gOpt.Counters) {
    if (!gOpt.Counters.empty() && !FCounters.Ok()) Fail("no counters in " + gOpt.Counters);
    const size_t comma = gOpt.PerfCtl.find(',');
    if (comma == std::string::npos) return;
    FCtl = open(gOpt.PerfCtl.substr(0, comma).c_str(), O_WRONLY | O_CLOEXEC);
    FAck = open(gOpt.PerfCtl.substr(comma + 1).c_str(), O_RDONLY | O_CLOEXEC);
    if (FCtl < 0 || FAck < 0) Fail("cannot open the perf control fifos " + gOpt.PerfCtl);
  }
  ~Probe() {
    if (FCtl >= 0) close(FCtl);
    if (FAck >= 0) close(FAck);
  }
  void Begin() {
    // Perf goes on before the counters are read, and End reads them before perf goes off. The
    // counter window therefore lies inside the perf window and leaves out the waits for perf's
    // answers.
    Perf("enable\n");
    FBefore = FCounters.Read();
  }
  void End() {
    FDiff = FCounters.Read() - FBefore;
    Perf("disable\n");
  }
  // ,"server_allocs":..,... or nothing without counters.
  std::string Json() const {
    if (!FCounters.Ok()) return "";
    char b[200];
    // The four keys take 77 characters and four 64-bit numbers at most 80, so the longest result
    // of 157 fits the buffer. The text starts with a comma because callers append it straight
    // after the CPU figures.
    std::snprintf(b, sizeof b,
                  ",\"server_allocs\":%llu,\"server_alloc_bytes\":%llu,\"server_copies\":%llu,"
                  "\"server_copy_bytes\":%llu",
                  (unsigned long long)FDiff.Allocations, (unsigned long long)FDiff.AllocatedBytes,
                  (unsigned long long)FDiff.Copies, (unsigned long long)FDiff.CopiedBytes);
    return b;
  }

 private:
  // Sends a command to perf and waits for its "ack".
  void Perf(const char* aCommand) {
    if (FCtl < 0 || FAck < 0) return;
    if (write(FCtl, aCommand, std::strlen(aCommand)) < 0) return;
    char ack[8];
    // Blocking here keeps the measured work from starting before perf has answered. Only the
    // arrival of some bytes is checked, not their text.
    if (read(FAck, ack, sizeof ack) <= 0) Fail("perf did not answer");
  }

  TCounterFile FCounters;
  TCounterValues FBefore, FDiff;
  int FCtl = -1, FAck = -1;
};

// --- client side of the protocol ---------------------------------------------

// Every connection sends the key of RFC 6455's own example, so the accept
// value is a constant; the server still does the full work per handshake.
constexpr std::string_view kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

std::string UpgradeRequest() {
  return "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(gOpt.Port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// Checks a complete response head (through the blank line).
bool UpgradeAccepted(std::string_view head) {
  // The first 12 characters cover the version and the status code, so the reason phrase after them
  // may be anything.
  return head.substr(0, 12) == "HTTP/1.1 101" && head.find(kAccept) != std::string_view::npos;
}

// Xorshift generator for the frame masks, one per thread so that no state is shared. Its state
// must not be zero, since zero would only ever yield zero; the "| 1" ensures that even for seed 0.
struct Rng {
  uint64_t S;
  explicit Rng(uint64_t seed) : S(seed * 0x9E3779B97F4A7C15ull | 1) {}
  uint32_t Next() {
    S ^= S << 13;
    S ^= S >> 7;
    S ^= S << 17;
    return uint32_t(S >> 16);
  }
};

// Writes a masked client frame (FIN set) into out; returns its size.
size_t PutFrame(uint8_t* out, uint8_t opcode, const uint8_t* payload, size_t n, uint32_t mask) {
  // The caller must provide FrameSize(n) bytes at out; nothing is checked here. The mask bit
  // (0x80) is set in the second byte for all three length forms.
  size_t h = 0;
  out[h++] = uint8_t(0x80 | opcode);
  if (n < 126) {
    out[h++] = uint8_t(0x80 | n);
  } else if (n <= 0xFFFF) {
    // Lengths go out in network byte order: n = 512 gives the length code 126 followed by 0x02
    // 0x00.
    out[h++] = 0x80 | 126;
    out[h++] = uint8_t(n >> 8);
    out[h++] = uint8_t(n);
  } else {
    out[h++] = 0x80 | 127;
    for (int s = 56; s >= 0; s -= 8) out[h++] = uint8_t(uint64_t(n) >> s);
  }
  uint8_t key[4];
  std::memcpy(key, &mask, 4);
  std::memcpy(out + h, key, 4);
  h += 4;
  uint8_t* dst = out + h;
  // The 4-byte key is repeated to fill a 64-bit word, so eight payload bytes are masked in one
  // XOR. Going through memcpy keeps this independent of alignment and of the machine's byte order.
  uint64_t m8;
  std::memcpy(&m8, key, 4);
  std::memcpy(reinterpret_cast<uint8_t*>(&m8) + 4, key, 4);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, payload + i, 8);
    w ^= m8;
    std::memcpy(dst + i, &w, 8);
  }
  // The word loop stops at a multiple of 8, so i & 3 is still in step with the key. With n = 13,
  // one word is done and bytes 8 to 12 use key bytes 0, 1, 2, 3, 0.
  for (; i < n; ++i) dst[i] = payload[i] ^ key[i & 3];
  return h + n;
}

// Two header bytes and four mask bytes, plus the extended length if there is one. It must agree
// with PutFrame, because Queue sizes the buffer by it: 125 gives 131, 512 gives 520 and 65536
// gives 65550.
size_t FrameSize(size_t n) { return n + 6 + (n < 126 ? 0 : n <= 0xFFFF ? 2 : 8); }

// Resumable reader of the server's (unmasked) frames. Keeps only what the
// checks need: a message's type, its length and its first 8 bytes.
class FrameReader {
 public:
  struct Message {
    uint8_t Opcode;
    uint64_t Length;
    uint8_t Head[8];
  };
  // onMessage(const Message&), onControl(opcode, payload, length).
  // Returns false on a protocol fault.
  template <class OnMessage, class OnControl>
  bool Feed(const uint8_t* p, size_t n, OnMessage&& onMessage, OnControl&& onControl) {
    // All progress is kept in the members, so the input may be cut at any byte, even inside a
    // header. Each round collects header bytes or consumes payload, and running out of input
    // returns true with the state ready for the next call.
    while (n > 0 || (headerDone_ && remaining_ == 0)) {
      if (!headerDone_) {
        size_t take = std::min(n, size_t(need_ - have_));
        std::memcpy(hdr_ + have_, p, take);
        have_ += int(take);
        p += take;
        n -= take;
        if (have_ < need_) return true;
        if (need_ == 2) {
          if (hdr_[1] & 0x80) return false;  // servers never mask
          const int len7 = hdr_[1] & 0x7F;
          // The header is collected in two steps: after the first two bytes the length code tells
          // how many are needed in total. Code 126 means two more and 127 eight more, and the loop
          // goes round again to fetch them. Ten bytes is thus the most hdr_ ever has to hold.
          need_ = len7 == 126 ? 4 : len7 == 127 ? 10 : 2;
          if (need_ > 2) continue;
        }
        uint64_t len = hdr_[1] & 0x7F;
        if (need_ == 4) len = uint64_t(hdr_[2]) << 8 | hdr_[3];
        if (need_ == 10) {
          len = 0;
          for (int i = 2; i < 10; ++i) len = len << 8 | hdr_[i];
        }
        opcode_ = hdr_[0] & 0x0F;
        fin_ = hdr_[0] & 0x80;
        if (hdr_[0] & 0x70) return false;  // no extension negotiated
        have_ = 0;
        need_ = 2;
        if (opcode_ & 8) {
          // Refusing longer control frames is also what keeps ctrl_, with its 125 bytes, from
          // overflowing below.
          if (len > 125 || !fin_) return false;
          ctrlLen_ = 0;
        } else if (opcode_ != 0) {
          // A non-zero data opcode starts a message and must not appear inside another; opcode 0
          // continues one and needs one open. The message is reset only here, so a ping between
          // two fragments leaves what was gathered so far intact.
          if (inMessage_) return false;
          inMessage_ = true;
          msg_.Opcode = opcode_;
          msg_.Length = 0;
        } else if (!inMessage_) {
          return false;
        }
        // A frame without payload completes in this same round: zero bytes are taken, remaining_
        // stays 0 and the callback runs even if the input is used up.
        remaining_ = len;
        headerDone_ = true;
      }
      size_t take = size_t(std::min<uint64_t>(n, remaining_));
      if (opcode_ & 8) {
        std::memcpy(ctrl_ + ctrlLen_, p, take);
        ctrlLen_ += take;
      } else {
        // Length still holds the count before this piece, so it is also the place in Head to write
        // to. With pieces of 5 and 10 bytes, the first fills 0 to 4 and the second adds 3 bytes,
        // after which later data is only counted.
        if (msg_.Length < 8) std::memcpy(msg_.Head + msg_.Length, p, std::min<uint64_t>(8 - msg_.Length, take));
        msg_.Length += take;
      }
      p += take;
      n -= take;
      remaining_ -= take;
      if (remaining_ > 0) return true;
      headerDone_ = false;
      if (opcode_ & 8) {
        // A false result from the callback means stop reading, not a protocol fault. Feed returns
        // true so that the caller does not report a bad frame on top of the close.
        if (!onControl(opcode_, ctrl_, ctrlLen_)) return true;
      } else if (fin_) {
        inMessage_ = false;
        onMessage(msg_);
      }
    }
    return true;
  }

 private:
  uint8_t hdr_[10];
  // have_ counts the header bytes already held and need_ those wanted before parsing can go on;
  // need_ returns to 2 after each parsed header.
  int have_ = 0, need_ = 2;
  bool headerDone_ = false, fin_ = false, inMessage_ = false;
  uint8_t opcode_ = 0;
  uint64_t remaining_ = 0;
  uint8_t ctrl_[125];
  size_t ctrlLen_ = 0;
  Message msg_{};
};

int NewSocket(bool nonBlocking) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  int one = 1;
  // Without this, Nagle's algorithm could hold back small frames while earlier data is
  // unacknowledged, and the figures would show that delay.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

sockaddr_in ServerAddress() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(gOpt.Port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Opens and upgrades one connection with blocking calls (set-up only), then
// makes it non-blocking. Bytes after the response head go to leftover.
int OpenUpgraded(std::string& leftover) {
  int fd = NewSocket(false);
  if (fd < 0) {
    Fail(std::string("socket: ") + std::strerror(errno));
    return -1;
  }
  // Limits each blocking read of the set-up to ten seconds, so a silent server ends in an error
  // instead of a hang. It loses its effect once the socket is made non-blocking.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a = ServerAddress();
  const std::string req = UpgradeRequest();
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
    Fail(std::string("connect: ") + std::strerror(errno));
    close(fd);
    return -1;
  }
  std::string got;
  char buf[2048];
  size_t end;
  while ((end = got.find("\r\n\r\n")) == std::string::npos) {
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0 || got.size() > 16384) {
      Fail("no upgrade response");
      close(fd);
      return -1;
    }
    got.append(buf, size_t(r));
  }
  if (!UpgradeAccepted(std::string_view(got).substr(0, end + 4))) {
    Fail("upgrade refused: " + got.substr(0, got.find('\r')));
    close(fd);
    return -1;
  }
  // One recv may return the response together with the first frames. Those bytes are gone from the
  // socket, so they must reach the frame reader before anything read later, or it would lose the
  // frame boundaries.
  leftover = got.substr(end + 4);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// --- a connection with an output queue, shared by echo and broadcast --------

struct Conn {
  // epoll keeps a pointer to this object, so a Conn must not move once it was added to a Loop.
  // OpenConns therefore sizes the vector before the first Add and it is not resized afterwards.
  int Fd = -1;
  int Epoll = -1;
  FrameReader Reader;
  std::vector<uint8_t> Out;
  size_t OutOff = 0;
  bool WantOut = false;
  bool Done = false;
  uint64_t Seq = 0;       // echo: tag of the message in flight; broadcast: next index expected
  uint64_t Quota = 0;     // echo: messages this connection sends
  double DoneAt = 0;
  std::string Leftover;  // bytes that came with the upgrade response

  // Writes what is queued; watches for writability only while some is left.
  bool Flush() {
    // A send may take only part of the queue; OutOff remembers how far it got, and a full socket
    // buffer (EAGAIN) leaves the rest for the next EPOLLOUT. False is returned only for a real
    // send error.
    while (OutOff < Out.size()) {
      ssize_t w = send(Fd, Out.data() + OutOff, Out.size() - OutOff, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EAGAIN) break;
        if (errno == EINTR) continue;
        Fail(std::string("send: ") + std::strerror(errno));
        return false;
      }
      OutOff += size_t(w);
    }
    if (OutOff == Out.size()) {
      Out.clear();
      OutOff = 0;
    }
    // The registration is changed only when the need changes, which saves a system call on most
    // flushes. EPOLLOUT must not stay on with an empty queue: it is level-triggered and would wake
    // the loop without pause while the socket is writable.
    const bool want = !Out.empty();
    if (want != WantOut) {
      WantOut = want;
      epoll_event ev{};
      ev.events = want ? uint32_t(EPOLLIN | EPOLLOUT) : uint32_t(EPOLLIN);
      ev.data.ptr = this;
      epoll_ctl(Epoll, EPOLL_CTL_MOD, Fd, &ev);
    }
    return true;
  }

  // Appends behind whatever is still unsent and does not write; the caller has to call Flush. This
  // lets the broadcast sender build its whole burst first. Each frame takes a fresh mask from the
  // thread's generator.
  void Queue(uint8_t opcode, const uint8_t* payload, size_t n, Rng& rng) {
    const size_t at = Out.size();
    Out.resize(at + FrameSize(n));
    PutFrame(Out.data() + at, opcode, payload, n, rng.Next());
  }

  // Answers pings; a close from the server is a fault in these runs.
  template <class Loop>
  bool OnControl(uint8_t opcode, const uint8_t* p, size_t n, Loop& loop) {
    if (opcode == 0x9) {
      // A pong has to carry the ping's payload back. It is only queued here, and Run flushes it
      // after the received bytes are consumed.
      Queue(0xA, p, n, loop.R);
      return true;
    }
    if (opcode == 0x8) {
      Fail("server closed the connection");
      Done = true;
      return false;
    }
    return true;
  }
};

// The 8-byte tag at the front of each message: the raw sequence number, or
// for text messages its low 32 bits in hex so the payload stays UTF-8.
void PutTag(uint8_t* p, uint64_t seq, bool text) {
  if (!text) {
    std::memcpy(p, &seq, 8);
    return;
  }
  static const char digits[] = "0123456789abcdef";
  // Takes the highest of the eight hex digits first: sequence number 0x1f becomes "0000001f".
  // Sender and checker both build the tag here, so they agree on its form.
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(digits[(seq >> (28 - 4 * i)) & 15]);
}

// One epoll loop over a set of connections. handler(Conn&, Message) checks a
// message; idle() runs after each wait.
struct Loop {
  // The loop owns only the epoll descriptor. The sockets belong to the vector of connections and
  // are closed by CloseAll after the threads are joined.
  int Epoll = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Conn*> Conns;
  Rng R;
  explicit Loop(uint64_t seed) : R(seed) {}
  ~Loop() { close(Epoll); }

  void Add(Conn* c) {
    c->Epoll = Epoll;
    epoll_event ev{};
    // Reading only, which matches WantOut being false at first; Flush relies on the two agreeing.
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    epoll_ctl(Epoll, EPOLL_CTL_ADD, c->Fd, &ev);
    Conns.push_back(c);
  }

  // Reads what came in with each upgrade response.
  template <class OnMessage>
  void ConsumeLeftovers(OnMessage& onMessage) {
    // epoll reports only what is still in the socket, so these bytes would otherwise go unnoticed.
    // This has to run before Run reads anything newer.
    for (Conn* c : Conns) {
      Consume(*c, reinterpret_cast<const uint8_t*>(c->Leftover.data()), c->Leftover.size(), onMessage);
      c->Leftover.clear();
    }
  }

  template <class OnMessage>
  bool Consume(Conn& c, const uint8_t* p, size_t n, OnMessage& onMessage) {
    bool ok = c.Reader.Feed(
        p, n, [&](const FrameReader::Message& m) { onMessage(c, m); },
        [&](uint8_t op, const uint8_t* cp, size_t cn) { return c.OnControl(op, cp, cn, *this); });
    if (!ok) {
      Fail("bad frame from the server");
      c.Done = true;
    }
    return ok;
  }

  // Runs until stop() is true or the timeout passes; returns false on timeout.
  template <class OnMessage, class Idle, class Stop>
  bool Run(OnMessage onMessage, Idle idle, Stop stop, double until) {
    std::vector<uint8_t> buf(256 * 1024);
    epoll_event evs[256];
    while (!stop()) {
      if (Now() > until) return false;
      // The 1 ms limit bounds how long a quiet loop takes to notice stop(), the time limit or new
      // work for idle().
      int n = epoll_wait(Epoll, evs, 256, 1);
      for (int i = 0; i < n; ++i) {
        Conn& c = *static_cast<Conn*>(evs[i].data.ptr);
        if (c.Done && c.Fd < 0) continue;
        if (evs[i].events & EPOLLOUT) c.Flush();
        if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
          ssize_t r = recv(c.Fd, buf.data(), buf.size(), 0);
          if (r > 0) {
            Consume(c, buf.data(), size_t(r), onMessage);
            // The callbacks may have queued frames, such as pongs, that nobody has sent yet.
            if (!c.Out.empty()) c.Flush();
          } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
            if (!c.Done) Fail("connection lost");
            c.Done = true;
            // A closed socket stays readable, so unless it is removed every later wait would
            // return at once for it.
            epoll_ctl(Epoll, EPOLL_CTL_DEL, c.Fd, nullptr);
          }
        }
      }
      idle();
    }
    return true;
  }
};

void CloseAll(std::vector<Conn>& conns) {
  for (auto& c : conns)
    if (c.Fd >= 0) close(c.Fd);
}

// Opens n upgraded connections; on failure closes them and says why.
bool OpenConns(std::vector<Conn>& conns, int n) {
  conns.resize(size_t(n));
  for (Conn& c : conns) {
    c.Fd = OpenUpgraded(c.Leftover);
    if (c.Fd < 0) {
      CloseAll(conns);
      std::fprintf(stderr, "ws_load: %s\n", gError.c_str());
      return false;
    }
  }
  return true;
}

std::vector<uint8_t> Payload(size_t size, bool text) {
  std::vector<uint8_t> p(size);
  for (size_t i = 0; i < size; ++i) p[i] = text ? uint8_t('a' + i % 26) : uint8_t(i * 31 + 7);
  return p;
}

// --- echo ---------------------------------------------------------------------

int RunEcho() {
  // With --messages: that many echoes in all, spread over the connections.
  const bool counted = gOpt.MessagesGiven;
  const uint64_t quota = uint64_t(std::max(1L, gOpt.Messages));
  int nconn = gOpt.Conns < 0 ? 100 : gOpt.Conns;
  // Never more connections than messages, so that each one has at least one to send.
  if (counted) nconn = int(std::min<uint64_t>(uint64_t(std::max(nconn, 1)), quota));
  const int nthreads = std::max(1, std::min(gOpt.Threads, nconn));
  const size_t size = std::max<size_t>(gOpt.Size, 8);
  const uint8_t opcode = gOpt.Text ? 0x1 : 0x2;
  std::vector<Conn> conns;
  if (!OpenConns(conns, nconn)) return 1;
  const std::vector<uint8_t> payload = Payload(size, gOpt.Text);

  // The remainder goes to the first connections: 10 messages over 4 connections give 3, 3, 2 and
  // 2. In a timed run the quota is the largest 64-bit number, so only the deadline ends it.
  for (size_t i = 0; i < conns.size(); ++i)
    conns[i].Quota = counted ? quota / conns.size() + (i < quota % conns.size() ? 1 : 0) : ~uint64_t(0);

  std::atomic<uint64_t> total{0};
  std::atomic<bool> timedOut{false};
  Probe probe;
  // Lies 50 ms ahead so that the threads can be created and set up before they all begin to send.
  const double start = Now() + 0.05;
  const double deadline = counted ? 1e300 : start + gOpt.Seconds;
  // The deadline ends a normal timed run; this later limit only catches echoes that do not come
  // back. A counted run has no deadline, so its timeout is measured from the start.
  const double limit = counted ? start + gOpt.Timeout : deadline + gOpt.Timeout;
  CpuMeter cpu(gOpt.Pid);
  probe.Begin();
  std::vector<std::thread> threads;
  for (int t = 0; t < nthreads; ++t) {
    threads.emplace_back([&, t] {
      Loop loop(uint64_t(t) + 1);
      std::vector<uint8_t> msg = payload;
      // Takes every nthreads-th connection starting at t, so no connection is touched by two
      // threads.
      for (size_t i = size_t(t); i < conns.size(); i += size_t(nthreads)) loop.Add(&conns[i]);
      auto sendNext = [&](Conn& c) {
        // The number is raised before the tag is written, so c.Seq names the message in flight and
        // onMessage can rebuild the expected tag from it. The first message carries 1.
        ++c.Seq;
        PutTag(msg.data(), c.Seq, gOpt.Text);
        c.Queue(opcode, msg.data(), size, loop.R);
        c.Flush();
      };
      uint64_t echoed = 0;
      size_t open = loop.Conns.size();
      auto onMessage = [&](Conn& c, const FrameReader::Message& m) {
        uint8_t want[8];
        PutTag(want, c.Seq, gOpt.Text);
        if (m.Opcode != opcode || m.Length != size || std::memcmp(m.Head, want, 8) != 0) {
          Fail(m.Opcode != opcode ? "echo of another type" : m.Length != size ? "echo of another length" : "echo out of order");
          c.Done = true;
          --open;
          return;
        }
        const double now = Now();
        // An echo that arrives after the deadline is checked but not counted, and the connection
        // sends no more. Once this holds for all connections of the thread, open reaches 0 and its
        // loop ends.
        if (now <= deadline) {
          ++echoed;
          if (c.Seq < c.Quota) {
            sendNext(c);
            return;
          }
        }
        c.Done = true;
        --open;
      };
      while (Now() < start) std::this_thread::sleep_for(std::chrono::microseconds(200));
      loop.ConsumeLeftovers(onMessage);
      for (Conn* c : loop.Conns) sendNext(*c);
      bool ok = loop.Run(onMessage, [] {}, [&] { return open == 0 || gErrors.load() > 0; }, limit);
      if (!ok) timedOut = true;
      total += echoed;
    });
  }
  for (auto& t : threads) t.join();
  probe.End();
  // A timed run counts only echoes inside the requested period, so it divides by that period and
  // not by the longer time the last echoes took to drain.
  const double seconds = counted ? Now() - start : gOpt.Seconds;
  const std::string cpuJson = cpu.Json();
  CloseAll(conns);
  if (timedOut) Fail("timed out waiting for echoes");

  const double rate = double(total) / seconds;
  std::printf(
      "{\"mode\":\"echo\",\"size\":%zu,\"conns\":%d,\"threads\":%d,\"seconds\":%.2f,\"messages\":%llu,"
      "\"msgs_per_s\":%.0f,\"mb_per_s\":%.2f,%s%s,\"errors\":%ld}\n",
      size, nconn, nthreads, seconds, (unsigned long long)total.load(), rate, rate * double(size) / 1e6,
      cpuJson.c_str(), probe.Json().c_str(), gErrors.load());
  return gErrors.load() ? 1 : 0;
}

// --- broadcast ----------------------------------------------------------------

// Warm-up messages carry this bit in their tag; they prove that every client
// is registered with the server before the timed burst.
constexpr uint64_t kWarmup = 1ull << 63;

// The main thread steers the workers through atomics: warmupAsked and go tell the sender what to
// queue, and stop ends the loops. The workers report back through warmed and finished. DoneAt is
// plain data and is read only after the join.
int RunBroadcast() {
  const int nclients = std::max(1, gOpt.Clients);
  const int nthreads = std::max(1, std::min(gOpt.Threads, nclients));
  const size_t size = std::max<size_t>(gOpt.Size, 8);
  const uint64_t total = uint64_t(std::max(1L, gOpt.Messages));
  std::vector<Conn> conns;
  if (!OpenConns(conns, nclients)) return 1;
  const std::vector<uint8_t> payload = Payload(size, false);

  std::atomic<int> warmed{0};       // clients that got a warm-up message
  std::atomic<int> warmupAsked{0};  // warm-ups the main thread asked for
  std::atomic<bool> go{false}, stop{false};
  std::atomic<double> sentAt{0};
  std::atomic<int> finished{0};
  // One char per client, not vector<bool>: threads set the flags of different clients at the same
  // time, and packed bits would make them write to the same byte.
  std::vector<char> gotWarmup(conns.size(), 0);

  std::vector<std::thread> threads;
  for (int t = 0; t < nthreads; ++t) {
    threads.emplace_back([&, t] {
      Loop loop(uint64_t(t) + 101);
      for (size_t i = size_t(t); i < conns.size(); i += size_t(nthreads)) loop.Add(&conns[i]);
      // The striding above always gives connection 0 to thread 0, so only that thread ever queues
      // messages for the sender.
      Conn* sender = t == 0 ? &conns[0] : nullptr;
      int warmupsSent = 0;
      bool burstSent = false;
      std::vector<uint8_t> msg = payload;
      auto onMessage = [&](Conn& c, const FrameReader::Message& m) {
        uint64_t tag;
        std::memcpy(&tag, m.Head, 8);
        if (m.Opcode != 0x2 || m.Length != size) {
          Fail("broadcast message of another type or length");
          return;
        }
        // Tested before the sequence check, so a late warm-up that lands in the middle of the
        // burst is dropped without disturbing Seq. Burst tags count from 0 and never have this
        // bit.
        if (tag & kWarmup) {
          char& seen = gotWarmup[size_t(&c - conns.data())];
          if (!seen) {
            seen = 1;
            ++warmed;
          }
          return;
        }
        // Seq is the next index expected, so a lost, repeated or swapped message fails here at
        // once. The client is finished when Seq reaches total, that is after index total - 1.
        if (tag != c.Seq) {
          Fail("broadcast message lost or out of order");
          return;
        }
        if (++c.Seq == total) {
          c.DoneAt = Now();
          ++finished;
        }
      };
      auto idle = [&] {
        if (!sender) return;
        bool queued = false;
        while (warmupsSent < warmupAsked.load()) {
          ++warmupsSent;
          PutTag(msg.data(), kWarmup | uint64_t(warmupsSent), false);
          sender->Queue(0x2, msg.data(), size, loop.R);
          queued = true;
        }
        if (go && !burstSent) {
          burstSent = true;
          // Reserves the whole burst so that the queue is not moved while it grows. With the
          // defaults that is 2000 frames of 520 bytes, 1,040,000 bytes beyond what is already
          // queued.
          sender->Out.reserve(sender->Out.size() + FrameSize(size) * total);
          for (uint64_t i = 0; i < total; ++i) {
            PutTag(msg.data(), i, false);
            sender->Queue(0x2, msg.data(), size, loop.R);
          }
          // Taken after the frames are built and before the flush, so the time to mask and copy
          // them is not charged to the server.
          sentAt = Now();
          queued = true;
        }
        if (queued) sender->Flush();
      };
      loop.ConsumeLeftovers(onMessage);
      loop.Run(onMessage, idle, [&] { return stop.load() || gErrors.load() > 0; }, 1e300);
    });
  }

  // Warm up until every client has a message from the sender (a server may
  // register a connection only after its 101 has left).
  const double limit = Now() + gOpt.Timeout;
  // Each round asks for one more warm-up and waits up to 50 times 10 ms for it to reach everyone.
  // Repeating is needed because a client that was registered late has missed the earlier ones.
  while (warmed.load() < nclients && Now() < limit && !gErrors.load()) {
    ++warmupAsked;
    for (int i = 0; i < 50 && warmed.load() < nclients; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (warmed.load() < nclients && !gErrors.load()) Fail("not every client got the warm-up broadcast");
  // Warm-ups still under way must not mix into the burst's tags: they are
  // skipped by tag, so the burst may start at once.
  Probe probe;
  CpuMeter cpu(gOpt.Pid);
  if (!gErrors.load()) {
    probe.Begin();
    go = true;
    // The burst may run until one further timeout past the warm-up limit, so a slow warm-up does
    // not use up its time.
    while (finished.load() < nclients && Now() < limit + gOpt.Timeout && !gErrors.load())
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    probe.End();
    if (finished.load() < nclients && !gErrors.load()) Fail("timed out waiting for broadcasts");
  }
  stop = true;
  for (auto& t : threads) t.join();
  const std::string cpuJson = cpu.Json();
  CloseAll(conns);

  double last = 0, first = 1e300;
  for (auto& c : conns)
    if (c.DoneAt > 0) {
      last = std::max(last, c.DoneAt);
      first = std::min(first, c.DoneAt);
    }
  const double t0 = sentAt.load();
  // The span runs from the start of the burst to the last client's last message. It is 0 if nobody
  // finished, and the rate is then printed as 0 instead of dividing by zero.
  const double span = last > t0 && t0 > 0 ? last - t0 : 0;
  const double deliveries = double(total) * nclients;
  std::printf(
      "{\"mode\":\"broadcast\",\"size\":%zu,\"clients\":%d,\"messages\":%llu,\"deliveries\":%.0f,"
      "\"deliveries_per_s\":%.0f,\"first_done_ms\":%.1f,\"last_done_ms\":%.1f,%s%s,\"errors\":%ld}\n",
      size, nclients, (unsigned long long)total, deliveries, span > 0 ? deliveries / span : 0.0,
      first < 1e300 && t0 > 0 ? (first - t0) * 1e3 : 0.0, span * 1e3, cpuJson.c_str(), probe.Json().c_str(),
      gErrors.load());
  if (gErrors.load()) std::fprintf(stderr, "ws_load: %s\n", gError.c_str());
  return gErrors.load() ? 1 : 0;
}

// --- handshake ------------------------------------------------------------------

struct Slot {
  // A slot goes from Idle through Connecting, Reading (response head) and Closing (waiting for the
  // server's close frame) back to Idle. Fd is -1 exactly while no socket is open.
  enum State { Idle, Connecting, Reading, Closing } St = Idle;
  int Fd = -1;
  std::string Head;
  FrameReader Reader;
};

// Each thread runs its own epoll loop over a fixed set of slots and starts a slot's next cycle as
// soon as the last one has ended. The number of connections under way thus stays near --workers
// until the deadline.
int RunHandshake() {
  RaiseFileLimit();
  const int nworkers = std::max(1, gOpt.Workers);
  const int nthreads = std::max(1, std::min(gOpt.Threads, nworkers));
  const std::string req = UpgradeRequest();
  std::atomic<uint64_t> total{0}, upgrades{0};
  std::atomic<bool> timedOut{false};
  const double start = Now() + 0.02;
  const double deadline = start + gOpt.Seconds;
  CpuMeter cpu(gOpt.Pid);
  std::vector<std::thread> threads;
  for (int t = 0; t < nthreads; ++t) {
    threads.emplace_back([&, t] {
      // Spreads the workers with the remainder on the first threads: 10 workers on 4 threads give
      // 3, 3, 2 and 2.
      const int mine = nworkers / nthreads + (t < nworkers % nthreads ? 1 : 0);
      std::vector<Slot> slots(static_cast<size_t>(mine));
      int ep = epoll_create1(EPOLL_CLOEXEC);
      Rng rng(uint64_t(t) + 7);
      uint64_t cycles = 0, ups = 0;
      int active = 0;
      // Exactly the size of the one frame put here: 2 header bytes, 4 mask bytes and the 2-byte
      // status code, high byte first (0x03E8 is 1000).
      uint8_t closeFrame[8];
      const uint8_t code[2] = {0x03, 0xE8};  // 1000
      std::vector<char> buf(4096);
      const sockaddr_in addr = ServerAddress();

      auto finish = [&](Slot& s) {
        // Closing the descriptor also takes it out of the epoll set, as it has no duplicate, so no
        // EPOLL_CTL_DEL is needed.
        close(s.Fd);
        s.Fd = -1;
        s.St = Slot::Idle;
        --active;
      };
      auto sendRequest = [&](Slot& s) {
        if (send(s.Fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
          Fail(std::string("send request: ") + std::strerror(errno));
          return finish(s);
        }
        s.St = Slot::Reading;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &s;
        epoll_ctl(ep, EPOLL_CTL_MOD, s.Fd, &ev);
      };
      auto begin = [&](Slot& s) {
        s.Fd = NewSocket(true);
        if (s.Fd < 0) {
          Fail(std::string("socket: ") + std::strerror(errno));
          return;
        }
        ++active;
        s.Head.clear();
        // A fresh reader is needed because the previous connection may have ended in the middle of
        // a frame.
        s.Reader = FrameReader();
        s.St = Slot::Connecting;
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.ptr = &s;
        epoll_ctl(ep, EPOLL_CTL_ADD, s.Fd, &ev);
        // On a non-blocking socket EINPROGRESS is the normal result, and EPOLLOUT later signals
        // that the attempt has ended. A connection made at once skips that wait and sends the
        // request directly.
        int r = connect(s.Fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        if (r == 0) return sendRequest(s);
        if (errno != EINPROGRESS) {
          Fail(std::string("connect: ") + std::strerror(errno));
          finish(s);
        }
      };
      auto onRead = [&](Slot& s) {
        ssize_t r = recv(s.Fd, buf.data(), buf.size(), 0);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (r <= 0) {
          Fail(s.St == Slot::Reading ? "connection closed before the upgrade" : "connection closed before the close frame");
          return finish(s);
        }
        const uint8_t* p = reinterpret_cast<const uint8_t*>(buf.data());
        size_t n = size_t(r);
        if (s.St == Slot::Reading) {
          s.Head.append(buf.data(), n);
          size_t end = s.Head.find("\r\n\r\n");
          if (end == std::string::npos) {
            if (s.Head.size() > 16384) {
              Fail("response head too long");
              finish(s);
            }
            return;
          }
          if (!UpgradeAccepted(std::string_view(s.Head).substr(0, end + 4))) {
            Fail("upgrade refused: " + s.Head.substr(0, s.Head.find('\r')));
            return finish(s);
          }
          ++ups;
          const size_t extra = s.Head.size() - (end + 4);
          // Bytes behind the response head may already be frames, so p and n are turned to them
          // and they go through the reader below. The input continues in Head now, not in buf.
          p = reinterpret_cast<const uint8_t*>(s.Head.data()) + end + 4;
          n = extra;
          const size_t fn = PutFrame(closeFrame, 0x8, code, 2, rng.Next());
          if (send(s.Fd, closeFrame, fn, MSG_NOSIGNAL) != ssize_t(fn)) {
            Fail(std::string("send close: ") + std::strerror(errno));
            return finish(s);
          }
          s.St = Slot::Closing;
          if (n == 0) return;
        }
        bool closed = false;
        bool ok = s.Reader.Feed(
            p, n, [](const FrameReader::Message&) {},
            [&](uint8_t op, const uint8_t*, size_t) {
              if (op == 0x8) closed = true;
              // Returning false on the close frame makes the reader stop there, so anything behind
              // it is not parsed.
              return !closed;
            });
        if (!ok) {
          Fail("bad frame from the server");
          return finish(s);
        }
        if (closed) {
          // Only cycles completed by the deadline count, since the rate divides by the requested
          // seconds. Upgrades are counted without that test and can come out higher.
          if (Now() <= deadline) ++cycles;
          finish(s);
        }
      };

      while (Now() < start) std::this_thread::sleep_for(std::chrono::microseconds(200));
      for (auto& s : slots) begin(s);
      epoll_event evs[256];
      while (active > 0) {
        const double now = Now();
        if (now > deadline + gOpt.Timeout) {
          timedOut = true;
          break;
        }
        int n = epoll_wait(ep, evs, 256, 5);
        for (int i = 0; i < n; ++i) {
          Slot& s = *static_cast<Slot*>(evs[i].data.ptr);
          if (s.Fd < 0) continue;
          if (s.St == Slot::Connecting) {
            int err = 0;
            socklen_t len = sizeof err;
            // Being writable does not mean connected: a refused attempt raises an event as well,
            // and only SO_ERROR tells the two apart.
            getsockopt(s.Fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err) {
              Fail(std::string("connect: ") + std::strerror(err));
              finish(s);
            } else {
              sendRequest(s);
            }
          } else {
            onRead(s);
          }
          // The slot is reused right away while time is left and no error has occurred. After the
          // deadline nothing new begins, so active falls to 0 and the loop ends.
          if (s.Fd < 0 && Now() < deadline && !gErrors.load()) begin(s);
        }
      }
      // After a timeout some slots still hold open sockets.
      for (auto& s : slots)
        if (s.Fd >= 0) close(s.Fd);
      close(ep);
      total += cycles;
      upgrades += ups;
    });
  }
  for (auto& t : threads) t.join();
  const std::string cpuJson = cpu.Json();
  if (timedOut) Fail("timed out in a handshake");
  std::printf(
      "{\"mode\":\"handshake\",\"workers\":%d,\"threads\":%d,\"seconds\":%.2f,\"cycles\":%llu,\"upgrades\":%llu,"
      "\"handshakes_per_s\":%.0f,%s,\"errors\":%ld}\n",
      nworkers, nthreads, gOpt.Seconds, (unsigned long long)total.load(), (unsigned long long)upgrades.load(),
      double(total) / gOpt.Seconds, cpuJson.c_str(), gErrors.load());
  if (gErrors.load()) std::fprintf(stderr, "ws_load: %s\n", gError.c_str());
  return gErrors.load() ? 1 : 0;
}

// --- idle memory -----------------------------------------------------------------

int RunIdle() {
  if (gOpt.Pid <= 0) {
    std::fprintf(stderr, "ws_load idle: --pid is required\n");
    return 2;
  }
  RaiseFileLimit();
  const int n = gOpt.Conns < 0 ? 2000 : gOpt.Conns;
  const std::string status = "/proc/" + std::to_string(gOpt.Pid) + "/status";
  const std::string rollup = "/proc/" + std::to_string(gOpt.Pid) + "/smaps_rollup";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // These readings come before the first connection and are the base for the differences below. A
  // value that cannot be read is -1.
  const long rss0 = ProcValue(status, "VmRSS"), anon0 = ProcValue(status, "RssAnon"), pss0 = ProcValue(rollup, "Pss");
  const long threads0 = ProcValue(status, "Threads");
  std::vector<int> fds;
  fds.reserve(size_t(n));
  for (int i = 0; i < n && !gErrors.load(); ++i) {
    // Frames that came along with the upgrade response are dropped, as this mode checks no
    // messages.
    std::string leftover;
    int fd = OpenUpgraded(leftover);
    if (fd >= 0) fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(gOpt.SettleMs));
  // Read while all connections are still open, after the settle time; closing them first would let
  // the server free the memory being measured.
  const long rss1 = ProcValue(status, "VmRSS"), anon1 = ProcValue(status, "RssAnon"), pss1 = ProcValue(rollup, "Pss");
  const long threads1 = ProcValue(status, "Threads");
  for (int fd : fds) close(fd);
  // Divides by the connections really opened, at least 1 so that a run with none does not divide
  // by zero. Growth of 20000 KiB over 2000 connections prints as 10.00.
  const double k = double(std::max<size_t>(fds.size(), 1));
  std::printf(
      "{\"mode\":\"idle\",\"conns\":%zu,\"rss_before_kib\":%ld,\"rss_after_kib\":%ld,\"rss_per_conn_kib\":%.2f,"
      "\"anon_per_conn_kib\":%.2f,\"pss_before_kib\":%ld,\"pss_after_kib\":%ld,\"pss_per_conn_kib\":%.2f,"
      "\"threads_before\":%ld,\"threads_after\":%ld,\"errors\":%ld}\n",
      fds.size(), rss0, rss1, double(rss1 - rss0) / k, double(anon1 - anon0) / k, pss0, pss1,
      pss0 >= 0 && pss1 >= 0 ? double(pss1 - pss0) / k : -1.0, threads0, threads1, gErrors.load());
  if (gErrors.load()) std::fprintf(stderr, "ws_load: %s\n", gError.c_str());
  return gErrors.load() ? 1 : 0;
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: ws_load echo|broadcast|handshake|idle --port P [--conns N] [--clients N] [--size B]\n"
               "               [--seconds S] [--messages M] [--workers C] [--threads T] [--pid PID]\n"
               "               [--timeout S] [--text] [--settle-ms MS] [--counters FILE] [--perf-ctl CTL,ACK]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Usage();
  gOpt.Mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // Fetches the argument behind the current option and moves i past it, so the loop does not
    // take the value for an option. An option at the end of the line without its value ends in
    // Usage.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (a == "--port") gOpt.Port = std::atoi(value());
    else if (a == "--conns") gOpt.Conns = std::atoi(value());
    else if (a == "--clients") gOpt.Clients = std::atoi(value());
    else if (a == "--size") gOpt.Size = size_t(std::atol(value()));
    else if (a == "--seconds") gOpt.Seconds = std::atof(value());
    else if (a == "--messages") {
      gOpt.Messages = std::atol(value());
      gOpt.MessagesGiven = true;
    }
    else if (a == "--counters") gOpt.Counters = value();
    else if (a == "--perf-ctl") gOpt.PerfCtl = value();
    else if (a == "--workers") gOpt.Workers = std::atoi(value());
    else if (a == "--threads") gOpt.Threads = std::atoi(value());
    else if (a == "--pid") gOpt.Pid = std::atoi(value());
    else if (a == "--timeout") gOpt.Timeout = std::atof(value());
    else if (a == "--text") gOpt.Text = true;
    else if (a == "--settle-ms") gOpt.SettleMs = std::atoi(value());
    else Usage();
  }
  if (gOpt.Port <= 0 || gOpt.Port > 65535 || gOpt.Seconds <= 0) Usage();
  // Writing to a connection the server has closed would otherwise kill the process with a signal;
  // this way the write fails and is handled as an error.
  std::signal(SIGPIPE, SIG_IGN);
  if (gOpt.Mode == "echo") return RunEcho();
  if (gOpt.Mode == "broadcast") return RunBroadcast();
  if (gOpt.Mode == "handshake") return RunHandshake();
  if (gOpt.Mode == "idle") return RunIdle();
  // Reached only with an unknown mode, which is not looked at until the options are parsed. Usage
  // exits with 2, so bad arguments can be told from a failed run, which gives 1.
  Usage();
}
