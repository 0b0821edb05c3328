// rallyjoin: the group chat demo client in a window.
//
//   rallyjoin [--gui-control]
#include <QApplication>

#include "apps/rallyjoin/FRallyjoin.h"
#include "examples/CommandLine.h"

int main(int argc, char** argv) {
  bool control = false;
  nyx::examples::TCommandLine line("rallyjoin",
                                   "The group chat demo client in a window: Connect joins a running rallyhost.");
  line.Flag("--gui-control", control, "takes click, text and select commands on stdin (see apps/gui/nyxGui.h)");
  if (int rc = line.Parse(argc, argv); rc >= 0) return rc;

  // Takes --gui-control out of argv.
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
