#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "certificates.h"
#include "compile.h"
#include "stand_in.h"
#include "temp_dir.h"

namespace vesk::compiler {
namespace {

using test::scripted_reply;
using test::stand_in;
using test::temp_workdir;
using ::testing::ElementsAre;
using ::testing::Pair;

constexpr const char* KEY = "gsk_test_connection_key";

service service_for(std::string url, std::string ca_file) {
  service svc;
  svc.url = std::move(url);
  svc.model = "vesk-test-model";
  svc.ca_file = std::move(ca_file);
  // A case that goes wrong fails in seconds instead of hanging the suite.
  svc.connect_timeout = std::chrono::seconds(2);
  svc.stall_timeout = std::chrono::seconds(2);
  return svc;
}

using entries = std::vector<std::pair<std::string, std::string>>;  // (role, content)

// History without the system entry, so expectations need not repeat the rules text.
entries answers_in(const compiler_state& state) {
  entries out;
  for (const auto& m : state.chat.snapshot())
    if (m.role != role::system) out.emplace_back(std::string(role_name(m.role)), *m.content);
  return out;
}

class connection_test : public ::testing::Test {
 protected:
  void SetUp() override { dir.write(KEY_FILE, KEY); }

  compiler_state& state() {
    if (!state_) state_ = compiler_state::start_up(service_for(server.url(), server.ca_file()));
    return *state_;
  }

  void compile(std::string text) {
    state().send(std::move(text));
    state().wait_idle();
  }

  std::string output() const { return dir.read(OUTPUT_FILE); }

  temp_workdir dir;
  stand_in server;
  std::shared_ptr<compiler_state> state_;  // declared last: its connections close before the stand-in stops
};

// Three compiles in a row: one request each, all over the single kept connection.
TEST_F(connection_test, sequential_compiles_share_one_connection_and_each_is_sent_once) {
  const std::string answers[] = {"a = 1", "b = 2", "c = 3"};
  for (const auto& a : answers) server.push({200, stand_in::answer(a)});
  for (const auto& a : answers) {
    compile("make " + a);
    EXPECT_EQ(output(), a);
  }
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.connections(), 1u);
}

// The slow reply is held 300 ms, so fast must open a second connection. Answers join the chat in
// arrival order, and the third compile reuses one of the two kept connections.
TEST_F(connection_test, overlapping_compiles_take_a_connection_each_and_later_ones_reuse_them) {
  server.push({200, stand_in::answer("slow = 1"), "application/json", std::chrono::milliseconds(300)});
  server.push({200, stand_in::answer("fast = 2")});
  server.push({200, stand_in::answer("third = 3")});

  state().send("slow");
  // The first connection is busy only once the stand-in is holding its answer back.
  ASSERT_TRUE(server.wait_for_requests(1));
  state().send("fast");
  state().wait_idle();
  EXPECT_THAT(answers_in(state()), ElementsAre(Pair("user", "slow"), Pair("user", "fast"),
                                               Pair("assistant", "fast = 2"), Pair("assistant", "slow = 1")));
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.connections(), 2u);

  compile("third");
  EXPECT_EQ(output(), "third = 3");
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.connections(), 2u) << "the third compile opened a connection although two were kept";
}

// What the stand-in cannot show: whether a connection resumed an earlier TLS
// session, and a kept connection that the service closes while it sits idle.
class session_server {
 public:
  enum class after_reply {
    close,             // "Connection: close", so every compile needs a new connection
    close_while_idle,  // keep-alive promised, then the socket shut once the reply is out
  };

  struct seen {
    int remote_port;
    bool resumed;
  };

  session_server(const temp_workdir& dir, after_reply mode)
      : ca_(test::make_ca("Vesk session CA")),
        identity_(test::make_server_certificate(ca_, "localhost", "IP:127.0.0.1,DNS:localhost")),
        server_(identity_.cert.get(), identity_.key.get()),
        mode_(mode) {
    dir.write("session-ca.pem", test::to_pem(ca_.cert.get()));
    ca_file_ = (dir.path() / "session-ca.pem").string();
    // is_valid is false when the TLS context rejects the certificate or key.
    if (!server_.is_valid()) throw std::runtime_error("session server: the TLS context would not take the certificate");
    server_.set_keep_alive_timeout(1);
    if (mode == after_reply::close) server_.set_keep_alive_max_count(1);
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("session server: cannot bind a port on 127.0.0.1");
    listener_ = std::thread([this] {
      server_.listen_after_bind();
      listen_returned_ = true;
    });
    // stop() does nothing before the accept loop runs, and the destructor would then wait forever.
    while (!server_.is_running() && !listen_returned_) std::this_thread::yield();
    // The accept loop ended without ever running, so the thread is joined before throwing.
    if (!server_.is_running()) {
      listener_.join();
      throw std::runtime_error("session server: the server would not listen");
    }
  }

