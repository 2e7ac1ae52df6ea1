// Faults between the service and other/output.py, through the real compile path: a stand-in
// over verified TLS that stalls, drops, lies about lengths or sends broken bodies, and the
// line a user then finds in the output file.
#include <QByteArrayView>
#include <QStringDecoder>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "compile.h"
#include "stand_in.h"
#include "temp_dir.h"

namespace vesk::compiler {
namespace {

using namespace std::chrono_literals;
using test::fault;
using test::scripted_reply;
using test::stand_in;
using test::temp_workdir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The key written to the key file for every test; each error line is checked not to contain it,
// and the 401 plain-text case echoes it back to show it comes out masked as ***.
constexpr const char* KEY = "gsk_fault_test_Z8kq1Wd3";
// 1 << 20 = 1048576 bytes; the fault cases set the reply cap to one of these, which is why their
// expected wording says "1 MB".
constexpr std::size_t MB = std::size_t{1} << 20;
// What output.py holds before each compile, so a test can tell whether the file was replaced or
// left alone.
const std::string PREVIOUS = "previous = 1\n";
// What a half-sent answer holds; none of it may reach the output file.
const std::string PARTIAL_LINE = "print('partial answer')\n";

// Points the service at the server's own URL and CA file, so every exchange runs over TLS verified
// against the test CA; the short timeouts keep each fault case under the 4 second bound checked
// below.
service service_for(const stand_in& server) {
  service svc;
  svc.url = server.url();
  svc.model = "vesk-test-model";
  svc.ca_file = server.ca_file();
  svc.connect_timeout = 2s;
  // The progress clock ticks about once a second, so a stall is given up after one to two.
  svc.stall_timeout = 1s;
  return svc;
}

// Checked with Qt's decoder rather than the code under test.
bool is_utf8(std::string_view text) {
  // Stateless means no partial sequence is held for a later call, so a multi-byte sequence cut off
  // at the end of the text counts as an error too.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  (void)decoder(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
  // hasError stays true once any invalid sequence has been met during the single call above.
  return !decoder.hasError();
}

// A successful reply whose content is spliced in as raw bytes, escapes and all.
std::string raw_answer(std::string_view raw_content) {
  return std::string(R"({"id":"chatcmpl-1","object":"chat.completion","choices":[{"index":0,"message":)"
                     R"({"role":"assistant","content":")") +
         std::string(raw_content) + R"("},"finish_reason":"stop"}]})";
}

// PARTIAL_LINE is 24 bytes, so the loop stops at 4267 lines, 102408 bytes, long enough for the
// mid-body faults to cut it partway through.
std::string partial_answer() {
  std::string content;
  while (content.size() < 100 * 1024) content += PARTIAL_LINE;
  return stand_in::answer(content);
}

// Each test gets a fresh work directory and server; server is declared after dir, so it is
// destroyed first.
class fault_fixture : public ::testing::Test {
 protected:
  // A known previous output makes any replacement, or its absence, visible to the assertions.
  void SetUp() override {
    dir.write(KEY_FILE, KEY);
    dir.write(OUTPUT_FILE, PREVIOUS);
  }

  std::string output() const { return dir.read(OUTPUT_FILE); }

  temp_workdir dir;
  stand_in server;
};

// One reply that goes wrong, with the text the single resulting error line must contain.
struct fault_case {
  std::string name;
  scripted_reply reply;
  std::vector<std::string> fragments;  // each must be in the error line
  bool stalls = false;                 // nothing arrives for a while, and output.py must wait for the end
};

// Lets gtest name a failing case by its name instead of dumping the reply bodies it holds.
void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }

