// The compile path: the pure parts on their own, send with a long conversation,
// and a whole round trip against the stand-in beside the curl tool posting the same body.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "compile.h"
#include "refusing_port.h"
#include "stand_in.h"
#include "temp_dir.h"

extern char** environ;

namespace vesk::compiler {
namespace {

using test::refusing_port;
using test::stand_in;
using test::temp_workdir;
using clock_type = std::chrono::steady_clock;

constexpr const char* KEY = "gsk_bench_key_0123456789";
constexpr const char* MODEL = "vesk-bench-model";

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Program-like text of exactly `size` bytes, with the quotes and line ends a body must escape.
std::string program_text(std::size_t size) {
  static const std::string lines =
      "count = 0\n"
      "repeat 10 times:\n"
      "    count = count + 1\n"
      "    show(\"count is \" + count)\n"
      "if count > 5:\n"
      "\tshow(\"big\")\n";
  std::string text;
  text.reserve(size + lines.size());
  while (text.size() < size) text += lines;
  text.resize(size);
  return text;
}

std::vector<message> conversation_of(std::size_t entries, std::size_t entry_size) {
  std::vector<message> chat;
  chat.reserve(entries);
  for (std::size_t i = 0; i < entries; ++i)
    chat.push_back(make_message(i % 2 == 0 ? role::user : role::assistant, program_text(entry_size)));
  return chat;
}

service service_at(std::string url, std::string ca_file) {
  service svc;
  svc.url = std::move(url);
  svc.model = MODEL;
  svc.ca_file = std::move(ca_file);
  return svc;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

void request_body_bench(benchmark::State& state) {
  const auto chat = conversation_of(static_cast<std::size_t>(state.range(0)), 4096);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body = request_body(MODEL, chat);
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(request_body_bench)->Name("request_body")->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void read_reply_bench(benchmark::State& state) {
  const std::string body = stand_in::answer(program_text(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    std::string content = read_reply(200, body);
    benchmark::DoNotOptimize(content.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(body.size()) * state.iterations());
}
BENCHMARK(read_reply_bench)
    ->Name("read_reply")
    ->Arg(1 << 10)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Arg(20 << 20)
    ->Unit(benchmark::kMicrosecond);

void snapshot_bench(benchmark::State& state) {
  conversation chat(make_message(role::system, program_text(4096)));
  for (auto& m : conversation_of(static_cast<std::size_t>(state.range(0)) - 1, 4096)) chat.append(std::move(m));
  for (auto _ : state) {
    auto entries = chat.snapshot();
    benchmark::DoNotOptimize(entries.data());
  }
}
BENCHMARK(snapshot_bench)->Name("snapshot")->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Threads of this process; a finished worker is gone only once it leaves this list.
std::size_t thread_count() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.is_directory() ? 1 : 0;
  return n;
}

// Bounded, in case a library keeps a thread of its own that was not there before.
void wait_for_threads(std::size_t count) {
  const auto deadline = clock_type::now() + std::chrono::milliseconds(100);
  while (thread_count() > count && clock_type::now() < deadline) std::this_thread::yield();
}

void save_output_bench(benchmark::State& state) {
  temp_workdir dir;
  const std::string text = program_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) save_output(text);
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(save_output_bench)->Name("save_output")->Arg(1 << 10)->Unit(benchmark::kMicrosecond);

// Only the call the interface thread makes is timed. Each worker it starts is refused
// at connect, and waited for until its thread has gone, outside the timed region:
// clicks come seconds apart, so a real send never overlaps the last worker's exit.
void send_bench(benchmark::State& state) {
  temp_workdir dir;
  dir.write(KEY_FILE, KEY);
  const refusing_port nobody;
  const auto cs = compiler_state::start_up(service_at(nobody.url(), ""));
  for (auto& m : conversation_of(static_cast<std::size_t>(state.range(0)) - 1, 4096)) cs->chat.append(std::move(m));
  const std::string program = program_text(4096);
  const std::size_t idle_threads = thread_count();
  cs->send(program);  // loads libcurl, which only the first compile of a process pays for
  cs->wait_idle();

  std::vector<double> samples;
  for (auto _ : state) {
    std::string text = program;
    wait_for_threads(idle_threads);
    const auto start = clock_type::now();
    cs->send(std::move(text));
    const double elapsed = seconds_since(start);
    state.SetIterationTime(elapsed);
    samples.push_back(elapsed);
    cs->wait_idle();
  }
  if (dir.read(OUTPUT_FILE).rfind("Error: ", 0) != 0) state.SkipWithError("the workers did not fail as arranged");
  state.counters["median_us"] = median(samples) * 1e6;
  state.counters["entries_at_end"] = static_cast<double>(cs->chat.size());
}
BENCHMARK(send_bench)->Name("send")->Arg(1)->Arg(1000)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(send_bench)->Name("send")->Arg(10000)->Iterations(30)->UseManualTime()->Unit(benchmark::kMicrosecond);

// One POST by the curl tool with the headers the workbench sent; seconds from spawn to exit.
double curl_tool_post(const stand_in& server, const test::recorded_request& like, const std::string& body_file,
                      const std::string& reply_file) {
  const std::string ca = server.ca_file();
  const std::string url = server.url();
  const std::string authorization = "Authorization: " + like.header("authorization");
  const std::string content_type = "Content-Type: " + like.header("content-type");
  const std::string user_agent = like.header("user-agent");
  const std::string data = "@" + body_file;
  // -q first: no ~/.curlrc may change what is measured.
  const char* argv[] = {VESK_CURL_TOOL, "-q", "-sS", "-o", reply_file.c_str(), "--cacert", ca.c_str(), "-H",
                        authorization.c_str(), "-H", content_type.c_str(), "-H", "Expect:", "-A", user_agent.c_str(),
                        "--data-binary", data.c_str(), url.c_str(), nullptr};
  const auto start = clock_type::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, VESK_CURL_TOOL, nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    throw std::runtime_error(std::string("cannot start ") + VESK_CURL_TOOL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double elapsed = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the curl tool failed");
  return elapsed;
}

// A working folder with a key and other/, a stand-in, and each compile's time beside
// the curl tool's for the very body that compile sent.
class round_trip {
 public:
  round_trip() { dir_.write(KEY_FILE, KEY); }

  std::shared_ptr<compiler_state> start() {
    return compiler_state::start_up(service_at(server_.url(), server_.ca_file()));
  }

  // Returns false when the compile or the curl tool failed.
  bool measure(compiler_state& cs, benchmark::State& state) {
    server_.push({200, stand_in::answer(ANSWER)});
    const auto start = clock_type::now();
    cs.send(PROGRAM);
    cs.wait_idle();
    const double compile = seconds_since(start);
    if (dir_.read(OUTPUT_FILE) != ANSWER) return false;
    const auto requests = server_.requests();
    own_ports_.insert(requests.back().remote_port);

    dir_.write("body.json", requests.back().body);
    server_.push({200, stand_in::answer(ANSWER)});
    try {
      tool_.push_back(curl_tool_post(server_, requests.back(), (dir_.path() / "body.json").string(),
                                     (dir_.path() / "reply.json").string()));
    } catch (const std::exception&) {
      return false;
    }
    workbench_.push_back(compile);
    state.SetIterationTime(compile);
    return true;
  }

  void report(benchmark::State& state) const {
    const double wb = median(workbench_), tool = median(tool_);
    state.counters["median_ms"] = wb * 1e3;
    state.counters["curl_median_ms"] = tool * 1e3;
    state.counters["ratio"] = tool > 0 ? wb / tool : 0;
    state.counters["connections"] = static_cast<double>(own_ports_.size());
  }

  static constexpr const char* PROGRAM = "name = ask(\"Your name?\")\nshow(\"Hello, \" + name)\n";
  static constexpr const char* ANSWER = "name = input(\"Your name?\")\nprint(\"Hello, \" + name)\n";

 private:
  temp_workdir dir_;
  stand_in server_;
  std::vector<double> workbench_, tool_;
  std::set<int> own_ports_;  // the workbench's connections, not the curl tool's
};

// Each iteration is the first compile of a fresh start-up: a new TCP connection and a full TLS handshake.
void round_trip_first_bench(benchmark::State& state) {
  round_trip rt;
  for (auto _ : state) {
    const auto cs = rt.start();
    if (!rt.measure(*cs, state)) return state.SkipWithError("a compile or the curl tool failed");
  }
  rt.report(state);
}
BENCHMARK(round_trip_first_bench)->Name("round_trip/first")->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

// From the second compile on, over the kept connection, as the conversation grows by one exchange each time.
void round_trip_steady_bench(benchmark::State& state) {
  round_trip rt;
  const auto cs = rt.start();
  cs->send("show(1)");
  cs->wait_idle();
  for (auto _ : state)
    if (!rt.measure(*cs, state)) return state.SkipWithError("a compile or the curl tool failed");
  rt.report(state);
}
BENCHMARK(round_trip_steady_bench)
    ->Name("round_trip/steady")
    ->Iterations(50)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The process's first compile also loads libcurl; it happens once, so it is measured once.
std::string first_compile_in_process() {
  try {
    temp_workdir dir;
    dir.write(KEY_FILE, KEY);
    stand_in server;
    const auto cs = compiler_state::start_up(service_at(server.url(), server.ca_file()));
    const auto start = clock_type::now();
    cs->send(round_trip::PROGRAM);
    cs->wait_idle();
    const double elapsed = seconds_since(start);
    if (dir.read(OUTPUT_FILE).rfind("Error: ", 0) == 0) return "failed: " + dir.read(OUTPUT_FILE);
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", elapsed * 1e3);
    return text;
  } catch (const std::exception& e) {
    return std::string("failed: ") + e.what();
  }
}

}  // namespace
}  // namespace vesk::compiler

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("first_compile_in_process_ms", vesk::compiler::first_compile_in_process());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
