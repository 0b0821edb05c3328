/*
 * Writes a server's traffic log to a real file under /tmp and compares the text read back. The
 * server object names the file, and Accept gives each connection its own intercept, whose calls
 * become log lines. The file is read only after the block holding the server has ended. Process
 * ids in the names keep concurrent runs apart.
 */
#include "framework/nyxIdServerInterceptLogFile.h"

#include "framework/nyxIdIOHandlerStack.h"
#include "framework/nyxIdTCPConnection.h"
#include "platform/OSUtils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

using namespace nyx;

namespace {

// Binary mode keeps the carriage returns for the comparisons; a file that cannot be opened reads
// as an empty string.
String ReadAll(const String& name) {
  std::ifstream f(name, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

TEST(TIdServerInterceptLogFile, ConnectionsShareOneLockedFile) {
  String name = "/tmp/nyx_serverlog_" + std::to_string(getpid()) + ".log";
  // A leftover file would fail the check below that nothing exists before the first line.
  DeleteFile(name);
  {
    TIdServerInterceptLogFile server;
    server.Filename = name;
    // Without times the lines are fixed text and can be compared whole.
    server.LogTime = false;
    TComponent c1, c2;
    std::unique_ptr<TIdConnectionIntercept> a(server.Accept(&c1));
    std::unique_ptr<TIdConnectionIntercept> b(server.Accept(&c2));
    EXPECT_FALSE(FileExists(name));  // opened on the first line
    a->Connect(&c1);
    EXPECT_TRUE(FileExists(name));
    // Each thread has its own intercept, so the two contend only for the file.
    std::thread t1([&] {
      for (int i = 0; i < 200; ++i) {
        TIdBytes d{'a', '\n'};
        a->Receive(d);
      }
    });
    std::thread t2([&] {
      for (int i = 0; i < 200; ++i) {
        TIdBytes d{'b', '\r', '\n'};
        b->Send(d);
      }
    });
    t1.join();
    t2.join();
    a->Disconnect();
    // Releasing first leaves Free as the only disposal.
    a.release()->Free();
    b.release()->Free();
  }
  String text = ReadAll(name);
  std::istringstream lines(text);
  int recv = 0, sent = 0, other = 0;
  for (String line; std::getline(lines, line);) {
    // getline strips just the line feed, so the carriage return remains; a torn or mixed line
    // matches no branch and is reported.
    if (line == "0.0.0.0:0 Recv : a<LF>\r") ++recv;
    else if (line == "0.0.0.0:0 Sent : b<EOL>\r") ++sent;
    else if (line == "0.0.0.0:0 Stat Connected.\r" || line == "0.0.0.0:0 Stat Disconnected.\r") ++other;
    else ADD_FAILURE() << line;
  }
  EXPECT_EQ(recv, 200);
  EXPECT_EQ(sent, 200);
  // Both come from a, since b sends without ever connecting.
  EXPECT_EQ(other, 2);
  DeleteFile(name);
}

TEST(TIdServerInterceptLogFile, DefaultFileNameIsTheProgramWithLogExtension) {
  String def = DefaultServerLogFileName();
  EXPECT_TRUE(EndsStr(".log", def)) << def;
  EXPECT_NE(def.find("tests_framework"), String::npos) << def;
  EXPECT_EQ(ExtractFileName(def), "tests_framework.log");
}

TEST(TIdServerInterceptLogFile, LinesStartWithThePeerOfATcpConnection) {
  String name = "/tmp/nyx_serverlog_peer_" + std::to_string(getpid()) + ".log";
  DeleteFile(name);
  {
    TIdServerInterceptLogFile server;
    server.Filename = name;
    TIdTCPConnection connection;
    auto* io = new TIdIOHandlerStack(&connection);
    connection.SetIOHandler(io);
    io->Open();  // no target: a binding without a socket
    std::unique_ptr<TIdConnectionIntercept> log(server.Accept(&connection));
    log->Connect(&connection);
    // Set after the first line was logged, so the second shows the peer is looked up per line.
    io->Binding()->SetPeer("127.0.0.1", 4242);
    log->Disconnect();
    log.release()->Free();
    connection.SetIOHandler(nullptr);
    io->Free();
  }
  // A binding without a peer yet gives its empty address and port 0.
  EXPECT_EQ(ReadAll(name), ":0 Stat Connected.\r\n127.0.0.1:4242 Stat Disconnected.\r\n");
  DeleteFile(name);
}