std::vector<fault_case> fault_cases() {
  // A balanced array nested 100000 deep, 200000 bytes in all, well under the 1 MB cap, so the
  // replies built from it are read whole and reach the JSON handling rather than the size check.
  std::string deep_closed(100000, '[');
  deep_closed.append(100000, ']');
  return {
      // The way there and back.
      {.name = "stall_before_headers",
       .reply = {.delay = 30s},
       .fragments = {"the service 127.0.0.1:", "did not answer for 1 second", "compile again later"},
       .stalls = true},
      {.name = "stall_mid_body",
       .reply = {.body = partial_answer(), .fault = fault::stall_mid_body, .stall = 30s},
       .fragments = {"stopped in the middle of its answer", "nothing for 1 second"},
       .stalls = true},
      {.name = "drop_before_headers",
       .reply = {.drop = true},
       .fragments = {"closed the connection without an answer"}},
      {.name = "drop_mid_body",
       .reply = {.body = partial_answer(), .fault = fault::drop_mid_body},
       .fragments = {"the answer from 127.0.0.1:", "was cut off before its end"}},
      {.name = "length_longer_than_sent",
       .reply = {.body = partial_answer(), .fault = fault::long_length},
       .fragments = {"was cut off before its end"}},
      {.name = "length_shorter_than_sent",
       .reply = {.body = partial_answer(), .fault = fault::short_length},
       .fragments = {"HTTP 200: the reply stops in the middle of its JSON", "cut short"}},
      {.name = "endless_chunked_body",
       .reply = {.body = R"({"choices":[{"message":{"content":")", .fault = fault::endless},
       .fragments = {"is larger than 1 MB", "not read further"}},
      {.name = "gigantic_declared_length",
       .reply = {.body = R"({"choices":[{"message":{"content":")",
                 .fault = fault::gigantic,
                 .length = std::size_t{1} << 40},
       .fragments = {"is larger than 1 MB", "not read further"}},
      // Bodies that hold no answer.
      {.name = "not_json",
       .reply = {.status = 200, .body = "upstream request timeout", .content_type = "text/plain"},
       .fragments = {"HTTP 200: the reply is not JSON: upstream request timeout"}},
      {.name = "empty_body",
       .reply = {.status = 200},
       .fragments = {"HTTP 200: the reply is not JSON: the body is empty"}},
      {.name = "trailing_bytes_after_json",
       .reply = {.body = stand_in::answer("x = 1") + "}"},
       .fragments = {"HTTP 200: the reply is not valid JSON: ", "expected end of input"}},
      {.name = "nested_100000_deep_unclosed",
       .reply = {.body = std::string(100000, '[')},
       .fragments = {"HTTP 200: the reply stops in the middle of its JSON after 100000 bytes"}},
      {.name = "nested_100000_deep_closed",
       .reply = {.body = deep_closed},
       .fragments = {"HTTP 200: the reply holds no answer text"}},
      {.name = "nested_100000_deep_error",
       .reply = {.status = 500, .body = R"({"error":)" + deep_closed + "}"},
       .fragments = {"HTTP 500: the service failed"}},
      {.name = "nested_100000_deep_content",
       .reply = {.body = R"({"choices":[{"message":{"content":)" + deep_closed + "}}]}"},
       .fragments = {"HTTP 200: the answer text (choices[0].message.content) is array, not text"}},
      {.name = "key_echoed_in_plain_text",
       .reply = {.status = 401,
                 .body = std::string("Unauthorized: the key ") + KEY + " is not valid\n",
                 .content_type = "text/plain"},
       .fragments = {"HTTP 401: the reply is not JSON: Unauthorized: the key *** is not valid"}},
      {.name = "html_page_with_broken_bytes",
       .reply = {.status = 503,
                 .body = "<html><head><title>503 Service Temporarily Unavailable \xFF\xFE</title></head></html>",
                 .content_type = "text/html"},
       .fragments = {"HTTP 503: the reply is not JSON: 503 Service Temporarily Unavailable \xEF\xBF\xBD\xEF\xBF\xBD"}},
      // Error objects in the shapes the OpenAI-compatible services use.
      {.name = "401_invalid_key",
       .reply = {.status = 401,
                 .body = R"({"error":{"message":"Invalid API Key","type":"invalid_request_error",)"
                         R"("code":"invalid_api_key"}})"},
       .fragments = {"HTTP 401: Invalid API Key"}},
      {.name = "404_model_not_found",
       .reply = {.status = 404,
                 .body = R"({"error":{"message":"The model `vesk-test-model` does not exist or you do not have access )"
                         R"(to it.","type":"invalid_request_error","param":null,"code":"model_not_found"}})"},
       .fragments = {"HTTP 404: The model `vesk-test-model` does not exist"}},
      {.name = "429_rate_limited",
       .reply = {.status = 429,
                 .body = R"({"error":{"message":"Rate limit reached for model `vesk-test-model`: Limit 30, Used 30, )"
                         R"(Requested 1. Please try again in 2s.","type":"requests","code":"rate_limit_exceeded"}})"},
       .fragments = {"HTTP 429: Rate limit reached", "try again in 2s"}},
      {.name = "500_code_null",
       .reply = {.status = 500,
                 .body = R"({"error":{"message":"The server had an error while processing your request. Sorry about )"
                         R"(that!","type":"server_error","param":null,"code":null}})"},
       .fragments = {"HTTP 500: The server had an error while processing your request"}},
      {.name = "503_unavailable",
       .reply = {.status = 503,
                 .body = R"({"error":{"message":"Service Unavailable","type":"internal_server_error",)"
                         R"("code":"service_unavailable"}})"},
       .fragments = {"HTTP 503: Service Unavailable"}},
      {.name = "error_without_code",
       .reply = {.status = 400, .body = R"({"error":{"message":"messages: too long","type":"invalid_request_error"}})"},
       .fragments = {"HTTP 400: messages: too long"}},
      {.name = "error_with_only_a_type",
       .reply = {.status = 500, .body = R"({"error":{"message":null,"type":"server_error","code":null}})"},
       .fragments = {"HTTP 500: the service failed (server_error)"}},
      {.name = "error_empty",
       .reply = {.status = 503, .body = R"({"error":{}})"},
       .fragments = {"HTTP 503: the service is unavailable; try again later"}},
      {.name = "error_at_top_level",
       .reply = {.status = 404,
                 .body = R"({"object":"error","message":"The model `vesk-test-model` does not exist.",)"
                         R"("type":"NotFoundError","param":null,"code":404})"},
       .fragments = {"HTTP 404: The model `vesk-test-model` does not exist."}},
      {.name = "error_as_detail",
       .reply = {.status = 404, .body = R"({"detail":"Not Found"})"},
       .fragments = {"HTTP 404: Not Found"}},
      {.name = "status_with_empty_object",
       .reply = {.status = 429, .body = "{}"},
       .fragments = {"HTTP 429: too many requests for now"}},
  };
}

