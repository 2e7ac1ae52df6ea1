// The workbench's own start-up and exit, wired to a stand-in service: types a
// program, clicks Compile, and closes the window while the answer is still on its way.
// Usage: exit_probe URL CA_FILE CLOSE_AFTER_MS
#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "main_window.h"

int main(int argc, char* argv[]) {
  if (argc != 4) return 2;
  QApplication qt(argc, argv);
  vesk::compiler::service svc = vesk::compiler::build_service();
  svc.url = argv[1];
  svc.ca_file = argv[2];
  const int close_after = std::atoi(argv[3]);
  auto wb = vesk::app::start_up(svc);
  vesk::app::replace_editor_text(*wb->textbox, QStringLiteral("show(\"bye\")"));
  QTimer::singleShot(0, wb->compile_button, [&] { wb->compile_button->click(); wb->compile_button->click(); });
  QTimer::singleShot(close_after, wb->root.get(), [&] { wb->root->close(); });
  vesk::app::run_until_closed(*wb);
}
