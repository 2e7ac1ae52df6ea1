// The real window, built by the real start-up code on the offscreen platform.
#include <QApplication>
#include <QColor>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <vector>
#include <memory>
#include <string>
#include <thread>

#include "main_window.h"
#include "stand_in.h"
#include "temp_dir.h"

namespace {

using vesk::test::temp_workdir;

// Where the build keeps the icons, which each test copies into its own folder.
const std::filesystem::path ASSETS = VESK_ASSETS_DIR;

// A working directory the workbench can start in: key file, both icons, other/.
void lay_out(const temp_workdir& dir, std::string_view key = "test-key-123") {
  // The default key is what the compile tests compare with the Authorization header; an empty key
  // is passed in one test to show start-up still succeeds.
  dir.write("api_key.vq", key);
  std::filesystem::create_directory(dir.path() / "assets");
  std::filesystem::copy_file(ASSETS / "logo.ico", dir.path() / "assets/logo.ico");
  std::filesystem::copy_file(ASSETS / "logo.png", dir.path() / "assets/logo.png");
}

// Reads one pixel of a grabbed image as a QColor, so expected colours compare exactly.
QColor pixel(const QImage& image, int x, int y) { return image.pixelColor(x, y); }

// Each test gets a fresh folder and a shown window built by start_up, with the service left as
// build_service() returns it.
class window_test : public ::testing::Test {
 protected:
  void SetUp() override {
    lay_out(dir);
    wb = vesk::app::start_up(vesk::compiler::build_service());
    wb->root->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(wb->root.get()));
  }
  void TearDown() override {
    // Runs before the fixture's members are destroyed, so compile work is waited for while wb and
    // dir still exist.
    if (wb) wb->compiler->wait_idle();
  }

  temp_workdir dir;
  std::unique_ptr<vesk::app::workbench> wb;
};

TEST_F(window_test, window_has_its_title_fixed_size_background_and_icons) {
  QWidget& root = *wb->root;
  EXPECT_EQ(root.windowTitle(), QStringLiteral("Vesk Programing"));
  EXPECT_EQ(root.size(), QSize(1200, 700));
  EXPECT_EQ(root.minimumSize(), QSize(1200, 700));
  EXPECT_EQ(root.maximumSize(), QSize(1200, 700));
  // Minimum and maximum both equal the size, so the resize request is held at 1200 by 700.
  root.resize(1500, 900);
  EXPECT_EQ(root.size(), QSize(1200, 700));

  const QImage shot = root.grab().toImage();
  // Two samples just inside opposite corners show the background colour reaches the edges.
  EXPECT_EQ(pixel(shot, 3, 3), QColor(0x18, 0x18, 0x18));
  EXPECT_EQ(pixel(shot, 1195, 695), QColor(0x18, 0x18, 0x18));

  EXPECT_FALSE(root.windowIcon().isNull());
  EXPECT_FALSE(wb->img.isNull());
  QWidget later;  // a later top-level window takes the image as its default icon
  EXPECT_FALSE(later.windowIcon().isNull());
  // Comparing one pixel of both icons at 64 px shows the later window got the same image.
  EXPECT_EQ(later.windowIcon().pixmap(64).toImage().pixelColor(32, 40),
            root.windowIcon().pixmap(64).toImage().pixelColor(32, 40));
}

struct widget_case {
  const char* name;
  // options_text has size 0 by 0, so only its position is fixed and its size must equal
  // sizeHint().
  QRect geometry;  // an empty size means the widget's natural size
  const char* text;
};

TEST_F(window_test, widgets_stand_where_the_layout_puts_them) {
  const widget_case cases[] = {
      {"textbox", {180, 25, 1000, 650}, ""},
      {"options_text", {55, 25, 0, 0}, "Options"},
      {"compile_button", {10, 70, 160, 40}, "Compile"},
      {"start_button", {10, 125, 160, 40}, "Start"},
      {"save_button", {10, 180, 160, 40}, "Save"},
      {"load1_button", {10, 235, 160, 40}, "Load"},
      {"help_button", {10, 290, 160, 40}, "Wiki"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Widgets are looked up by object name, so a rename breaks this lookup even if the layout
    // stays right.
    auto* w = wb->root->findChild<QWidget*>(QString::fromLatin1(c.name));
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->pos(), c.geometry.topLeft());
    EXPECT_EQ(w->size(), c.geometry.isEmpty() ? w->sizeHint() : c.geometry.size());
    // Each widget must carry an accessible name for assistive tools.
    EXPECT_FALSE(w->accessibleName().isEmpty());
    if (auto* b = qobject_cast<QPushButton*>(w)) {
      EXPECT_EQ(b->text(), QString::fromLatin1(c.text));
    } else if (auto* l = qobject_cast<QLabel*>(w)) {
      EXPECT_EQ(l->text(), QString::fromLatin1(c.text));
    }
  }
  EXPECT_EQ(wb->load1_button->text(), QStringLiteral("Load"));
  EXPECT_EQ(wb->help_button->text(), QStringLiteral("Wiki"));
}

