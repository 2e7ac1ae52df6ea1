/*
 * Tests the workspace functions directly, without a window, inside a temporary work directory per
 * test. Save is expected to write the byte-order mark and the exact UTF-8 text to other/saved.vk,
 * and open_file and decode_source must decode the same bytes identically, turning CR and CRLF into
 * LF and refusing any malformed UTF-8. Failed saves are forced by a directory, a file size limit,
 * a read-only folder and a killed child; in each case the old file must stay whole, with no other
 * file beside it. The launcher tests replace PATH with a folder of fake shell scripts that log
 * their name, working directory, an inherited environment marker and their arguments, which lets
 * start and open_wiki_file be checked without real programs.
 */
#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringDecoder>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "launchers.h"
#include "source_store.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace workspace = vesk::workspace;
using namespace std::string_literals;
using vesk::test::temp_workdir;

// The byte-order mark; the tests expect it at the start of every saved file.
const std::string BOM = "\xEF\xBB\xBF";

// QString::fromUtf8 would drop a mark at the start, which these texts may hold on purpose.
QString qt(std::string_view utf8) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
  return decoder(QByteArrayView(utf8.data(), qsizetype(utf8.size())));
}

std::string utf8(const QString& text) { return text.toStdString(); }

// Keeps a refused load (nullopt) distinct from an empty text, so the result can be compared
// directly against an optional expected text.
std::optional<std::string> utf8(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  return utf8(*text);
}

