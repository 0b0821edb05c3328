// rallyhost: the group chat demo server in a window.
//
//   rallyhost [--bind ADDRESS] [--port N] [--gui-control]
//
// --bind listens on that address only (every local address by default);
// --port replaces the port field's 5422 before the server starts.
#include <QApplication>

#include <cstdio>
#include <cstring>

#include "apps/rallyhost/FRallyhost.h"

int main(int argc, char** argv) {
  nyx::gui::TApplication app(argc, argv);
  QApplication::setApplicationName("rallyhost");
  nyx::TRallyhostSettings settings;
  for (int i = 1; i < argc; ++i) {
    bool hasValue = i + 1 < argc;
    if (std::strcmp(argv[i], "--bind") == 0 && hasValue) {
      settings.BindIP = argv[++i];
    } else if (std::strcmp(argv[i], "--port") == 0 && hasValue) {
      settings.PortText = argv[++i];
    } else {
      std::fprintf(stderr, "usage: rallyhost [--bind ADDRESS] [--port N] [--gui-control]\n");
      return 2;
    }
  }
  int rc = 0;
  {
    nyx::TForm16 form(settings);
    app.Guard([&] { form.Build(); });
    form.Show();
    nyx::gui::Trace("chat page: " + form.PageAddress() + "/");
    rc = app.Run();
  }
  return rc;
}
