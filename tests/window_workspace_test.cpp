// Save, Load, Start and Wiki through the real buttons of the real window (offscreen).
#include <QApplication>
#include <QByteArray>
#include <QByteArrayView>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QString>
#include <QStringDecoder>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QWidget>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "compile.h"
#include "main_window.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using vesk::test::temp_workdir;

// The byte-order mark that Save is expected to write in front of the editor text; every check of
// the saved file compares its bytes against BOM plus the text.
const std::string BOM = "\xEF\xBB\xBF";
// SetUp copies the two logo files from this folder into assets/ of each test's own work directory
// before the window is built.
const fs::path ASSETS = VESK_ASSETS_DIR;

// QString::fromUtf8 would drop a mark at the start, which these texts may hold on purpose.
QString qt(std::string_view utf8) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
  // The view carries an explicit length, so embedded NUL bytes are decoded rather than ending the
  // text; the cast is needed because string_view sizes are size_t while Qt takes qsizetype.
  return decoder(QByteArrayView(utf8.data(), qsizetype(utf8.size())));
}

// Each test gets a fresh temporary work directory with an api_key.vq file and the logo assets,
// then a real workbench whose window is shown and exposed before the test body runs.
class window_test : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("api_key.vq", "test-key\n");
    fs::create_directory(dir.path() / "assets");
    fs::copy_file(ASSETS / "logo.ico", dir.path() / "assets/logo.ico");
    fs::copy_file(ASSETS / "logo.png", dir.path() / "assets/logo.png");
    wb = vesk::app::start_up(vesk::compiler::build_service());
    wb->root->show();
    // An ASSERT in SetUp ends the test here if the window never becomes exposed on the platform
    // chosen in main.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(wb->root.get()));
  }

  void click(QPushButton* button) {
    QTest::mouseClick(button, Qt::LeftButton);
    // Flushes events posted by the button's handler, so the checks that follow see the finished
    // Save or Load.
    QApplication::processEvents();
  }

  // Reads through the app's own getter and converts to UTF-8, so expectations can be written as
  // byte strings.
  std::string editor() const { return vesk::app::get_editor_text(*wb->textbox).toStdString(); }
  // Goes through qt() so a leading mark in a test text reaches the editor as a character;
  // setPlainText also clears the undo history.
  void set_editor(std::string_view text) { wb->textbox->setPlainText(qt(text)); }

  // Declared before wb, so members are destroyed in reverse order: the window goes first and the
  // temporary directory after it.
  temp_workdir dir;
  std::unique_ptr<vesk::app::workbench> wb;
};

TEST_F(window_test, typed_text_is_saved_with_mark_and_lf) {
  wb->textbox->setFocus();
  QTest::keyClicks(wb->textbox, QStringLiteral("a = 1"));
  QTest::keyClick(wb->textbox, Qt::Key_Return);
  QTest::keyClick(wb->textbox, Qt::Key_Return);
  QTest::keyClicks(wb->textbox, QStringLiteral("\tb"));
  click(wb->save_button);
  // Return is expected on disk as a bare LF, the tab stays a tab, and no newline is added after
  // the last line.
  EXPECT_EQ(dir.read("other/saved.vk"), BOM + "a = 1\n\n\tb");
}

struct text_case {
  std::string name;
  std::string text;
};

// Makes gtest print the case name instead of dumping the raw text bytes.
void PrintTo(const text_case& c, std::ostream* out) { *out << c.name; }

class button_round_trip_test : public window_test, public ::testing::WithParamInterface<text_case> {};

TEST_P(button_round_trip_test, save_then_load_gives_back_editor_text) {
  const std::string& text = GetParam().text;
  set_editor(text);
  click(wb->save_button);
  EXPECT_EQ(dir.read("other/saved.vk"), BOM + text);

  // Replaces the editor text so the check after Load can only pass if Load really put the file's
  // text back.
  set_editor("something else entirely");
  click(wb->load1_button);
  EXPECT_EQ(editor(), text);
}