double ms_since(std::chrono::steady_clock::time_point start) {
  // Elapsed time as fractional milliseconds, for the printed figures only.
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

using log_lines = std::vector<std::vector<std::string>>;

template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// ---- Save and Load ----

struct text_case {
  std::string name;
  std::string text;  // UTF-8
};
void PrintTo(const text_case& c, std::ostream* out) { *out << c.name; }

class round_trip_test : public ::testing::TestWithParam<text_case> {
 protected:
  temp_workdir dir;
};

TEST_P(round_trip_test, save_writes_mark_and_exact_text_and_load_gives_it_back) {
  const std::string& text = GetParam().text;
  ASSERT_TRUE(workspace::save(qt(text)));
  EXPECT_EQ(dir.read("other/saved.vk"), BOM + text);
  EXPECT_EQ(utf8(workspace::open_file()), text);
  EXPECT_EQ(dir.list(), std::vector<std::string>{"saved.vk"});
}

INSTANTIATE_TEST_SUITE_P(
    texts, round_trip_test,
    ::testing::Values(text_case{"empty", ""}, text_case{"ascii", "print(1)\nx = 2\n"},
                      text_case{"cjk", "变量 = 1\n日本語のテキスト\n한국어"},
                      text_case{"surrogate_pairs", "x = '\xF0\x9F\x99\x82\xF0\x9F\x98\x80'\n\xF0\x9D\x84\x9E"},
                      text_case{"tabs", "\tif x:\n\t\treturn 1\t# tab"},
                      text_case{"trailing_blank_lines", "a\n\n\n"}, text_case{"only_line_ends", "\n\n"},
                      text_case{"nbsp", "a\xC2\xA0" "b"}, text_case{"line_separator", "a\xE2\x80\xA8" "b"},
                      text_case{"bom_mid_text", "a\xEF\xBB\xBF" "b"},
                      // The file then starts with two marks; only the first is ours to drop.
                      text_case{"bom_at_start", "\xEF\xBB\xBF" "a"}, text_case{"nul", "a\0b\0"s},
                      text_case{"noncharacter_and_highest", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"}),
    case_name<text_case>);

struct load_case {
  std::string name;
  std::string bytes;
  std::optional<std::string> text;  // nothing: the file must be refused
};
void PrintTo(const load_case& c, std::ostream* out) { *out << c.name; }

class load_test : public ::testing::TestWithParam<load_case> {
 protected:
  temp_workdir dir;
};

TEST_P(load_test, load_decodes_file_or_refuses_it) {
  dir.write("other/saved.vk", GetParam().bytes);
  EXPECT_EQ(utf8(workspace::open_file()), GetParam().text);
  // decode_source gets exactly the bytes that open_file read, with an explicit length so NULs
  // stay, and both must give the same answer.
  EXPECT_EQ(utf8(workspace::decode_source(QByteArrayView(GetParam().bytes.data(), qsizetype(GetParam().bytes.size())))),
            GetParam().text);
}

// A lone CR becomes LF just as CRLF does: "a\r\r\nb\n\rc\n\n" reads as a, CR, CRLF, b, LF, CR, c,
// LF, LF and gives "a\n\nb\n\nc\n\n". Only one leading mark is dropped.
INSTANTIATE_TEST_SUITE_P(
    valid, load_test,
    ::testing::Values(load_case{"with_mark", BOM + "a\nb", "a\nb"}, load_case{"without_mark", "a\nb", "a\nb"},
                      load_case{"mark_only", BOM, ""}, load_case{"empty_file", "", ""},
                      load_case{"crlf", "a\r\nb\r\n", "a\nb\n"}, load_case{"lone_cr", "a\rb\r", "a\nb\n"},
                      load_case{"mixed_line_ends", "a\r\r\nb\n\rc\n\n", "a\n\nb\n\nc\n\n"},
                      load_case{"crlf_after_mark", BOM + "\r\n", "\n"},
                      load_case{"cr_before_multibyte", "\r\xE4\xB8\xAD\r", "\n\xE4\xB8\xAD\n"},
                      load_case{"second_mark_kept", BOM + BOM + "a", BOM + "a"},
                      load_case{"mark_later_kept", "a" + BOM, "a" + BOM},
                      load_case{"nul_kept", "a\0\r\nb\0"s, "a\0\nb\0"s}),
    case_name<load_case>);

// One bad sequence anywhere refuses the whole file, including one placed 100000 bytes in or one
// cut by a line end.
INSTANTIATE_TEST_SUITE_P(
    not_utf8, load_test,
    ::testing::Values(
        load_case{"latin1", "caf\xE9", std::nullopt}, load_case{"stray_continuation", "a\x80", std::nullopt},
        load_case{"overlong_two_bytes", "\xC0\x80", std::nullopt},
        load_case{"overlong_two_bytes_high", "\xC1\xBF", std::nullopt},
        load_case{"overlong_three_bytes", "\xE0\x9F\xBF", std::nullopt},
        load_case{"overlong_four_bytes", "\xF0\x8F\xBF\xBF", std::nullopt},
        load_case{"high_surrogate", "\xED\xA0\x80", std::nullopt},
        load_case{"low_surrogate", "\xED\xBF\xBF", std::nullopt},
        load_case{"surrogate_pair_encoded", "\xED\xA0\xBD\xED\xB8\x80", std::nullopt},
        load_case{"above_highest", "\xF4\x90\x80\x80", std::nullopt},
        load_case{"five_byte_lead", "\xF8\x88\x80\x80\x80", std::nullopt},
        load_case{"byte_ff", "\xFF", std::nullopt}, load_case{"utf16_with_mark", "\xFF\xFE" "a\0"s, std::nullopt},
        load_case{"truncated_at_end", "a\xE4\xB8", std::nullopt},
        load_case{"truncated_four_bytes", "\xF0\x9F\x98", std::nullopt},
        load_case{"truncated_mid_text", "\xE4\xB8" "a", std::nullopt},
        load_case{"cut_by_line_end", "\xE4\r\n", std::nullopt},
        load_case{"partial_mark", "\xEF\xBB", std::nullopt},
        load_case{"bad_after_mark", BOM + "\x80", std::nullopt},
        load_case{"bad_far_into_file", std::string(100000, 'a') + "\xC0\xAF", std::nullopt}),
    case_name<load_case>);

TEST(load, missing_file_gives_nothing) {
  temp_workdir dir;
  EXPECT_FALSE(workspace::open_file());
}

TEST(load, missing_folder_gives_nothing_and_creates_nothing) {
  // The test name states that this directory lacks the folder; open_file must not create it or
  // anything else.
  temp_workdir dir(false);
  EXPECT_FALSE(workspace::open_file());
  EXPECT_TRUE(dir.list(".").empty());
}

TEST(load, directory_in_place_of_file_gives_nothing) {
  temp_workdir dir;
  fs::create_directory(dir.path() / "other/saved.vk");
  EXPECT_FALSE(workspace::open_file());
}

// A 5000-byte old file must give way to exactly 8 bytes, the 3-byte mark plus "short", with no
// leftover tail from the old content.
TEST(save, replaces_longer_file_whole) {
  temp_workdir dir;
  dir.write("other/saved.vk", std::string(5000, 'x'));
  ASSERT_TRUE(workspace::save(QStringLiteral("short")));
  EXPECT_EQ(dir.read("other/saved.vk"), BOM + "short");
}

TEST(save, missing_folder_fails_and_creates_nothing) {
  temp_workdir dir(false);
  EXPECT_FALSE(workspace::save(QStringLiteral("text")));
  EXPECT_TRUE(dir.list(".").empty());
}

// Each failing save must leave the old file as it was and no temporary file beside it.
class failed_save_test : public ::testing::Test {
 protected:
  // Written in SetUp; expect_old_file_whole checks its bytes and that the folder holds only
  // saved.vk.
  const std::string OLD = BOM + "old text\n";

  void SetUp() override { dir.write("other/saved.vk", OLD); }

  void expect_old_file_whole() {
    EXPECT_EQ(dir.read("other/saved.vk"), OLD);
    EXPECT_EQ(dir.list(), std::vector<std::string>{"saved.vk"});
  }

  temp_workdir dir;
};

TEST_F(failed_save_test, directory_in_place_of_file_fails_and_stays) {
  fs::remove(dir.path() / "other/saved.vk");
  fs::create_directory(dir.path() / "other/saved.vk");
  EXPECT_FALSE(workspace::save(QStringLiteral("text")));
  EXPECT_TRUE(fs::is_directory(dir.path() / "other/saved.vk"));
  // Save must neither replace the directory nor leave a file inside it.
  EXPECT_TRUE(dir.list("other/saved.vk").empty());
  EXPECT_EQ(dir.list(), std::vector<std::string>{"saved.vk"});
}

TEST_F(failed_save_test, full_disk_fails_and_keeps_old_file) {
  // A file size limit fails the write with EFBIG the way a full disk fails it with ENOSPC,
  // and it binds root too.
  rlimit previous{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
  // With SIGXFSZ ignored, exceeding the limit makes the write fail with EFBIG instead of killing
  // the test process.
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = previous;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

  // 200K ASCII characters encode to about 200 KiB, well above the 64 KiB limit.
  const bool saved = workspace::save(QString(200 * 1024, QLatin1Char('y')));

  // The limit and the handler are restored right after the save, so the checks and later tests run
  // under normal limits.
  setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, previous_handler);
  EXPECT_FALSE(saved);
  expect_old_file_whole();
}

TEST_F(failed_save_test, read_only_folder_fails_and_keeps_old_file) {
  fs::permissions(dir.path() / "other", fs::perms::owner_read | fs::perms::owner_exec);
  // The relative path works because the work directory is the current directory; a user who
  // bypasses permissions, such as root, would make this test meaningless.
  if (access("other", W_OK) == 0) GTEST_SKIP() << "this user may write into a read-only folder";
  EXPECT_FALSE(workspace::save(QStringLiteral("text")));
  // Write access is restored before checking, so the listing works and the directory can be
  // removed afterwards.
  fs::permissions(dir.path() / "other", fs::perms::owner_all);
  expect_old_file_whole();
}

TEST_F(failed_save_test, kill_mid_write_leaves_old_file_and_nothing_else) {
  // At 64 MiB the write takes long enough to be caught while in progress; the string is built
  // before fork so the child has it too.
  const QString big(64 << 20, QLatin1Char('z'));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    close(ready[0]);
    (void)!write(ready[1], "r", 1);
    workspace::save(big);
    // _exit skips exit handlers and static destructors that the forked child shares with the test
    // process.
    _exit(0);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);

  // Kill it once it holds a file open in other/, that is, while the new file is being written.
  bool writing = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!writing && std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    // A descriptor linking into /other/ means the child has a file open there; the error_code
    // overloads keep descriptors that vanish mid-scan from throwing.
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(child) + "/fd", ec))
      writing = writing || fs::read_symlink(fd.path(), ec).string().find("/other/") != std::string::npos;
  }
  kill(child, SIGKILL);
  int status = 0;
  // Reaping the killed child here leaves no child behind for later tests.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(writing) << "the save ended before it could be interrupted";
  // WIFSIGNALED confirms that the kill ended the child rather than a normal exit.
  ASSERT_TRUE(WIFSIGNALED(status));
  expect_old_file_whole();
}

