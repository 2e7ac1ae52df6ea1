#include <QApplication>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "compile.h"
#include "main_window.h"

int main(int argc, char* argv[]) {
  QApplication qt(argc, argv);

  int status = 0;
  try {
    auto wb = vesk::app::start_up(vesk::compiler::build_service());
    wb->root->show();
    status = QApplication::exec();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vesk-workbench: %s\n", e.what());
    return EXIT_FAILURE;
  }
  // Compile workers may still be waiting on the service; end now rather than
  // destroy what they use under them. Their answers are abandoned.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
