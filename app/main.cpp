/*
 * Builds the workbench window with the compile service, reports any start-up exception on stderr
 * and exits with failure, then runs the event loop, which ends the process itself.
 */
#include <QApplication>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "compile.h"
#include "main_window.h"

int main(int argc, char* argv[]) {
  QApplication qt(argc, argv);
  std::unique_ptr<vesk::app::workbench> wb;
  try {
    wb = vesk::app::start_up(vesk::compiler::build_service());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vesk-workbench: %s\n", e.what());
    return EXIT_FAILURE;
  }
  vesk::app::run_until_closed(*wb);
}
