#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "compile.h"
#include "rules.h"
#include "refusing_port.h"
#include "stand_in.h"
#include "temp_dir.h"

namespace vesk::compiler {
namespace {

using test::certificate;
using test::recorded_request;
using test::refusing_port;
using test::scripted_reply;
using test::stand_in;
using test::temp_workdir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;
using ::testing::StartsWith;

// The key put in the key file; tests expect it in the Authorization header and nowhere in an error
// line.
constexpr const char* KEY = "gsk_test_7Qm2vX9pLw4RbN";
constexpr const char* MODEL = "vesk-test-model";
constexpr const char* CHAT_PATH = "/openai/v1/chat/completions";

// The expected rules text is read from the file that the VESK_RULES_FILE macro names, so checks
// compare against that file and not a copy kept in the test.
std::string rules_file() { return test::read_file(VESK_RULES_FILE); }

service service_for(const stand_in& server) {
  service svc;
  svc.url = server.url();
  svc.model = MODEL;
  svc.ca_file = server.ca_file();
  // A case that goes wrong fails in seconds instead of hanging the suite.
  svc.connect_timeout = std::chrono::seconds(2);
  svc.stall_timeout = std::chrono::seconds(2);
  return svc;
}

using entries = std::vector<std::pair<std::string, std::string>>;  // (role, content)

// Parses a recorded body and returns its messages as (role, content) pairs; at() throws on a
// missing member, so a malformed request fails the test instead of being skipped.
entries messages_sent(const recorded_request& request) {
  entries out;
  const auto doc = nlohmann::json::parse(request.body);
  for (const auto& m : doc.at("messages"))
    out.emplace_back(m.at("role").get<std::string>(), m.at("content").get<std::string>());
  return out;
}

// The same pairs, taken from the client's own history through snapshot(); content is dereferenced,
// so every entry shown here is expected to carry text.
entries chat_of(const compiler_state& state) {
  entries out;
  for (const auto& m : state.chat.snapshot()) out.emplace_back(std::string(role_name(m.role)), *m.content);
  return out;
}

// A working folder holding a key file, a stand-in, and the compile side started against both.
class compile_test : public ::testing::Test {
 protected:
  // Written before the first state() call, because start_up reads the key file (the start_up test
  // below fails on a bad one).
  void SetUp() override { dir.write(KEY_FILE, std::string(KEY) + "\n"); }

  // Started on first use, so a test can push scripted replies or write files beforehand; later
  // calls return the same state, and its chat keeps growing across compiles.
  compiler_state& state() {
    if (!state_) state_ = compiler_state::start_up(service_for(server));
    return *state_;
  }

  // Waiting for idle makes each compile finish before the checks run; tests that need two compiles
  // in flight call send directly.
  void compile(std::string text) {
    state().send(std::move(text));
    state().wait_idle();
  }

  std::string output() const { return dir.read(OUTPUT_FILE); }