// Runs each fault_case with the fixture's fresh directory and server.
class fault_test : public fault_fixture, public ::testing::WithParamInterface<fault_case> {};

TEST_P(fault_test, writes_one_error_line_that_says_why_and_the_next_compile_works) {
  const fault_case& c = GetParam();
  // The faulty reply is queued first and a good one after it, which the second compile below must
  // receive.
  server.push(c.reply);
  server.push({.body = stand_in::answer("second = 2\n")});
  service svc = service_for(server);
  // Lowering the cap from the default to 1 MB makes the endless and gigantic cases end quickly and
  // fixes the "1 MB" in their messages.
  svc.max_reply_bytes = MB;
  const auto state = compiler_state::start_up(svc);

  // Timing starts before the first send, so a stall case's wait is counted in the 4 second limit.
  const auto started = std::chrono::steady_clock::now();
  state->send("print 1");
  // Once the request has arrived, the first 500 ms of the 1 second stall timeout pass; output.py
  // must still hold PREVIOUS, since the error line may only be written after the stall is given
  // up.
  if (c.stalls) {
    ASSERT_TRUE(server.wait_for_requests(1));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(output(), PREVIOUS) << "output.py changed while nothing had come";
  }
  // Returns once the compile has finished, whether it wrote an answer or an error line.
  state->wait_idle();
  const auto took = std::chrono::steady_clock::now() - started;

  const std::string line = output();
  std::cout << "    [error line] " << c.name << ": " << line << '\n';
  // Puts the line in gtest's XML report, so each case's wording can be read without rerunning the
  // tests.
  RecordProperty("error_line", line);
  EXPECT_THAT(line, StartsWith("Error: "));
  EXPECT_THAT(line, Not(HasSubstr("\n")));
  // Must hold even when the reply carried broken bytes, as in the HTML case, where they turn into
  // U+FFFD.
  EXPECT_TRUE(is_utf8(line));
  for (const auto& fragment : c.fragments) EXPECT_THAT(line, HasSubstr(fragment));
  EXPECT_THAT(line, Not(HasSubstr(KEY)));
  EXPECT_THAT(line, Not(HasSubstr("partial answer")));
  // The listing must hold output.py alone: no temporary file from the replacement may remain.
  EXPECT_THAT(dir.list(), ElementsAre("output.py")) << "a temporary file was left beside the output";
  // Two entries after the failed compile and four after the good one below: a failure adds nothing
  // to the conversation.
  EXPECT_EQ(state->chat.size(), 2u) << "a failed exchange appended an answer";
  // The stall cases hold their reply for 30 seconds; finishing under 4 seconds shows the client
  // gave up instead of waiting.
  EXPECT_LT(took, 4s);

  // A fault spoils neither the kept connections nor the conversation for the next compile.
  state->send("print 2");
  state->wait_idle();
  // The whole file is the second answer, so the earlier error line was replaced, not appended to.
  EXPECT_EQ(output(), "second = 2\n");
  EXPECT_EQ(state->chat.size(), 4u);
}