TEST(save, reader_racing_saves_sees_one_whole_file_or_the_other) {
  temp_workdir dir;
  const std::string first(1 << 20, 'a');
  const std::string second(1 << 19, 'b');
  ASSERT_TRUE(workspace::save(qt(first)));

  std::atomic<bool> done{false};
  int torn = 0;
  int reads = 0;
  // The file already exists from the first save; any read equal to neither whole file, with its
  // mark, counts as torn.
  std::thread reader([&] {
    while (!done) {
      const std::string seen = vesk::test::read_file(dir.path() / "other/saved.vk");
      if (seen != BOM + first && seen != BOM + second) ++torn;
      ++reads;
    }
  });
  // The saves alternate, starting with second at i = 0, between 512 KiB and 1 MiB, so a partly
  // replaced file would show up as a mismatch.
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(workspace::save(qt(i % 2 ? first : second)));
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

TEST(save, large_file_round_trips) {
  temp_workdir dir;
  std::string text;
  const std::string line = "print('h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x99\x82')\t# line\n";
  text.reserve(31u << 20);
  while (text.size() < (30u << 20)) text += line;
  const QString editor_text = qt(text);

  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(workspace::save(editor_text));
  const double save_ms = ms_since(start);
  start = std::chrono::steady_clock::now();
  const std::optional<QString> loaded = workspace::open_file();
  const double load_ms = ms_since(start);

  ASSERT_TRUE(loaded);
  // Comparing with == under EXPECT_TRUE means a mismatch does not print both 30 MiB strings.
  EXPECT_TRUE(*loaded == editor_text);
  // The file size must be the text's bytes plus the 3 bytes of the mark.
  EXPECT_EQ(fs::file_size(dir.path() / "other/saved.vk"), text.size() + BOM.size());
  std::printf("[ figures  ] %.1f MB: save %.0f ms, load %.0f ms\n", double(text.size()) / (1 << 20), save_ms,
              load_ms);
}

// ---- Start and Wiki ----

// Fake programs in a folder that is the whole search path, so no real terminal or
// interpreter is ever found. Each appends "name|working directory|marker|arg|..." to a log.
class launcher_test : public ::testing::Test {
 protected:
  // dir is declared before bin and log, so it is constructed first and these initialisers can use
  // its path.
  launcher_test() : bin(dir.path() / "bin"), log(dir.path() / "launches.log") {
    fs::create_directory(bin);
    // Remembers whether PATH was set at all, so the destructor unsets it instead of leaving it
    // empty.
    had_path_ = qEnvironmentVariableIsSet("PATH");
    path_ = qgetenv("PATH");
    qputenv("PATH", QByteArray::fromStdString(bin.string()));
    // Fakes log this variable, which shows that launched programs inherit this process's
    // environment.
    qputenv("VESK_LAUNCH_MARKER", "inherited");
  }

  ~launcher_test() override {
    if (had_path_)
      qputenv("PATH", path_);
    else
      qunsetenv("PATH");
    qunsetenv("VESK_LAUNCH_MARKER");
  }

  // Every launch is detached: nothing may remain a child of this process, running or not.
  void TearDown() override {
    // Clears errno so a value left over from earlier code cannot make the ECHILD check pass.
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }

  // A terminal records itself, then runs the command it was given, as a real one would.
  void fake(const fs::path& path, const std::string& name, bool terminal = false, fs::perms mode = fs::perms(0755)) {
    std::string script = "#!/bin/sh\n"
                         "line=\"" + name + "|$(pwd -P)|$VESK_LAUNCH_MARKER\"\n"
                         "for a in \"$@\"; do line=\"$line|$a\"; done\n"
                         "printf '%s\\n' \"$line\" >> '" + log.string() + "'\n";
    if (terminal)
      script += "while [ $# -gt 0 ]; do case \"$1\" in */python|*/python3) break ;; esac; shift; done\n"
                "[ $# -gt 0 ] && exec \"$@\"\n";
    dir.write(path, script);
    fs::permissions(dir.path() / path, mode);
  }

  // The log once it holds at least count lines and nothing more arrives for a moment.
  log_lines launches(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (read_log().size() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return read_log();
  }

  log_lines read_log() const {
    log_lines lines;
    if (!fs::exists(log)) return lines;
    const std::string text = vesk::test::read_file(log);
    std::size_t begin = 0;
    for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
      std::vector<std::string> fields;
      std::size_t field = begin;
      // npos is greater than end, so the search stops at the last '|' of the current line;
      // "wiki|/w|inherited" gives {"wiki", "/w", "inherited"}.
      for (std::size_t bar; (bar = text.find('|', field)) < end; field = bar + 1)
        fields.push_back(text.substr(field, bar - field));
      fields.push_back(text.substr(field, end - field));
      lines.push_back(std::move(fields));
    }
    return lines;
  }

  // What a program started in the working directory with the workbench's environment logs.
  std::vector<std::string> launch(const std::string& name, std::vector<std::string> args) const {
    // The expected fields are the name, the work directory as the working directory, and the
    // marker, followed by the arguments.
    std::vector<std::string> line{name, dir.path().string(), "inherited"};
    line.insert(line.end(), args.begin(), args.end());
    return line;
  }

  temp_workdir dir;
  const fs::path bin;
  const fs::path log;

 private:
  bool had_path_ = false;
  QByteArray path_;
};

// on_path lists the terminal fakes to create, chosen names the one expected to be used, and
// run_flags are the arguments expected before the interpreter path.
struct terminal_case {
  std::string name;
  std::vector<std::string> on_path;
  std::string chosen;
  std::vector<std::string> run_flags;
};
void PrintTo(const terminal_case& c, std::ostream* out) { *out << c.name; }

class terminal_test : public launcher_test, public ::testing::WithParamInterface<terminal_case> {};

TEST_P(terminal_test, start_runs_interpreter_on_program_inside_terminal) {
  for (const std::string& name : GetParam().on_path) fake("bin/" + name, name, true);
  fake("bin/python3", "python3");

  ASSERT_TRUE(workspace::start());

  std::vector<std::string> terminal_args = GetParam().run_flags;
  terminal_args.push_back((bin / "python3").string());
  terminal_args.push_back("other/output.py");
  // The order is fixed because the terminal logs its line before it runs the interpreter.
  EXPECT_EQ(launches(2), (log_lines{launch(GetParam().chosen, terminal_args), launch("python3", {"other/output.py"})}));
}

// The cases check the order of preference, x-terminal-emulator before gnome-terminal before xterm,
// and each terminal's own flag: -e, --, -x, or none for kitty.
INSTANTIATE_TEST_SUITE_P(
    terminals, terminal_test,
    ::testing::Values(terminal_case{"system_choice_first", {"xterm", "gnome-terminal", "x-terminal-emulator"},
                                    "x-terminal-emulator", {"-e"}},
                      terminal_case{"desktop_terminal_before_xterm", {"xterm", "gnome-terminal"}, "gnome-terminal",
                                    {"--"}},
                      terminal_case{"execute_flag", {"xfce4-terminal"}, "xfce4-terminal", {"-x"}},
                      terminal_case{"command_without_flag", {"kitty"}, "kitty", {}},
                      terminal_case{"xterm_as_last_resort", {"xterm"}, "xterm", {"-e"}}),
    case_name<terminal_case>);

struct interpreter_case {
  std::string name;
  std::vector<std::string> on_path;
  std::string chosen;
};
void PrintTo(const interpreter_case& c, std::ostream* out) { *out << c.name; }

class interpreter_test : public launcher_test, public ::testing::WithParamInterface<interpreter_case> {};

TEST_P(interpreter_test, start_without_terminal_runs_interpreter_directly) {
  // Plain fakes only, so no terminal is found and the interpreter must be started directly;
  // python3 is preferred over python.
  for (const std::string& name : GetParam().on_path) fake("bin/" + name, name);
  ASSERT_TRUE(workspace::start());
  EXPECT_EQ(launches(1), log_lines{launch(GetParam().chosen, {"other/output.py"})});
}

INSTANTIATE_TEST_SUITE_P(interpreters, interpreter_test,
                         ::testing::Values(interpreter_case{"python3", {"python3"}, "python3"},
                                           interpreter_case{"only_python", {"python"}, "python"},
                                           interpreter_case{"python3_preferred", {"python", "python3"}, "python3"}),
                         case_name<interpreter_case>);

TEST_F(launcher_test, every_start_click_starts_one_more_child) {
  fake("bin/x-terminal-emulator", "x-terminal-emulator", true);
  fake("bin/python3", "python3");
  ASSERT_TRUE(workspace::start());
  ASSERT_TRUE(workspace::start());
  std::size_t interpreters = 0;
  // Four lines are two terminals and two interpreters; only the interpreter lines are counted.
  for (const auto& line : launches(4)) interpreters += line.front() == "python3";
  EXPECT_EQ(interpreters, 2u);
}

TEST_F(launcher_test, start_without_interpreter_starts_nothing) {
  fake("bin/x-terminal-emulator", "x-terminal-emulator", true);
  // Without an interpreter the terminal must not be started either; the 200 ms wait in launches(0)
  // catches a late launch.
  EXPECT_FALSE(workspace::start());
  EXPECT_TRUE(launches(0).empty());
}

TEST_F(launcher_test, wiki_starts_without_arguments_in_working_directory) {
  fake("other/Wiki.exe", "wiki");
  ASSERT_TRUE(workspace::open_wiki_file());
  // The wiki program gets no arguments and runs in the work directory.
  EXPECT_EQ(launches(1), log_lines{launch("wiki", {})});
}

TEST_F(launcher_test, wiki_that_cannot_run_is_harmless) {
  // Missing, not executable, and a directory in its place must each return false and start
  // nothing.
  EXPECT_FALSE(workspace::open_wiki_file()) << "missing";
  fake("other/Wiki.exe", "wiki", false, fs::perms(0644));
  EXPECT_FALSE(workspace::open_wiki_file()) << "not executable";
  fs::remove(dir.path() / "other/Wiki.exe");
  fs::create_directory(dir.path() / "other/Wiki.exe");
  EXPECT_FALSE(workspace::open_wiki_file()) << "a directory";
  EXPECT_TRUE(launches(0).empty());
}

}  // namespace
