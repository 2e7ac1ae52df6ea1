// Writes the two kill versions in turn, for ever, until it is killed:
//   kill_probe save     other/saved.vk through workspace::save
//   kill_probe output   other/output.py through compiler::save_output
// Prints "ready" once the first version is whole on disk.
#include <QString>

#include <cstdio>
#include <exception>
#include <string>

#include "compile.h"
#include "kill_probe.h"
#include "source_store.h"

namespace {

void ready() {
  std::puts("ready");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) return 2;
  const std::string mode = argv[1];
  const std::string versions[] = {vesk::test::kill_version(0), vesk::test::kill_version(1)};
  try {
    if (mode == "save") {
      const QString texts[] = {QString::fromStdString(versions[0]), QString::fromStdString(versions[1])};
      for (unsigned i = 0;; ++i) {
        if (!vesk::workspace::save(texts[i % 2])) return 1;
        if (i == 0) ready();
      }
    }
    if (mode == "output") {
      for (unsigned i = 0;; ++i) {
        vesk::compiler::save_output(versions[i % 2]);
        if (i == 0) ready();
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kill_probe: %s\n", e.what());
    return 1;
  }
  return 2;
}