  temp_workdir dir;
  stand_in server;
  std::shared_ptr<compiler_state> state_;  // declared last: its connections close before the stand-in stops
};

// The system message is the rules file itself, with no trimming or added line end.
TEST(rules_message, equals_the_rules_file_byte_for_byte) { EXPECT_EQ(rules_message(), rules_file()); }

TEST(rules_file, is_139_lines_of_plain_ascii_each_ending_in_lf) {
  const std::string text = rules_file();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << "the last line has no line end";
  int lines = 0;
  std::size_t start = 0;
  // Each pass takes the bytes between start and the next LF, so a last line without an LF would go
  // uncounted; that is why the final byte is checked separately above.
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    ++lines;
    const std::string_view line(text.data() + start, end - start);
    for (const char c : line) {
      const auto u = static_cast<unsigned char>(c);
      // Only printable ASCII from 0x20 to 0x7e passes, so tab, CR and any non-ASCII byte fail; the
      // cast to unsigned char keeps bytes of 0x80 and above from comparing as negative.
      EXPECT_TRUE(u >= 0x20 && u < 0x7f) << "line " << lines << " holds byte " << static_cast<int>(u);
    }
    EXPECT_FALSE(!line.empty() && line.back() == ' ') << "line " << lines << " ends in a space";
    start = end + 1;
  }
  EXPECT_EQ(lines, 139);
}

// The exact string pins the format: no spaces, "model" before "messages", "role" before "content",
// and an empty user text still sent as "".
TEST(request_body, is_compact_json_with_model_then_messages_and_role_then_content) {
  const std::vector<message> chat = {make_message(role::system, "rules"), make_message(role::user, "x = 1"),
                                     make_message(role::assistant, "x = 1"), make_message(role::user, "")};
  EXPECT_EQ(request_body("m-1", chat),
            R"({"model":"m-1","messages":[{"role":"system","content":"rules"},{"role":"user","content":"x = 1"},)"
            R"({"role":"assistant","content":"x = 1"},{"role":"user","content":""}]})");
}

TEST(request_body, escapes_what_json_requires_and_passes_the_rest_through) {
  const struct {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"say \"hi\"", R"(say \"hi\")"},
      {R"(C:\dir\)", R"(C:\\dir\\)"},
      {"\n\r\t\b\f", R"(\n\r\t\b\f)"},
      {std::string("\0\x01\x1f", 3), R"(\u0000\u0001\u001f)"},
      {"\x7f / </script>", "\x7f / </script>"},
      {"\xC3\xBC \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x99\x82", "\xC3\xBC \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x99\x82"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    // The whole body is compared, so an escape added anywhere else would also fail the case.
    EXPECT_EQ(request_body("m", {make_message(role::user, c.text)}),
              R"({"model":"m","messages":[{"role":"user","content":")" + c.escaped + R"("}]})");
  }
}

// All 128 ASCII values, NUL included, must survive encoding by request_body and parsing by
// nlohmann::json unchanged.
TEST(request_body, round_trips_every_ascii_character) {
  std::string text;
  for (int c = 0; c < 0x80; ++c) text += static_cast<char>(c);
  const auto doc = nlohmann::json::parse(request_body("m", {make_message(role::user, text)}));
  EXPECT_EQ(doc.at("messages").at(0).at("content").get<std::string>(), text);
}

TEST(read_reply, takes_the_first_choice_and_decodes_escapes) {
  EXPECT_EQ(read_reply(200, R"({"choices":[{"message":{"content":"a\u00fc\n"}},{"message":{"content":"b"}}]})"),
            "a\xC3\xBC\n");
}

// Every case must throw compile_error whose text holds the fragment and no newline. An error given
// as a string or as an object is read; an empty message falls back to the code in parentheses. An
// HTML body is reduced to its title text, and a body cut short is reported apart from one that is
// invalid JSON.
TEST(read_reply, says_why_there_is_no_answer) {
  const struct {
    long status;
    std::string body;
    std::string fragment;
  } cases[] = {
      {429, R"({"error":"quota exhausted"})", "HTTP 429: quota exhausted"},
      {429, R"({"error":{"message":"","code":"rate_limit_exceeded"}})", "(rate_limit_exceeded)"},
      {200, R"({"choices":[]})", "no answer text (choices[0].message.content)"},
      {200, R"({"choices":[{"message":{}}]})", "no answer text"},
      {200, R"([1,2])", "no answer text"},
      {200, R"({"choices":[{"message":{"content":42}}]})", "(choices[0].message.content) is number, not text"},
      {502, "<!DOCTYPE html>\n<html><head>\n<title>\n  502 Bad Gateway\n</title>",
       "HTTP 502: the reply is not JSON: 502 Bad Gateway"},
      {200, "", "the reply is not JSON: the body is empty"},
      {200, R"({"choices":[{"message":{"content":"pri)", "HTTP 200: the reply stops in the middle of its JSON"},
      {200, R"({"choices":[}]})", "HTTP 200: the reply is not valid JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      const std::string content = read_reply(c.status, c.body);
      // Reached only when read_reply returns; an exception other than compile_error escapes the
      // loop and fails the whole test.
      ADD_FAILURE() << "returned \"" << content << "\"";
    } catch (const compile_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.fragment));
      EXPECT_THAT(e.what(), Not(HasSubstr("\n")));
    }
  }
}

