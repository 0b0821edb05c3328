// rallyjoin: the group chat demo client in a window.
#include <QApplication>

#include "apps/rallyjoin/FRallyjoin.h"

int main(int argc, char** argv) {
  nyx::gui::TApplication app(argc, argv);
  QApplication::setApplicationName("rallyjoin");
  int rc = 0;
  {
    nyx::rallyjoin::TForm16 form;
    app.Guard([&] { form.Build(); });
    form.Show();
    rc = app.Run();
  }
  return rc;
}
