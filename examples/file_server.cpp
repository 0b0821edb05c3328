// An HTTP file server on the WebSocket server component: GET serves the
// files of a document root, a multipart/form-data POST stores its files in
// an upload folder. Uploads are decoded while they arrive and written
// straight to disk, so their size is bounded by --max-body, not by memory.
// With --http2 it speaks HTTP/2 too (h2 by ALPN with --tls, prior knowledge
// without it); with --forward it is a forward proxy for requests in absolute
// form ("GET http://host/path"), which it replays to that host adding
// X-Forwarded-For and X-Forwarded-Host. With --auth every request must carry
// that user's Basic credentials (the server's own check, before the upload
// is decoded or a file served); a request to forward carries them as a
// proxy's, in Proxy-Authorization (curl --proxy-user), and is answered 407
// without them. --forward without --auth relays for anyone who reaches the
// port.
//
//   file_server [--host 127.0.0.1] [--port 0 | N] [--root DIR] [--upload-dir DIR]
//               [--max-body BYTES] [--tls CERT KEY] [--engine [THREADS]]
//               [--http2] [--push PATH LINKS] [--forward] [--auth USER:PASSWORD]
//
// Files are opened beneath the root: a path with "..", or a link leading
// out of the root, is answered 404.
//
// A POST answers "stored NAME" for each stored file and "field NAME=VALUE"
// for each form field, one a line. File names keep only their base name;
// unsafe names are refused. A file being uploaded is written as
// "*.nyx_ps" and renamed when whole; such names are never served, so a
// partial upload cannot be fetched when the upload folder is under the root. Prints the port it listens on as the first line
// of standard output and runs until standard input closes or it gets SIGINT
// or SIGTERM.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "examples/ServeUntilInputEnds.h"
#include "websocket/nyxWebSocket_Server.h"

using namespace nyx;

namespace {

// What the upload events report, kept per thread until the request's
// handler answers with it: the server raises them on the thread that goes on
// to answer the request, just before its handlers (on the engine too).
class TUploadReport {
 public:
  void Add(const String& aLine) {
    std::lock_guard guard(FLock);
    FPending[std::this_thread::get_id()] += aLine + "\n";
  }
  String Take() {
    std::lock_guard guard(FLock);
    const auto it = FPending.find(std::this_thread::get_id());
    if (it == FPending.end()) return String();
    String text = std::move(it->second);
    FPending.erase(it);
    return text;
  }

 private:
  std::mutex FLock;
  std::unordered_map<std::thread::id, String> FPending;
};

// The document root without the uploads still being written.
class TFileServer : public TnyxWSHTTPServer {
 public:
  using TnyxWSHTTPServer::TnyxWSHTTPServer;

 protected:
  bool DoDocumentRoot(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                      TIdHTTPResponseInfo* AResponseInfo) override {
    if (IsPartialUpload(ARequestInfo->Document)) {
      AResponseInfo->SetResponseNo(404);
      return true;
    }
    return TnyxWSHTTPServer::DoDocumentRoot(AContext, ARequestInfo, AResponseInfo);
  }

