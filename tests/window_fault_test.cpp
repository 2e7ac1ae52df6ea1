// The real window while a compile waits on a service that does not answer: the editor and
// every button still answer at once, and the program Start runs stays the previous one, whole.
#include <QApplication>
#include <QByteArray>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QString>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "main_window.h"
#include "stand_in.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vesk::test::stand_in;
using vesk::test::temp_workdir;

const fs::path ASSETS = VESK_ASSETS_DIR;
const std::string BOM = "\xEF\xBB\xBF";
const std::string PREVIOUS = "print('the previous program')\n";
// At once for a person, with room for a sanitizer build on a busy machine.
constexpr auto AT_ONCE = 200ms;

template <typename Operation>
std::chrono::milliseconds timed(Operation operation) {
  const auto start = std::chrono::steady_clock::now();
  operation();
  QApplication::processEvents();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

class stalled_compile_test : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("api_key.vq", "window-fault-key\n");
    fs::create_directory(dir.path() / "assets");
    fs::copy_file(ASSETS / "logo.ico", dir.path() / "assets/logo.ico");
    fs::copy_file(ASSETS / "logo.png", dir.path() / "assets/logo.png");
    dir.write("other/output.py", PREVIOUS);

    // Start finds only this interpreter, which notes that it ran and what.
    fs::create_directory(dir.path() / "bin");
    dir.write("bin/python3", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (dir.path() / "started.log").string() + "'\n");
    fs::permissions(dir.path() / "bin/python3", fs::perms(0755));
    path_ = qgetenv("PATH");
    qputenv("PATH", QByteArray::fromStdString((dir.path() / "bin").string()));

    // Each compile waits far longer than the test runs, until the stand-in goes.
    for (int i = 0; i < 2; ++i) server->push({.delay = 120s});
    vesk::compiler::service svc = vesk::compiler::build_service();
    svc.url = server->url();
    svc.ca_file = server->ca_file();
    svc.stall_timeout = 60s;
    wb = vesk::app::start_up(svc);
    wb->root->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(wb->root.get()));
  }

  void TearDown() override {
    qputenv("PATH", path_);
    server.reset();  // cuts the stalls short, so the workers end
    if (wb) wb->compiler->wait_idle();
  }

  std::string editor() const { return vesk::app::get_editor_text(*wb->textbox).toStdString(); }

  temp_workdir dir;
  std::unique_ptr<stand_in> server = std::make_unique<stand_in>();
  std::unique_ptr<vesk::app::workbench> wb;

 private:
  QByteArray path_;
};

TEST_F(stalled_compile_test, typing_save_load_start_and_compile_answer_at_once) {
  vesk::app::replace_editor_text(*wb->textbox, QStringLiteral("show(\"waiting\")\n"));
  QTest::mouseClick(wb->compile_button, Qt::LeftButton);
  ASSERT_TRUE(server->wait_for_requests(1, 5s)) << "the compile never reached the service";

  wb->textbox->setFocus();
  const auto typing = timed([&] {
    QTest::keyClicks(wb->textbox, QStringLiteral("x = 1"));
    QTest::keyClick(wb->textbox, Qt::Key_Return);
  });
  const std::string typed = "x = 1\nshow(\"waiting\")\n";
  EXPECT_EQ(editor(), typed);

  const auto save = timed([&] { QTest::mouseClick(wb->save_button, Qt::LeftButton); });
  EXPECT_EQ(dir.read("other/saved.vk"), BOM + typed);

  vesk::app::replace_editor_text(*wb->textbox, QStringLiteral("something else"));
  const auto load = timed([&] { QTest::mouseClick(wb->load1_button, Qt::LeftButton); });
  EXPECT_EQ(editor(), typed);

  const auto start = timed([&] { QTest::mouseClick(wb->start_button, Qt::LeftButton); });

  const auto compile = timed([&] { QTest::mouseClick(wb->compile_button, Qt::LeftButton); });
  EXPECT_TRUE(server->wait_for_requests(2, 5s)) << "the second compile did not start beside the first";

  std::printf("[ figures  ] while the service is silent: typing %lld ms, Save %lld ms, Load %lld ms, "
              "Start %lld ms, Compile %lld ms\n",
              static_cast<long long>(typing.count()), static_cast<long long>(save.count()),
              static_cast<long long>(load.count()), static_cast<long long>(start.count()),
              static_cast<long long>(compile.count()));
  EXPECT_LT(typing, AT_ONCE);
  EXPECT_LT(save, AT_ONCE);
  EXPECT_LT(load, AT_ONCE);
  EXPECT_LT(start, AT_ONCE);
  EXPECT_LT(compile, AT_ONCE);

  // Start really ran the program, and what it ran is the previous program, whole.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!dir.exists("started.log") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(dir.exists("started.log")) << "Start started nothing";
  EXPECT_EQ(dir.read("started.log"), "other/output.py\n");
  EXPECT_EQ(dir.read("other/output.py"), PREVIOUS) << "output.py changed while nothing had come";
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"output.py", "saved.vk"}));
}

}  // namespace

int main(int argc, char* argv[]) {
  // Listing the tests at build time runs this too, without the environment ctest gives.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
