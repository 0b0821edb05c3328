// rallyhost: the group chat demo server in a window.
#include <QApplication>

#include "apps/rallyhost/FRallyhost.h"

int main(int argc, char** argv) {
  nyx::gui::TApplication app(argc, argv);
  QApplication::setApplicationName("rallyhost");
  int rc = 0;
  {
    nyx::TForm16 form;
    app.Guard([&] { form.Build(); });
    form.Show();
    nyx::gui::Trace("chat page: " + form.PageAddress() + "/");
    rc = app.Run();
  }
  return rc;
}