// Each test is named after its case, so case names must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(faults, fault_test, ::testing::ValuesIn(fault_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// Content the service escaped or encoded badly, and what the output file then holds.
struct decode_case {
  // Names the test instance and is what PrintTo shows.
  std::string name;
  // Spliced into the reply unescaped by raw_answer, so JSON escapes and raw bytes alike reach the
  // parser as written here.
  std::string raw;      // as it stands between the quotes of "content"
  // Expected file content; each invalid unit becomes one U+FFFD, e.g. "\xF0\x9F\x98!" is one
  // cut-short sequence, giving FFFD then "!".
  std::string written;  // the bytes of output.py
};

void PrintTo(const decode_case& c, std::ostream* os) { *os << c.name; }

// U+FFFD, the replacement character, in its three-byte UTF-8 form.
const std::string FFFD = "\xEF\xBF\xBD";

const decode_case decode_cases[] = {
    {"escaped_surrogate_pair", R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
    {"escaped_pair_upper_case", R"(x\uD83D\uDE00y)", "x\xF0\x9F\x98\x80y"},
    {"escaped_bmp_character", R"(\u00fc\u65e5)", "\xC3\xBC\xE6\x97\xA5"},
    {"valid_utf8_untouched", "\xC3\xBC \xE6\x97\xA5 \xF0\x9F\x99\x82", "\xC3\xBC \xE6\x97\xA5 \xF0\x9F\x99\x82"},
    {"lone_high_surrogate", R"(a\ud800b)", "a" + FFFD + "b"},
    {"lone_low_surrogate", R"(a\udc00b)", "a" + FFFD + "b"},
    {"high_surrogate_at_end", R"(x\ud83d)", "x" + FFFD},
    {"high_surrogate_then_pair", R"(\ud83d\ud83d\ude00)", FFFD + "\xF0\x9F\x98\x80"},
    {"reversed_pair", R"(\ude00\ud83d)", FFFD + FFFD},
    {"escaped_backslash_before_u", R"(\\ud800)", R"(\ud800)"},
    {"raw_byte_ff", "a\xFF" "b", "a" + FFFD + "b"},
    {"raw_lead_without_continuation", "a\xC3 b", "a" + FFFD + " b"},
    {"raw_overlong_slash", "\xC0\xAF", FFFD + FFFD},
    {"raw_encoded_surrogate", "\xED\xA0\x80", FFFD + FFFD + FFFD},
    {"raw_four_bytes_cut_short", "\xF0\x9F\x98!", FFFD + "!"},
    {"raw_past_highest_code_point", "\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},
    {"raw_latin1_program", "print('caf\xE9')\\n", "print('caf" + FFFD + "')\n"},
};

// Runs each decode_case with the fixture's fresh directory and server.
class decode_test : public fault_fixture, public ::testing::WithParamInterface<decode_case> {};

TEST_P(decode_test, content_is_written_as_utf8_and_sent_back_as_valid_json) {
  const decode_case& c = GetParam();
  // Only one reply is queued; the second compile below is checked solely by the request it sends.
  server.push({.body = raw_answer(c.raw)});
  // No cap is set, so the default one applies here.
  const auto state = compiler_state::start_up(service_for(server));
  state->send("print 1");
  state->wait_idle();
  EXPECT_EQ(output(), c.written);

  // The answer joins the conversation, so it must travel back as JSON a service accepts.
  state->send("print 2");
  state->wait_idle();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // accept checks the whole body parses before at() is used on it, so a broken body fails with
  // this message rather than an exception.
  ASSERT_TRUE(nlohmann::json::accept(requests[1].body)) << "the second request is not JSON";
  const auto messages = nlohmann::json::parse(requests[1].body).at("messages");
  ASSERT_EQ(messages.size(), 4u);
  // Index 2 holds the first answer as sent back; it must equal the bytes written, so the file and
  // the conversation agree.
  EXPECT_EQ(messages[2].at("content").get<std::string>(), c.written);
}

INSTANTIATE_TEST_SUITE_P(contents, decode_test, ::testing::ValuesIn(decode_cases),
                         [](const auto& param_info) { return param_info.param.name; });

TEST_F(fault_fixture, answer_of_18_mb_is_written_byte_for_byte) {
  // Holds two-, three- and four-byte UTF-8, a tab, a backslash, a quote and a control byte, so the
  // reply needs escaping and each must be decoded back exactly.
  const std::string line = "print(\"h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x99\x82\")\t# \\ \" \x01 end\n";
  std::string content;
  // The loop stops at the first size of at least 18 MB, so at most one extra line is reserved.
  content.reserve(18 * MB + line.size());
  while (content.size() < 18 * MB) content += line;
  // About 18 MB, under the 64 MB default cap, so the whole answer must be accepted.
  server.push({.body = stand_in::answer(content)});
  const auto state = compiler_state::start_up(service_for(server));

  const auto started = std::chrono::steady_clock::now();
  state->send("print a lot");
  state->wait_idle();
  // Covers sending, reading, decoding and writing the answer, printed below as a rough figure.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::cout << "    [figures] " << content.size() / MB << " MB answer compiled and written in " << ms.count()
            << " ms\n";

  const std::string written = output();
  // Compared as a flag: a failure should not print 36 MB.
  ASSERT_EQ(written.size(), content.size()) << written.substr(0, 200);
  // std::mismatch gives the offset of the first differing byte, printed in place of the two 18 MB
  // strings.
  EXPECT_TRUE(written == content) << "first difference at byte "
                                  << std::mismatch(written.begin(), written.end(), content.begin()).first -
                                         written.begin();
  EXPECT_THAT(dir.list(), ElementsAre("output.py"));
}

// ASan keeps freed blocks in a quarantine of up to 256 MB and TSan maps shadow memory for
// what is touched; both show in the resident size without being ours.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t SANITIZER_SLACK = 256 * MB;
#elif defined(__SANITIZE_THREAD__)
// Thread sanitizer allowance added to the memory bound below.
constexpr std::size_t SANITIZER_SLACK = 512 * MB;
#else
// Without a sanitizer, the memory bound below is 3 × 64 MB alone.
constexpr std::size_t SANITIZER_SLACK = 0;
#endif

// Finds the line starting with field, e.g. "VmHWM:\t  20480 kB", and stoul skips the blanks after
// the colon and stops at " kB", giving 20480; a missing field gives nullopt.
std::optional<std::size_t> status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stoul(line.substr(line.find(':') + 1));
  }
  return std::nullopt;
}