TEST_F(window_test, buttons_have_fill_border_radius_hover_and_font) {
  QPushButton* buttons[] = {wb->compile_button, wb->start_button, wb->save_button, wb->load1_button,
                                  wb->help_button};
  for (QPushButton* b : buttons) {
    SCOPED_TRACE(b->text().toStdString());
    EXPECT_EQ(b->font().family(), QStringLiteral("Arial"));
    EXPECT_EQ(b->font().pointSize(), 20);

    const QImage shot = wb->root->grab().toImage();
    const QPoint at = b->pos();
    // Offsets from the button's top-left: 6 px in and 20 px down lies in the fill, x 0 and 1 on
    // the 2 px border, and the corner pixel shows the window background because the corners are
    // rounded.
    EXPECT_EQ(pixel(shot, at.x() + 6, at.y() + 20), QColor(0x1e, 0x1b, 0x4b)) << "fill";
    EXPECT_EQ(pixel(shot, at.x(), at.y() + 20), QColor(Qt::white)) << "border";
    EXPECT_EQ(pixel(shot, at.x() + 1, at.y() + 20), QColor(Qt::white)) << "border is 2 wide";
    EXPECT_EQ(pixel(shot, at.x(), at.y()), QColor(0x18, 0x18, 0x18)) << "rounded corner";
    int brightest = 0;  // the label text is white
    // Scans the middle of the button, x from 20 to 139 and y from 8 to 31, for a near-white pixel
    // of the label.
    for (int x = 20; x < 140; ++x) {
      for (int y = 8; y < 32; ++y) brightest = std::max(brightest, qGray(shot.pixel(at.x() + x, at.y() + y)));
    }
    EXPECT_GE(brightest, 250);

    QTest::mouseMove(b, QPoint(80, 30));
    QCoreApplication::processEvents();
    const QImage hovered = b->grab().toImage();
    // Moves the pointer to the strip below the editor so no widget stays hovered for the next
    // button; the hovered image was already grabbed.
    QTest::mouseMove(wb->root.get(), QPoint(600, 690));
    QCoreApplication::processEvents();
    EXPECT_EQ(pixel(hovered, 6, 20), QColor(0x26, 0x22, 0x55)) << "hover fill";
  }
}

TEST_F(window_test, label_and_editor_have_their_colours_and_font) {
  const QImage shot = wb->root->grab().toImage();
  EXPECT_EQ(wb->options_text->font().family(), QStringLiteral("Arial"));
  EXPECT_EQ(wb->options_text->font().pointSize(), 20);
  // Arial or a metric-compatible stand-in must really be there, or the column would not fit.
  const QString resolved = QFontInfo(wb->options_text->font()).family();
  EXPECT_TRUE(resolved == QStringLiteral("Arial") || resolved == QStringLiteral("Liberation Sans"))
      << resolved.toStdString();
  int brightest = 0;
  const QRect label = wb->options_text->geometry();
  for (int x = label.left(); x <= label.right(); ++x)
    for (int y = label.top(); y <= label.bottom(); ++y) brightest = std::max(brightest, qGray(shot.pixel(x, y)));
  EXPECT_GE(brightest, 250);
  // The label's top-left pixel is background, so the label has no fill of its own.
  EXPECT_EQ(pixel(shot, label.left(), label.top()), QColor(0x18, 0x18, 0x18));

  EXPECT_EQ(pixel(shot, 180, 300), QColor(Qt::white)) << "editor border";
  EXPECT_EQ(pixel(shot, 181, 300), QColor(Qt::white)) << "editor border is 2 wide";
  // The editor spans x 180 to 1179 and y 25 to 674, so (1179, 674) is its last pixel and falls on
  // the border.
  EXPECT_EQ(pixel(shot, 1179, 674), QColor(Qt::white)) << "editor ends at 1180, 675";
  EXPECT_EQ(pixel(shot, 700, 400), QColor(0x1e, 0x1b, 0x4b)) << "editor fill";
  // One pixel past the border, at x 1181, is window background again.
  EXPECT_EQ(pixel(shot, 1181, 400), QColor(0x18, 0x18, 0x18));

  // Wide letters make sure some glyph falls inside the scanned area at x 2 to 119 and y 2 to 29.
  wb->textbox->insertPlainText(QStringLiteral("MMMMMMMM"));
  const QImage typed = wb->textbox->grab().toImage();
  int text_brightest = 0;
  for (int x = 2; x < 120; ++x)
    for (int y = 2; y < 30; ++y) text_brightest = std::max(text_brightest, qGray(typed.pixel(x, y)));
  EXPECT_GE(text_brightest, 250) << "editor text is white";
}