// The lambda names each instance after its case; gtest requires those names to contain only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    texts, button_round_trip_test,
    ::testing::Values(text_case{"empty", ""}, text_case{"program", "def f(x):\n\treturn x\n\nprint(f(1))\n"},
                      text_case{"cjk_and_emoji", "变量 = '\xF0\x9F\x99\x82'\n日本語"},
                      text_case{"trailing_blank_lines", "a\n\n\n"}, text_case{"nbsp", "a\xC2\xA0" "b"},
                      text_case{"line_separator", "a\xE2\x80\xA8" "b"},
                      text_case{"bom_mid_text", "a\xEF\xBB\xBF" "b"}),
    [](const auto& test) { return test.param.name; });

// The file uses CRLF but the editor must show LF, and a single undo must restore the whole old
// text, so the Load counts as one undo step.
TEST_F(window_test, load_replaces_editor_text_as_one_undoable_step) {
  set_editor("old line\nold line 2\n");
  dir.write("other/saved.vk", BOM + "new\r\ntext");
  click(wb->load1_button);
  EXPECT_EQ(editor(), "new\ntext");
  wb->textbox->undo();
  EXPECT_EQ(editor(), "old line\nold line 2\n");
}

TEST_F(window_test, load_that_fails_leaves_editor_as_it_was) {
  const struct {
    const char* name;
    std::optional<std::string> file;
  } cases[] = {{"not utf-8", "caf\xE9"s}, {"surrogate", BOM + "a\xED\xA0\x80"}, {"missing", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_editor("keep me\n");
    // Removing the file before each case keeps a file written by an earlier case out of the next
    // one; fs::remove on a missing file returns false without throwing.
    fs::remove(dir.path() / "other/saved.vk");
    if (c.file) dir.write("other/saved.vk", *c.file);
    click(wb->load1_button);
    EXPECT_EQ(editor(), "keep me\n");
    // set_editor cleared the undo history, so any undo step here could only come from the failed
    // Load.
    EXPECT_FALSE(wb->textbox->document()->isUndoAvailable());
  }
}

TEST_F(window_test, large_load_completes_and_window_still_responds) {
  std::string text;
  const std::string line = "print('h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C')  # a line of about fifty bytes\n";
  // Reserving 21 MiB avoids reallocating while appending; the loop stops at the first size of 20
  // MiB or more, so the text always ends on a whole line.
  text.reserve(21u << 20);
  while (text.size() < (20u << 20)) text += line;
  dir.write("other/saved.vk", BOM + text);

  QElapsedTimer timer;
  timer.start();
  click(wb->load1_button);
  const qint64 load_ms = timer.elapsed();
  // characterCount includes one final paragraph separator, so minus one it equals the number of
  // UTF-16 units in the text, with each line break counted once just as '\n' is.
  ASSERT_EQ(wb->textbox->document()->characterCount() - 1, qt(text).size());

  timer.start();
  // A synchronous repaint followed by a key press measures whether the window still responds after
  // the large load; the expected first block shows the cursor is at the start.
  wb->root->repaint();
  QTest::keyClick(wb->textbox, Qt::Key_X);
  QApplication::processEvents();
  const qint64 respond_ms = timer.elapsed();
  // chopped(1) drops the line's trailing '\n', which the first block does not contain.
  EXPECT_EQ(wb->textbox->document()->firstBlock().text(), QStringLiteral("x") + qt(line).chopped(1));

  timer.start();
  click(wb->save_button);
  const qint64 save_ms = timer.elapsed();
  EXPECT_EQ(dir.read("other/saved.vk"), BOM + "x" + text);

  // The line count is exact because the text consists only of whole lines.
  std::printf("[ figures  ] %.1f MB, %zu lines: Load button %lld ms, a key press after it %lld ms, "
              "Save button %lld ms\n",
              double(text.size()) / (1 << 20), text.size() / line.size(), static_cast<long long>(load_ms),
              static_cast<long long>(respond_ms), static_cast<long long>(save_ms));
}

// Start and Wiki with fake programs: the search path is a folder of fakes only.
class launch_button_test : public window_test {
 protected:
  // The bin folder becomes the whole PATH, so only the fake programs written by a test can be
  // found.
  void SetUp() override {
    window_test::SetUp();
    bin = dir.path() / "bin";
    log = dir.path() / "launches.log";
    fs::create_directory(bin);
    path_ = qgetenv("PATH");
    qputenv("PATH", QByteArray::fromStdString(bin.string()));
  }

  void TearDown() override {
    qputenv("PATH", path_);
    errno = 0;
    // waitpid(-1, WNOHANG) fails with ECHILD only when this process has no children at all; a
    // running child gives 0 and an unreaped one gives its pid, so detached launches are required.
    // errno is cleared first so a stale value cannot pass.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a launched child is still ours";
    EXPECT_EQ(errno, ECHILD);
  }

  // Appends "name|working directory|arg|..." to the log; a terminal then runs its command.
  void fake(const fs::path& path, const std::string& name, bool terminal = false) {
    // The script logs its name, its working directory with symlinks resolved, and each argument,
    // separated by '|'; appending with >> lets several children share one log.
    std::string script = "#!/bin/sh\n"
                         "line=\"" + name + "|$(pwd -P)\"\n"
                         "for a in \"$@\"; do line=\"$line|$a\"; done\n"
                         "printf '%s\\n' \"$line\" >> '" + log.string() + "'\n";
    // The terminal fake skips arguments until one ending in /python3, then runs the rest, so "-e
    // <bin>/python3 other/output.py" ends up running the python3 fake with other/output.py.
    if (terminal)
      script += "while [ $# -gt 0 ]; do case \"$1\" in */python3) break ;; esac; shift; done\n"
                "[ $# -gt 0 ] && exec \"$@\"\n";
    dir.write(path, script);
    fs::permissions(dir.path() / path, fs::perms(0755));
  }

  // Polls every 20 ms for up to 10 s until count lines are logged, then waits another 200 ms so
  // any unexpected extra launch also shows up; with count 0 only that wait happens.
  std::vector<std::string> launches(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (read_log().size() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return read_log();
  }

  std::vector<std::string> read_log() const {
    std::vector<std::string> lines;
    if (!fs::exists(log)) return lines;
    const std::string text = vesk::test::read_file(log);
    // Only lines ended by '\n' are kept, so a line still being written is left out.
    for (std::size_t begin = 0, end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
      lines.push_back(text.substr(begin, end - begin));
    return lines;
  }

  fs::path bin;
  fs::path log;

 private:
  QByteArray path_;
};

TEST_F(launch_button_test, start_runs_program_in_terminal_once_per_click) {
  fake("bin/x-terminal-emulator", "terminal", true);
  fake("bin/python3", "python3");
  click(wb->start_button);
  click(wb->start_button);

  const std::string cwd = dir.path().string();
  // The terminal receives -e, the interpreter's path as found in bin, and the program's relative
  // path; the interpreter itself logs only the relative path.
  const std::string in_terminal = "terminal|" + cwd + "|-e|" + (bin / "python3").string() + "|other/output.py";
  const std::string program = "python3|" + cwd + "|other/output.py";
  // Two children each, in whatever order they got to the log.
  std::vector<std::string> seen = launches(4);
  // Children append to the log in whatever order they run, so sorting makes the comparison
  // independent of that order.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector{program, program, in_terminal, in_terminal}));
}

TEST_F(launch_button_test, wiki_starts_documentation_program) {
  fake("other/Wiki.exe", "wiki");
  click(wb->help_button);
  EXPECT_EQ(launches(1), std::vector<std::string>{"wiki|" + dir.path().string()});
}

// With no fake programs, both buttons must fail quietly: nothing is logged, the editor is
// unchanged and the window stays visible.
TEST_F(launch_button_test, start_and_wiki_without_programs_change_nothing) {
  set_editor("unchanged");
  click(wb->start_button);
  click(wb->help_button);
  EXPECT_TRUE(launches(0).empty());
  EXPECT_EQ(editor(), "unchanged");
  EXPECT_TRUE(wb->root->isVisible());
}

}  // namespace

int main(int argc, char* argv[]) {
  // Listing the tests at build time runs this too, without the environment ctest gives.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // QApplication takes argc by reference and removes the arguments it recognises before gtest
  // parses the rest.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