// Uses the service's default cap rather than the lowered one of the fault cases.
TEST_F(fault_fixture, endless_reply_stops_at_the_real_64_mb_cap_without_memory_growing_past_it) {
  const service svc = service_for(server);
  ASSERT_EQ(svc.max_reply_bytes, 64 * MB) << "this case is about the default";
  // The body opens an answer string that never closes, so only the cap can end the read.
  server.push({.body = R"({"choices":[{"message":{"content":")", .fault = fault::endless});
  const auto state = compiler_state::start_up(svc);

  // Writing 5 starts the peak resident size again from the current one.
  std::ofstream("/proc/self/clear_refs") << "5";
  // A missing field reads as 0, which only loosens the growth check.
  const std::size_t before_kb = status_kb("VmRSS:").value_or(0);
  const auto started = std::chrono::steady_clock::now();
  state->send("print 1");
  state->wait_idle();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  const std::size_t peak_kb = status_kb("VmHWM:").value_or(0);
  // Read after the client hung up, so it counts everything the server got out before the close.
  const std::size_t sent = server.body_bytes_sent();
  std::cout << "    [figures] " << sent / MB << " MB sent before the client hung up, in " << ms.count()
            << " ms; peak resident size grew by " << (peak_kb - std::min(peak_kb, before_kb)) / 1024 << " MB\n";

  const std::string line = output();
  std::cout << "    [error line] endless_reply_at_64_mb: " << line << '\n';
  EXPECT_THAT(line, StartsWith("Error: "));
  EXPECT_THAT(line, HasSubstr("is larger than 64 MB"));
  // The client must have taken in close to the whole cap, at least 67108864 − 16384 = 67092480
  // bytes, before stopping.
  EXPECT_GE(sent, 64 * MB - 16 * 1024);
  EXPECT_LT(sent, 80 * MB) << "the client went on reading past the cap";
  // The body string at the cap and the one it grew from; a client that read on would pass this.
  EXPECT_LT((peak_kb - std::min(peak_kb, before_kb)) * 1024, 3 * 64 * MB + SANITIZER_SLACK);
  // Reading 64 MB over local TLS should take well under this.
  EXPECT_LT(ms, std::chrono::seconds(20));
}

}  // namespace
}  // namespace vesk::compiler