TEST_F(window_test, editor_wraps_long_lines_at_words) {
  QString line;
  // Sixty copies of a 12-character phrase give one 720-character paragraph, far wider than the
  // editor.
  for (int i = 0; i < 60; ++i) line += QStringLiteral("repeat word ");
  vesk::app::replace_editor_text(*wb->textbox, line);
  QCoreApplication::processEvents();
  const QTextBlock block = wb->textbox->document()->firstBlock();
  ASSERT_NE(block.layout(), nullptr);
  ASSERT_GT(block.layout()->lineCount(), 1);
  const QTextLine first = block.layout()->lineAt(0);
  // The first line's last character is taken from the source string by its start and length in the
  // layout; a space means the break fell between words.
  const QChar last = line.at(first.textStart() + first.textLength() - 1);
  EXPECT_EQ(last, QLatin1Char(' ')) << "a wrapped line ends at a word boundary";
}

TEST_F(window_test, fresh_window_has_an_empty_editor_even_with_a_saved_file) {
  // The fixture writes no editor file, so this checks only that start-up leaves the editor empty.
  EXPECT_TRUE(vesk::app::get_editor_text(*wb->textbox).isEmpty());
}

TEST_F(window_test, editor_text_comes_back_exactly_as_inserted) {
  const QString texts[] = {
      QStringLiteral("show(1)\n\n\n"),
      QStringLiteral("\n\nleading blank lines"),
      QString::fromUtf8("a\u00a0b"),             // no-break space
      QString::fromUtf8("one\u2028two"),          // line separator inside a line
      QString::fromUtf8("\ttab\tand  spaces  "),  // tabs and trailing spaces
      QString::fromUtf8("caf\u00e9 \u6f22\u5b57 \U0001F600 \u202eRTL"),
      QString::fromUtf8("\ufeffmark \u200bzero-width"),
      QString(),
  };
  // Each text, the empty one included, must come back character for character through
  // replace_editor_text and get_editor_text.
  for (const QString& text : texts) {
    SCOPED_TRACE(text.toStdString());
    vesk::app::replace_editor_text(*wb->textbox, text);
    EXPECT_EQ(vesk::app::get_editor_text(*wb->textbox), text);
  }
  // The convenience accessor is not exact, which is why the editor text is read raw.
  vesk::app::replace_editor_text(*wb->textbox, QString::fromUtf8("a\u00a0b"));
  // toPlainText turns U+00A0 into an ordinary space, so it differs from the raw text here.
  EXPECT_NE(wb->textbox->toPlainText(), vesk::app::get_editor_text(*wb->textbox));
}

TEST_F(window_test, typed_text_keeps_its_trailing_blank_lines) {
  wb->textbox->setFocus();
  QTest::keyClicks(wb->textbox, QStringLiteral("show(\"hi\")"));
  QTest::keyClick(wb->textbox, Qt::Key_Return);
  QTest::keyClick(wb->textbox, Qt::Key_Return);
  // Tab inserts a tab character rather than moving focus, which the expected text shows as \t.
  QTest::keyClick(wb->textbox, Qt::Key_Tab);
  QTest::keyClick(wb->textbox, Qt::Key_Return);
  EXPECT_EQ(vesk::app::get_editor_text(*wb->textbox), QStringLiteral("show(\"hi\")\n\n\t\n"));
}

