// A process killed with SIGKILL in the middle of replacing a file the user keeps: the file
// is one whole version or the other, and the next save works and leaves nothing beside it.
#include <QString>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "compile.h"
#include "kill_probe.h"
#include "source_store.h"
#include "temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vesk::test::temp_workdir;

const std::string BOM = "\xEF\xBB\xBF";

// A running kill_probe whose stdout we read; killed and reaped by the test or the destructor.
class probe {
 public:
  explicit probe(const char* mode) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(VESK_KILL_PROBE), const_cast<char*>(mode), nullptr};
    const int failed = posix_spawn(&pid_, VESK_KILL_PROBE, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
    if (failed) {
      ::close(out_);
      throw std::runtime_error("cannot start " VESK_KILL_PROBE);
    }
  }
  ~probe() {
    if (pid_ > 0) kill_and_reap();
    ::close(out_);
  }
  probe(const probe&) = delete;
  probe& operator=(const probe&) = delete;

  bool wait_ready() {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return false;
    char text[8] = {};
    return ::read(out_, text, 6) == 6 && std::string(text) == "ready\n";
  }

  // Whether the probe holds a file in other/ open: it is writing a new version.
  bool writing() const {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
      if (fs::read_symlink(fd.path(), ec).string().find("/other/") != std::string::npos) return true;
    }
    return false;
  }

  // The wait status, which should say SIGKILL.
  int kill_and_reap() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

struct target {
  const char* name;
  const char* mode;            // the probe's argument
  const char* file;            // under other/
  std::string prefix;          // bytes before the text in the file
  std::function<void(const std::string&)> save;  // one save in this process; throws when it fails
};

void PrintTo(const target& t, std::ostream* os) { *os << t.name; }

const target targets[] = {
    {"saved_source", "save", "saved.vk", BOM,
     [](const std::string& text) {
       if (!vesk::workspace::save(QString::fromStdString(text))) throw std::runtime_error("save failed");
     }},
    {"output_program", "output", "output.py", "", [](const std::string& text) { vesk::compiler::save_output(text); }},
};

// NAME.XXXXXX, the name QSaveFile links a finished file in under before renaming it.
bool is_leftover_name(const std::string& name, const std::string& file) {
  if (name.size() != file.size() + 7 || name.compare(0, file.size() + 1, file + ".") != 0) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(file.size()) + 1, name.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; });
}

unsigned seed() {
  if (const char* given = std::getenv("VESK_KILL_SEED")) return static_cast<unsigned>(std::strtoul(given, nullptr, 10));
  return std::random_device{}();
}

int rounds() {
  const char* given = std::getenv("VESK_KILL_ROUNDS");
  return given ? std::atoi(given) : 8;
}

class kill_test : public ::testing::TestWithParam<target> {};

TEST_P(kill_test, sigkill_mid_write_leaves_one_whole_version_and_the_next_save_works) {
  const target& t = GetParam();
  const temp_workdir dir;
  const std::string versions[] = {t.prefix + vesk::test::kill_version(0), t.prefix + vesk::test::kill_version(1)};
  const std::string path = std::string("other/") + t.file;
  const unsigned s = seed();
  std::cout << "    [kill] seed " << s << " (VESK_KILL_SEED repeats it)\n";
  std::mt19937 random(s);
  std::uniform_int_distribution<int> delay_us(0, 40000);

  int mid_write = 0;
  int leftovers = 0;
  const int total = rounds();
  for (int round = 0; round < total; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    probe p(t.mode);
    ASSERT_TRUE(p.wait_ready()) << "the probe never finished its first version";
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    mid_write += p.writing() ? 1 : 0;
    const int status = p.kill_and_reap();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the probe ended by itself: " << status;

    const std::string seen = dir.read(path);
    EXPECT_TRUE(seen == versions[0] || seen == versions[1])
        << "the file holds " << seen.size() << " bytes, neither version whole";
    // The new file is written unnamed; only a kill in the microseconds between linking it in
    // under a temporary name and renaming it leaves a second name, and then for a whole file.
    for (const std::string& name : dir.list()) {
      if (name == t.file) continue;
      ++leftovers;
      EXPECT_TRUE(is_leftover_name(name, t.file)) << "something was left beside the file: " << name;
      const std::string left = dir.read(fs::path("other") / name);
      EXPECT_TRUE(left == versions[0] || left == versions[1]) << name << " holds part of a version";
    }

    // Such a rare leftover is left alone: a file named like it may be the user's own.
    const std::vector<std::string> before = dir.list();
    const std::string after = "after_kill = " + std::to_string(round) + "\n";
    EXPECT_NO_THROW(t.save(after));
    EXPECT_EQ(dir.read(path), t.prefix + after);
    EXPECT_EQ(dir.list(), before) << "the next save left something beside the file";
    for (const std::string& name : before)
      if (name != t.file) fs::remove(dir.path() / "other" / name);
  }
  std::cout << "    [kill] " << mid_write << " of " << total << " kills landed while a new version was being written; "
            << leftovers << " left a linked, whole file under a temporary name\n";
  EXPECT_GE(mid_write, 1) << "no kill interrupted a write, so nothing was shown";
}

INSTANTIATE_TEST_SUITE_P(files, kill_test, ::testing::ValuesIn(targets),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