// Each occurrence becomes "***", so two back-to-back secrets give six asterisks; an empty secret
// leaves the text as it was.
TEST(mask, replaces_every_occurrence_of_the_secret) {
  const struct {
    std::string text;
    std::string secret;
    std::string masked;
  } cases[] = {
      {"key sk-1 rejected", "sk-1", "key *** rejected"},
      {"sk-1sk-1 and sk-1", "sk-1", "****** and ***"},
      {"nothing here", "sk-1", "nothing here"},
      {"empty secret", "", "empty secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mask(c.text, c.secret), c.masked);
  }
}

TEST(read_key, strips_white_space_around_the_key) {
  const temp_workdir dir;
  // Spaces, tabs, CR, LF, vertical tab, form feed and a leading UTF-8 byte-order mark are all
  // stripped from both ends.
  for (const std::string content : {"KEY", "KEY\n", " \t KEY \r\n\n", "\r\n\nKEY\v\f", "\xEF\xBB\xBFKEY\r\n"}) {
    SCOPED_TRACE(content);
    dir.write("key.vq", content);
    EXPECT_EQ(read_key("key.vq"), "KEY");
  }
}

TEST(read_key, refuses_a_control_character_inside_the_key_naming_the_file) {
  const temp_workdir dir;
  // A second line counts as a control character inside the key, as do CR, NUL, tab, ESC and DEL in
  // the middle.
  const std::string refused[] = {"KEY\nSECOND\n", "KE\rY", std::string("KE\0Y", 4), "KE\tY", "KE\x1bY", "KE\x7fY"};
  for (const auto& content : refused) {
    SCOPED_TRACE(::testing::PrintToString(content));
    dir.write("key.vq", content);
    try {
      const std::string key = read_key("key.vq");
      ADD_FAILURE() << "accepted " << ::testing::PrintToString(key);
    } catch (const startup_error& e) {
      EXPECT_THAT(e.what(), StartsWith("key.vq: "));
      EXPECT_THAT(e.what(), HasSubstr("control character"));
    }
  }
}

TEST(read_key, a_missing_file_is_refused_with_the_system_reason) {
  const temp_workdir dir;
  try {
    read_key("missing.vq");
    ADD_FAILURE() << "a missing file gave a key";
  } catch (const startup_error& e) {
    EXPECT_THAT(e.what(), StartsWith("missing.vq: "));
    // The reason is the system's own text for ENOENT, after the file name and ": ".
    EXPECT_THAT(e.what(), HasSubstr(std::strerror(ENOENT)));
  }
}

TEST(read_key, a_folder_is_refused) {
  const temp_workdir dir;
  try {
    // "other" is a folder inside the working folder; the compile tests use it as the output
    // folder.
    read_key("other");
    ADD_FAILURE() << "a folder gave a key";
  } catch (const startup_error& e) {
    EXPECT_THAT(e.what(), StartsWith("other: "));
    EXPECT_THAT(e.what(), HasSubstr("directory"));
  }
}

TEST(start_up, refuses_a_key_that_would_break_the_request_header) {
  const temp_workdir dir;
  // CR LF inside the key could start a new header line. An empty service has no URL, so the throw
  // has to come from checking the key, before any request is made.
  dir.write(KEY_FILE, "KEY\r\nX-Injected: 1\n");
  EXPECT_THROW(compiler_state::start_up(service{}), startup_error);
}

// One request only: a POST to the chat path, exactly one Authorization header with the Bearer key,
// a JSON content type, a user-agent prefix and a Content-Length equal to the body size.
TEST_F(compile_test, request_is_a_post_with_key_json_and_user_agent_headers) {
  compile("print 1");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, CHAT_PATH);
  EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + KEY);
  EXPECT_EQ(r.headers.count("authorization"), 1u);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_THAT(r.header("user-agent"), StartsWith("vesk-workbench/"));
  EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
}

// libcurl asks for 100-continue above a size that differs between versions; that
// round trip would only delay the compile, so a large program must go without it.
TEST_F(compile_test, large_request_goes_in_one_piece_without_100_continue) {
  // One mebibyte of filler after a first line; the user content that arrives must match it byte
  // for byte, and no Expect header may be sent.
  const std::string text = "show(1)\n" + std::string(std::size_t{1} << 20, 'x');
  compile(text);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.count("expect"), 0u);
  const auto sent = messages_sent(requests[0]);
  ASSERT_EQ(sent.size(), 2u);
  // Compared as a flag, so a failure prints the size and not the megabyte.
  EXPECT_TRUE(sent[1].second == text) << "the program arrived as " << sent[1].second.size() << " bytes";
  EXPECT_EQ(output(), "print(1)");
}