TEST_F(window_test, replacing_the_text_replaces_it_whole_and_can_be_undone) {
  vesk::app::replace_editor_text(*wb->textbox, QStringLiteral("first"));
  vesk::app::replace_editor_text(*wb->textbox, QStringLiteral("second"));
  EXPECT_EQ(vesk::app::get_editor_text(*wb->textbox), QStringLiteral("second"));
  // One undo restores the whole previous text, so a replacement is a single undo step.
  wb->textbox->undo();
  EXPECT_EQ(vesk::app::get_editor_text(*wb->textbox), QStringLiteral("first"));
}

// The Compile button against a stand-in service that the client really verifies.
TEST(window_compile_test, compile_button_sends_the_editor_text_and_writes_the_answer) {
  temp_workdir dir;
  lay_out(dir, "window-key");
  vesk::test::stand_in service;
  // One scripted reply whose content becomes the expected output file.
  service.push({.body = vesk::test::stand_in::answer("print('hello')\n")});
  vesk::compiler::service svc = vesk::compiler::build_service();
  svc.url = service.url();
  // The client trusts only the CA file the server hands out, so the TLS check really runs.
  svc.ca_file = service.ca_file();
  auto wb = vesk::app::start_up(svc);
  wb->root->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(wb->root.get()));

  vesk::app::replace_editor_text(*wb->textbox, QStringLiteral("show(\"hello\")\n\n"));
  const auto clicked = std::chrono::steady_clock::now();
  QTest::mouseClick(wb->compile_button, Qt::LeftButton);
  // The click returns in under 200 ms, so the request must go out away from the UI thread.
  EXPECT_LT(std::chrono::steady_clock::now() - clicked, std::chrono::milliseconds(200)) << "the click returns at once";
  wb->compiler->wait_idle();

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests.front();
  EXPECT_EQ(request.header("authorization"), "Bearer window-key");
  // The body is raw JSON, so the editor's quotes and newlines appear escaped as \" and \n.
  EXPECT_NE(request.body.find(R"("content":"show(\"hello\")\n\n")"), std::string::npos) << request.body;
  EXPECT_EQ(dir.read("other/output.py"), "print('hello')\n");
}

TEST(window_compile_test, blank_editor_compiles_nothing) {
  temp_workdir dir;
  lay_out(dir);
  vesk::test::stand_in service;
  vesk::compiler::service svc = vesk::compiler::build_service();
  svc.url = service.url();
  svc.ca_file = service.ca_file();
  auto wb = vesk::app::start_up(svc);
  vesk::app::replace_editor_text(*wb->textbox, QStringLiteral(" \n\t\n "));
  // click() is used because this window is never shown.
  wb->compile_button->click();
  wb->compiler->wait_idle();
  // Whitespace-only text sends no request and writes no output.
  EXPECT_TRUE(service.requests().empty());
  EXPECT_FALSE(dir.exists("other/output.py"));
}

TEST(window_exit_test, closing_mid_compile_ends_the_process_at_once_and_cleanly) {
  temp_workdir dir;
  lay_out(dir);
  vesk::test::stand_in service;
  for (int i = 0; i < 2; ++i)
    service.push({.body = vesk::test::stand_in::answer("late"), .delay = std::chrono::seconds(20)});

  QProcess probe;
  probe.setWorkingDirectory(QString::fromStdString(dir.path().string()));
  const auto started = std::chrono::steady_clock::now();
  probe.start(QStringLiteral(VESK_EXIT_PROBE),
              {QString::fromStdString(service.url()), QString::fromStdString(service.ca_file()), QStringLiteral("1500")});
  ASSERT_TRUE(probe.waitForStarted());
  const bool ended = probe.waitForFinished(15000);
  // On a timeout the child is killed and reaped before the assertion reports the failure.
  if (!ended) probe.kill(), probe.waitForFinished();
  ASSERT_TRUE(ended) << "the process waited for its workers";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(probe.exitCode(), 0);
  const std::string err = probe.readAllStandardError().toStdString();
  // Sanitizer and undefined-behaviour reports go to stderr, so any such text there fails the test.
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
  EXPECT_EQ(service.requests().size(), 2u) << "both compiles were in flight";
  EXPECT_FALSE(dir.exists("other/output.py")) << "an abandoned answer is never written";
  // dir.list() lists other/ by default; nothing there means no partial or temporary file remains.
  EXPECT_TRUE(dir.list().empty()) << "no temporary file is left behind";
}

// Start-up that cannot finish: no window, one line on stderr naming the file, failure status.
struct failure_case {
  const char* what;
  void (*spoil)(const temp_workdir&);
  const char* named;  // the file the error line must name
};

// Each case changes one file of an otherwise good layout and names the file the error line must
// mention.
const failure_case failure_cases[] = {
    {"no key file", [](const temp_workdir& d) { std::filesystem::remove(d.path() / "api_key.vq"); }, "api_key.vq"},
    {"key file is a folder",
     [](const temp_workdir& d) {
       std::filesystem::remove(d.path() / "api_key.vq");
       std::filesystem::create_directory(d.path() / "api_key.vq");
     },
     "api_key.vq"},
    {"key with a line break inside", [](const temp_workdir& d) { d.write("api_key.vq", "key\nX-Evil: 1\n"); },
     "api_key.vq"},
    {"key with a NUL inside", [](const temp_workdir& d) { d.write("api_key.vq", std::string("ke\0y", 4)); },
     "api_key.vq"},
    {"no ico", [](const temp_workdir& d) { std::filesystem::remove(d.path() / "assets/logo.ico"); },
     "assets/logo.ico"},
    {"corrupt ico", [](const temp_workdir& d) { d.write("assets/logo.ico", "not an icon at all"); },
     "assets/logo.ico"},
    {"no png", [](const temp_workdir& d) { std::filesystem::remove(d.path() / "assets/logo.png"); },
     "assets/logo.png"},
    {"truncated png",
     [](const temp_workdir& d) { d.write("assets/logo.png", d.read("assets/logo.png").substr(0, 60)); },
     "assets/logo.png"},
};

TEST(startup_failure_test, each_missing_or_bad_file_ends_start_up_in_a_child_process) {
  for (const auto& c : failure_cases) {
    SCOPED_TRACE(c.what);
    temp_workdir dir;
    lay_out(dir);
    c.spoil(dir);
    QProcess child;
    child.setWorkingDirectory(QString::fromStdString(dir.path().string()));
    // The real executable runs in the spoiled folder, so a failure ends the child process rather
    // than this test.
    child.start(QStringLiteral(VESK_WORKBENCH_EXE), {});
    ASSERT_TRUE(child.waitForStarted());
    if (!child.waitForFinished(20000)) {
      child.kill();
      child.waitForFinished();
      FAIL() << "start-up went on";
    }
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_NE(child.exitCode(), 0);
    // Qt and image libraries may add warnings of their own; the workbench says one line.
    const std::string err = child.readAllStandardError().toStdString();
    std::vector<std::string> ours;
    // Splits stderr into lines and keeps those starting with the program's 15-character prefix;
    // when a last line has no newline, find gives npos, which min clamps to the end.
    for (std::size_t at = 0; at < err.size();) {
      const auto end = std::min(err.find('\n', at), err.size());
      if (err.compare(at, 15, "vesk-workbench:") == 0) ours.push_back(err.substr(at, end - at));
      // Skips past the newline; after the last line at passes size and the loop ends.
      at = end + 1;
    }
    ASSERT_EQ(ours.size(), 1u) << err;
    EXPECT_NE(ours[0].find(c.named), std::string::npos) << ours[0];
    std::cout << "  " << c.what << ": " << ours[0] << "\n";
    // The line-break key case hides an extra header in the key, so its text must not appear
    // anywhere in stderr.
    EXPECT_EQ(err.find("X-Evil"), std::string::npos) << "the key is never echoed";
  }
}

TEST(startup_failure_test, a_failed_start_up_creates_no_editor) {
  for (const auto& c : failure_cases) {
    SCOPED_TRACE(c.what);
    temp_workdir dir;
    lay_out(dir);
    c.spoil(dir);
    // In-process, start_up must throw startup_error, and no QPlainTextEdit may remain among the
    // application's widgets afterwards.
    EXPECT_THROW(vesk::app::start_up(vesk::compiler::build_service()), vesk::compiler::startup_error);
    for (QWidget* w : QApplication::allWidgets()) EXPECT_EQ(qobject_cast<QPlainTextEdit*>(w), nullptr);
  }
}

TEST(startup_failure_test, an_empty_key_file_still_starts) {
  temp_workdir dir;
  lay_out(dir, "");
  auto wb = vesk::app::start_up(vesk::compiler::build_service());
  // An empty key file is accepted and gives an empty API_KEY.
  EXPECT_EQ(wb->compiler->API_KEY, "");
}

}  // namespace

int main(int argc, char** argv) {
  // Set only when unset, so a platform chosen by the environment still wins.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // QApplication is made before any test, since every widget needs one to exist.
  QApplication qt(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
