// rallyhost: the group chat demo server in a window.
//
//   rallyhost [--bind ADDRESS] [--port N] [--engine [THREADS]] [--gui-control]
//
// --bind listens on that address only (every local address by default);
// --port replaces the port field's 5422 before the server starts;
// --engine serves the members from a few event-engine threads (THREADS,
// twice the processors by default) instead of a thread each.
#include <QApplication>
#include <QGuiApplication>

#include <string>

#include "apps/rallyhost/FRallyhost.h"
#include "examples/CommandLine.h"

int main(int argc, char** argv) {
  nyx::TRallyhostSettings settings;
  std::string bind, port;
  bool control = false;
  nyx::examples::TCommandLine line("rallyhost",
                                   "The group chat demo server in a window; it also serves the chat page.");
  line.Text("--bind", bind, "ADDRESS", "listens on this address only", "every local address");
  line.Custom("--port", "N", 1, "the port to listen on (0: the system picks)", "5422", [&port](char** v, std::string& e) {
    long long n = 0;
    if (!nyx::examples::TCommandLine::ParseNumber(v[0], 0, 65535, n))
      e = "'" + std::string(v[0]) + "' is not a whole number from 0 to 65535";
    else
      port = std::to_string(n);
    return e.empty();
  });
  line.OptionalNumber("--engine", settings.Engine, settings.EngineThreads, 1, 64,
                      "serves members from N event-engine threads, not a thread each",
                      "off; N: twice the processors");
  line.Flag("--gui-control", control, "takes click, text and select commands on stdin (see apps/gui/nyxGui.h)");
  if (int rc = line.Parse(argc, argv); rc >= 0) return rc;
  settings.BindIP = bind;
  settings.PortText = port;

  // Takes --gui-control out of argv.
  nyx::gui::TApplication app(argc, argv);
  QApplication::setApplicationName("rallyhost");
  int rc = 0;
  {
    nyx::TForm16 form(settings);
    app.Guard([&] { form.Build(); });
    const bool listening = form.Server()->Active();
    // Without a display nobody can press Start again: a failed Start (the
    // reason is on stderr already) ends the program, and not with success.
    if (!listening && !control && QGuiApplication::platformName() == "offscreen") return 1;
    form.Show();
    if (listening) nyx::gui::Trace("chat page: " + form.PageAddress() + "/");
    rc = app.Run();
  }
  return rc;
}