  ~session_server() {
    // stop ends listen_after_bind, and only then can join return.
    server_.stop();
    listener_.join();
  }

  session_server(const session_server&) = delete;
  session_server& operator=(const session_server&) = delete;

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/openai/v1/chat/completions"; }
  const std::string& ca_file() const { return ca_file_; }

  // Copied under the lock, because handle appends from server threads.
  std::vector<seen> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  std::size_t connections() const {
    std::set<int> ports;
    for (const auto& s : requests()) ports.insert(s.remote_port);
    return ports.size();
  }

  // Until the socket is shut, a next compile could still find the connection open.
  bool wait_for_closed(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Gives up after 3 s and returns false, so a missing shutdown fails the test instead of
    // hanging it.
    return closed_changed_.wait_for(lock, std::chrono::seconds(3), [&] { return closed_ >= count; });
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    std::size_t number = 0;
    {
      std::lock_guard lock(mutex_);
      // number is the 1-based count, so the n-th request is answered "print(n)".
      seen_.push_back({req.remote_port, SSL_session_reused(req.ssl) == 1});
      number = seen_.size();
    }
    // Held by shared_ptr, so the provider lambda keeps the body alive after handle returns.
    auto body = std::make_shared<const std::string>(stand_in::answer("print(" + std::to_string(number) + ")"));
    // The socket is taken now for the releaser, which runs after the reply is written.
    const int fd = SSL_get_fd(req.ssl);
    // The releaser runs once the reply has been written.
    res.set_content_provider(
        body->size(), "application/json",
        [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          return sink.write(body->data() + offset, length);
        },
        [this, fd](bool) {
          // In close mode, httplib closes through the keep-alive limit instead; here the socket is
          // shut both ways, counted, and waiters are woken.
          if (mode_ != after_reply::close_while_idle) return;
          ::shutdown(fd, SHUT_RDWR);
          std::lock_guard lock(mutex_);
          ++closed_;
          closed_changed_.notify_all();
        });
  }

  test::key_pair ca_;
  test::key_pair identity_;
  httplib::SSLServer server_;
  after_reply mode_;
  std::string ca_file_;
  int port_ = -1;
  std::thread listener_;
  // Atomic because the listener thread sets it while the constructor polls it.
  std::atomic<bool> listen_returned_ = false;

  // Guards seen_ and closed_; mutable so requests() can lock it while const.
  mutable std::mutex mutex_;
  std::condition_variable closed_changed_;
  std::vector<seen> seen_;
  std::size_t closed_ = 0;
};

struct with_session_server : ::testing::Test {
  with_session_server() { dir.write(KEY_FILE, KEY); }

  std::shared_ptr<compiler_state> start(const session_server& server) {
    return compiler_state::start_up(service_for(server.url(), server.ca_file()));
  }

  temp_workdir dir;
};

// Close mode: three connections. The first makes a full handshake, and the second and third must
// resume the session the client kept.
TEST_F(with_session_server, new_connection_resumes_the_tls_session_of_an_earlier_one) {
  session_server server(dir, session_server::after_reply::close);
  const auto state = start(server);
  for (int i = 1; i <= 3; ++i) {
    state->send("print " + std::to_string(i));
    state->wait_idle();
    EXPECT_EQ(dir.read(OUTPUT_FILE), "print(" + std::to_string(i) + ")");
  }
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(server.connections(), 3u);
  EXPECT_FALSE(seen[0].resumed) << "the first connection had no session to resume";
  EXPECT_TRUE(seen[1].resumed) << "the second connection made a full handshake";
  EXPECT_TRUE(seen[2].resumed) << "the third connection made a full handshake";
}

// The kept connection is dead before the request goes out, so a new one is
// no resend: the compile must succeed rather than report a lost request.
TEST_F(with_session_server, kept_connection_closed_while_idle_is_replaced_and_the_compile_succeeds) {
  session_server server(dir, session_server::after_reply::close_while_idle);
  const auto state = start(server);
  state->send("first");
  state->wait_idle();
  EXPECT_EQ(dir.read(OUTPUT_FILE), "print(1)");
  // Waits until the socket is shut, so the second compile is sure to find its kept connection
  // dead.
  ASSERT_TRUE(server.wait_for_closed(1));

  state->send("second");
  state->wait_idle();
  EXPECT_EQ(dir.read(OUTPUT_FILE), "print(2)");
  EXPECT_EQ(server.requests().size(), 2u);
  // Two requests over two connections: one new connection replaced the dead one, and no request
  // was lost or sent twice.
  EXPECT_EQ(server.connections(), 2u);
}

}  // namespace
}  // namespace vesk::compiler