TEST_F(compile_test, request_body_members_come_in_fixed_order_on_the_wire) {
  compile("print 1");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& body = requests[0].body;
  // The raw prefix checks byte order on the wire; parsing with ordered_json below checks it member
  // by member as well.
  EXPECT_THAT(body, StartsWith(std::string(R"({"model":")") + MODEL + R"(","messages":[{"role":"system","content":")"));
  EXPECT_THAT(body, HasSubstr(R"("},{"role":"user","content":"print 1"}]})"));

  // ordered_json keeps the members in the order the bytes gave them.
  const auto doc = nlohmann::ordered_json::parse(body);
  std::vector<std::string> keys;
  for (const auto& item : doc.items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ElementsAre("model", "messages"));
  for (const auto& m : doc.at("messages")) {
    keys.clear();
    for (const auto& item : m.items()) keys.push_back(item.key());
    EXPECT_THAT(keys, ElementsAre("role", "content"));
  }
}

TEST_F(compile_test, system_entry_is_the_rules_file_byte_for_byte) {
  compile("print 1");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto sent = messages_sent(requests[0]);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "system");
  EXPECT_EQ(sent[0].second, rules_file());
  EXPECT_EQ(sent[0].second, rules_message());
}

// Leading and trailing blank lines, control bytes, CR LF and UTF-8 all reach the service
// untouched; no trimming is applied to what is sent.
TEST_F(compile_test, user_text_is_sent_exactly_as_typed) {
  const std::string text =
      "\n\n  \tsay \"hi\" C:\\dir\\ \x01\x1f\x7f \xC3\xBC \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x99\x82\r\n\t  \n\n";
  compile(text);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(messages_sent(requests[0]), ElementsAre(Pair("system", rules_file()), Pair("user", text)));
}

// Each request carries the whole history, so the second holds the first exchange; after it the
// chat ends with both answers.
TEST_F(compile_test, second_compile_sends_the_whole_conversation) {
  server.push({200, stand_in::answer("first = 1")});
  server.push({200, stand_in::answer("second = 2")});
  compile("first");
  compile("second");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(messages_sent(requests[1]), ElementsAre(Pair("system", rules_file()), Pair("user", "first"),
                                                      Pair("assistant", "first = 1"), Pair("user", "second")));
  EXPECT_THAT(chat_of(state()), ElementsAre(Pair("system", rules_file()), Pair("user", "first"),
                                            Pair("assistant", "first = 1"), Pair("user", "second"),
                                            Pair("assistant", "second = 2")));
}

TEST_F(compile_test, failed_exchange_leaves_the_user_entry_unanswered) {
  // A 500 reply writes an error line and appends no answer, so the next request holds two user
  // entries in a row.
  server.push({500, R"({"error":{"message":"The server is overloaded"}})"});
  server.push({200, stand_in::answer("second = 2")});
  compile("first");
  EXPECT_THAT(output(), StartsWith("Error: "));
  compile("second");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(messages_sent(requests[1]),
              ElementsAre(Pair("system", rules_file()), Pair("user", "first"), Pair("user", "second")));
  EXPECT_THAT(chat_of(state()), ElementsAre(Pair("system", rules_file()), Pair("user", "first"),
                                            Pair("user", "second"), Pair("assistant", "second = 2")));
  EXPECT_EQ(output(), "second = 2");
}

TEST_F(compile_test, blank_text_sends_nothing_and_keeps_the_output) {
  // Blank input must not touch the output file, send a request or grow the chat past its single
  // system entry, including white space written in multi-byte UTF-8.
  dir.write(OUTPUT_FILE, "previous = 1\n");
  for (const std::string text : {"", " ", "   ", "\t\n \r\n", "\v\f\n", "\xC2\xA0\n", "\xE3\x80\x80 \xE2\x80\xA8"}) {
    SCOPED_TRACE(::testing::PrintToString(text));
    compile(text);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(state().chat.size(), 1u);
    EXPECT_EQ(output(), "previous = 1\n");
  }
}

TEST_F(compile_test, text_with_anything_but_white_space_is_sent) {
  // A lone zero-width space or a letter after no-break spaces is content, not blank.
  for (const std::string text : {"\xE2\x80\x8B", "\xC2\xA0x", "\xC2"}) {
    SCOPED_TRACE(::testing::PrintToString(text));
    const auto before = server.requests().size();
    compile(text);
    // Each text adds exactly one request, counted from the total before it was sent.
    EXPECT_EQ(server.requests().size(), before + 1);
  }
}