 private:
  static bool IsPartialUpload(const String& aDocument) {
    // Most documents do not name the suffix at all: no path is built for them.
    constexpr std::string_view suffix = ".nyx_ps";
    const auto sameLetter = [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    if (std::search(aDocument.begin(), aDocument.end(), suffix.begin(), suffix.end(), sameLetter) == aDocument.end())
      return false;
    std::filesystem::path path = std::filesystem::path(aDocument).lexically_normal();
    if (!path.has_filename()) path = path.parent_path();
    return EndsText(".nyx_ps", path.filename().string());
  }
};

}  // namespace

int main(int argc, char** argv) {
  examples::TListenArguments endpoint;
  examples::TCommandLine line("file_server",
                              "Serves a folder and stores multipart uploads; prints its port, serves until stdin closes.");
  endpoint.AddTo(line);
  std::string root, uploadDir, cert, key;
  long maxBody = 0;
  bool engine = false;
  long engineThreads = 0;
  line.Text("--root", {&root}, "DIR", "serves the files of DIR to GET", "no files");
  line.Text("--upload-dir", {&uploadDir}, "DIR", "stores uploaded files in DIR", "uploads refused");
  line.Number("--max-body", maxBody, 0, 1L << 40, "the largest request body in bytes", "1 GiB");
  line.Text("--tls", {&cert, &key}, "CERT KEY", "serves https:// with this certificate and key", "plain TCP");
  line.OptionalNumber("--engine", engine, engineThreads, 1, 64,
                      "serves connections from N event-engine threads, not a thread each",
                      "off; N left out: twice the processors in its CPU affinity mask");
  std::string pushPath, pushLinks;
  line.Text("--push", {&pushPath, &pushLinks}, "PATH LINKS",
            "HTTP/2 answers to GET PATH push the comma-separated LINKS", "no pushes");
  std::string auth;
  line.Text("--auth", {&auth}, "USER:PASSWORD",
            "every request must carry these Basic credentials; a request to forward carries them in "
            "Proxy-Authorization (407 without)",
            "no authentication");
  bool http2 = false, forward = false;
  line.Flag("--http2", http2, "also serves HTTP/2 (ALPN h2 with --tls, prior knowledge without)");
  line.Flag("--forward", forward,
            "forwards requests in absolute form (\"GET http://host/path\") to their host: with --auth only "
            "those with its credentials as a proxy's, without --auth those of anyone who reaches the port");
  if (int rc = line.Parse(argc, argv); rc >= 0) return rc;
  const size_t colon = auth.find(':');
  if (!auth.empty() && (colon == std::string::npos || colon == 0)) {
    std::fprintf(stderr, "file_server: --auth takes USER:PASSWORD\n");
    return 2;
  }

  auto* server = new TFileServer();
  endpoint.Bind(server);
  server->SetNotifyEvents(neNoSync);
  server->SetKeepAlive(true);
  server->Options()->JavascriptFiles = false;
  // Pages go out as UTF-8: a browser posts a form in the charset of its page.
  server->Charset = "utf-8";
  if (!root.empty()) server->SetDocumentRoot(root);
  if (maxBody > 0) server->SetMaxBodySize(maxBody);
  if (engine) {
    server->IOHandlerOptions()->IOHandlerType = iohIOCP;
    server->IOHandlerOptions()->IOCP()->IOCPThreads = int32_t(engineThreads);
  }
  if (!cert.empty()) {
    server->SSLOptions()->CertFile = cert;
    server->SSLOptions()->KeyFile = key;
    server->SetSSL(true);
  }
  if (http2) server->HTTP2Options()->Enabled = true;
  if (!auth.empty()) {
    server->Authentication()->Enabled = true;
    server->Authentication()->Basic()->Enabled = true;
    server->Authentication()->AuthUsers()->Add(auth.substr(0, colon) + "=" + auth.substr(colon + 1));
  }
  if (!pushPath.empty()) {
    std::vector<String> links;
    for (size_t start = 0; start <= pushLinks.size();) {
      const size_t comma = std::min(pushLinks.find(',', start), pushLinks.size());
      if (comma > start) links.push_back(pushLinks.substr(start, comma - start));
      start = comma + 1;
    }
    server->PushPromiseAddPreLoadLinks(pushPath, links);
  }
  if (forward) {
    server->OnBeforeForwardHTTP = [](TnyxWSConnection*, TIdHTTPRequestInfo* q, TnyxWSServerForwardHTTP* f) {
      const String& target = q->URI;
      const size_t scheme = target.find("://");
      if (scheme == String::npos || !(target.starts_with("http://") || target.starts_with("https://"))) return;
      const size_t path = target.find('/', scheme + 3);
      f->URL = target.substr(0, path);
      f->Enabled = true;
    };
  }
  static TUploadReport report;
  if (!uploadDir.empty()) {
    server->HTTPUploadFiles()->StreamType = pstFileStream;
    server->HTTPUploadFiles()->SaveDirectory = uploadDir;
    server->OnHTTPUploadAfterSaveFile = [](TObject*, const String& aName, const String&) {
      report.Add("stored " + aName);
    };
    server->OnHTTPUploadReadInput = [](TObject*, const String& aName, const String& aValue) {
      report.Add("field " + aName + "=" + aValue);
    };
  }
  server->OnCommandGet = [upload = !uploadDir.empty()](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
    r->SetContentType("text/plain; charset=utf-8");
    if (q->CommandType != hcPOST) {
      r->SetResponseNo(404);
      r->ContentText = "not found\n";
    } else if (!upload) {
      r->SetResponseNo(403);
      r->ContentText = "uploads are off\n";
    } else {
      r->ContentText = report.Take();
    }
  };
  return examples::ServeUntilInputEnds("file_server", endpoint, server);
}