TEST_F(compile_test, answer_is_written_exactly) {
  // The answer is written as given: an empty answer empties the file, and code fences and
  // surrounding blank lines are kept.
  const std::string cases[] = {
      "",
      "```python\nprint(1)\n```\n",
      "\n\n  x = 1  \n\n",
      "print('\xC3\xBC \xE6\x97\xA5\xE6\x9C\xAC')\n",
  };
  for (const auto& answer : cases) {
    SCOPED_TRACE(answer);
    dir.write(OUTPUT_FILE, "previous = 1\n");
    server.push({200, stand_in::answer(answer)});
    compile("print 1");
    EXPECT_EQ(output(), answer);
  }
}

TEST_F(compile_test, later_arriving_answer_wins_and_a_reader_never_sees_half_a_file) {
  // Large enough that a write in place would be caught half done.
  const std::string slow = "# slow\n" + std::string(std::size_t{1} << 20, 's');
  const std::string fast = "# fast\n" + std::string(std::size_t{1} << 20, 'f');
  const std::string previous = "previous = 1\n";
  dir.write(OUTPUT_FILE, previous);
  server.push({200, stand_in::answer(slow), "application/json", std::chrono::milliseconds(400)});
  server.push({200, stand_in::answer(fast)});

  std::atomic<bool> done = false;
  // reads and odd are touched only by the reader thread until join(), and are read here only after
  // it.
  int reads = 0;
  std::vector<std::string> odd;  // anything seen that is none of the three whole files
  // Polls the output file without pause; every read must be the previous content or one of the two
  // whole answers.
  std::thread reader([&] {
    while (!done) {
      std::string seen;
      try {
        seen = test::read_file(dir.path() / OUTPUT_FILE);
      } catch (const std::exception& e) {
        seen = std::string("unreadable: ") + e.what();
      }
      ++reads;
      // Keeps at most five snippets of 40 bytes, so a failure stays readable.
      if (seen != previous && seen != slow && seen != fast && odd.size() < 5) odd.push_back(seen.substr(0, 40));
    }
  });

  state().send("slow");
  // The stand-in answers in the order requests arrive, so the slow one must arrive first.
  ASSERT_TRUE(server.wait_for_requests(1));
  state().send("fast");
  state().wait_idle();
  done = true;
  reader.join();

  EXPECT_THAT(odd, ::testing::IsEmpty());
  EXPECT_GT(reads, 0);
  // Compared as flags: a failure should not print two megabytes.
  const auto chat = chat_of(state());
  ASSERT_EQ(chat.size(), 5u);
  EXPECT_EQ(chat[3].first, "assistant");
  EXPECT_TRUE(chat[3].second == fast) << "first answer appended: " << chat[3].second.substr(0, 7);
  EXPECT_EQ(chat[4].first, "assistant");
  EXPECT_TRUE(chat[4].second == slow) << "second answer appended: " << chat[4].second.substr(0, 7);
  EXPECT_TRUE(output() == slow) << "output.py holds " << output().substr(0, 40);
  // Only output.py is left in the folder, with no other file left beside it.
  EXPECT_THAT(dir.list("other"), ElementsAre("output.py"));
}

TEST_F(compile_test, without_other_folder_nothing_is_written_and_the_answer_is_kept) {
  // With no output folder, nothing is created (the working folder keeps only the key file), yet
  // the answer still joins the chat.
  std::filesystem::remove(dir.path() / "other");
  compile("print 1");
  EXPECT_THAT(chat_of(state()).back(), Pair("assistant", "print(1)"));
  EXPECT_THAT(dir.list("."), ElementsAre(KEY_FILE));
}

// A compile must never reach the service twice: it may have acted on the first.
TEST_F(compile_test, reused_connection_that_dies_is_not_retried) {
  compile("first");
  scripted_reply drop;
  drop.drop = true;
  server.push(drop);
  compile("second");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_EQ(server.connections(), 1u) << "the second compile did not reuse the connection";
  const std::string line = output();
  // Printed so the error text can be read in the test log.
  std::cout << "    [error line] reused connection dropped: " << line << '\n';
  EXPECT_THAT(line, StartsWith("Error: "));
  EXPECT_THAT(line, HasSubstr("not sent again"));
}

struct error_case {
  std::string name;
  certificate cert = certificate::trusted;
  bool refused = false;  // point at a port nobody listens on
  std::optional<scripted_reply> reply{};
  std::vector<std::string> fragments{};
};

// gtest prints a parameter through this, so a failing case shows its name and not raw bytes.
void PrintTo(const error_case& c, std::ostream* os) { *os << c.name; }

std::vector<error_case> error_cases() {
  const std::string key = KEY;
  // In the multi-line case, "\n" becomes one space and "\r\n" becomes two, giving "too long  try
  // less". An echoed key shows up as "***".
  return {
      {.name = "connection_refused", .refused = true, .fragments = {"cannot connect to the service 127.0.0.1:"}},
      {.name = "untrusted_certificate",
       .cert = certificate::untrusted,
       .fragments = {"certificate of 127.0.0.1:", "is not trusted", "issuer"}},
      {.name = "certificate_for_another_host",
       .cert = certificate::wrong_host,
       .fragments = {"certificate of 127.0.0.1:", "is not trusted", "host name"}},
      {.name = "invalid_key",
       .reply = scripted_reply{.status = 401,
                               .body = R"({"error":{"message":"Invalid API Key","type":"invalid_request_error",)"
                                       R"("code":"invalid_api_key"}})"},
       .fragments = {"HTTP 401: Invalid API Key"}},
      {.name = "html_page",
       .reply = scripted_reply{.status = 502,
                               .body = "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body></body></html>",
                               .content_type = "text/html"},
       .fragments = {"HTTP 502: the reply is not JSON: 502 Bad Gateway"}},
      {.name = "plain_text",
       .reply = scripted_reply{.status = 503,
                               .body = "upstream connect error or disconnect/reset before headers\n"
                                       "reset reason: overflow",
                               .content_type = "text/plain"},
       .fragments = {"HTTP 503: the reply is not JSON: upstream connect error"}},
      {.name = "no_choices",
       .reply = scripted_reply{.body = R"({"id":"chatcmpl-1","object":"chat.completion","created":0})"},
       .fragments = {"HTTP 200: the reply holds no answer text"}},
      {.name = "content_null",
       .reply = scripted_reply{.body = R"({"choices":[{"index":0,"message":{"role":"assistant","content":null}}]})"},
       .fragments = {"HTTP 200: ", "is null, not text"}},
      {.name = "key_echoed_by_the_service",
       .reply = scripted_reply{.status = 401,
                               .body = R"({"error":{"message":"Incorrect API key provided: )" + key +
                                       R"(. Check the key and try again.","type":"invalid_request_error"}})"},
       .fragments = {"HTTP 401: Incorrect API key provided: ***."}},
      {.name = "message_over_several_lines",
       .reply = scripted_reply{.status = 400,
                               .body = R"({"error":{"message":"Bad request:\nmessages[1] is too long\r\ntry less"}})"},
       .fragments = {"HTTP 400: Bad request: messages[1] is too long  try less"}},
      {.name = "connection_closed_without_answer",
       .reply = scripted_reply{.body = {}, .drop = true},
       .fragments = {"127.0.0.1:", "Empty reply"}},
  };
}

class compile_error_test : public ::testing::TestWithParam<error_case> {
 protected:
  temp_workdir dir;
  stand_in server{GetParam().cert};
};

TEST_P(compile_error_test, writes_one_error_line_that_says_why_without_the_key) {
  const error_case& c = GetParam();
  dir.write(KEY_FILE, KEY);
  dir.write(OUTPUT_FILE, "previous = 1\n");
  if (c.reply) server.push(*c.reply);
  // Made for every case but used only when refused is set, for a port with no listener.
  const refusing_port nobody;
  service svc = service_for(server);
  if (c.refused) svc.url = "https://127.0.0.1:" + std::to_string(nobody.port()) + CHAT_PATH;

  const auto state = compiler_state::start_up(svc);
  state->send("print 1");
  state->wait_idle();

  const std::string line = dir.read(OUTPUT_FILE);
  std::cout << "    [error line] " << c.name << ": " << line << '\n';
  // Stores the line as a property in gtest's XML report.
  RecordProperty("error_line", line);
  EXPECT_THAT(line, StartsWith("Error: "));
  EXPECT_THAT(line, Not(HasSubstr("\n")));
  for (const auto& fragment : c.fragments) EXPECT_THAT(line, HasSubstr(fragment));
  EXPECT_THAT(line, Not(HasSubstr(KEY)));
  // Only the system and user entries: a failed exchange appends nothing.
  EXPECT_EQ(state->chat.size(), 2u) << "a failed exchange appended an answer";
}

// Case names become test names, so they are written with underscores.
INSTANTIATE_TEST_SUITE_P(compile, compile_error_test, ::testing::ValuesIn(error_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace vesk::compiler
