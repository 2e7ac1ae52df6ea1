#include "stand_in.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "certificates.h"

namespace vesk::test {

namespace {

// Appended to the port by url(); the handlers themselves match any path.
constexpr const char* CHAT_PATH = "/openai/v1/chat/completions";

// Lower-cases byte by byte; the cast to unsigned char keeps tolower defined for bytes above 127.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// httplib files these among the request headers; they never came over the wire.
bool added_by_httplib(const std::string& lower_name) {
  return lower_name == "remote_addr" || lower_name == "remote_port" || lower_name == "local_addr" ||
         lower_name == "local_port";
}

// Header names are lower-cased so header() finds them under one spelling, and the multimap keeps
// repeated headers. remote_port is what connections() uses to tell TCP connections apart.
recorded_request record(const httplib::Request& req) {
  recorded_request r;
  r.method = req.method;
  r.path = req.path;
  for (const auto& [name, value] : req.headers) {
    auto lower_name = lower(name);
    if (!added_by_httplib(lower_name)) r.headers.emplace(std::move(lower_name), value);
  }
  r.body = req.body;
  r.remote_port = req.remote_port;
  return r;
}

// Shuts the TCP connection under httplib's feet: the client sees the stream end
// before a status line. httplib's own write then fails and it closes the socket.
void drop_connection(const httplib::Request& req) {
  // SSL_get_fd gives the descriptor under the TLS session. shutdown rather than close leaves the
  // descriptor itself in place for httplib, and a negative result skips the call.
  const int fd = SSL_get_fd(req.ssl);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Writing to a connection the stand-in dropped must not end the test process.
void ignore_sigpipe() {
  // The SIG_IGN setting covers the whole process, so doing it once is enough however many
  // instances are made.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

// Returns one of the values stored under the name, or an empty string when there is none. The name
// must already be lower case, because record() stores names that way.
std::string recorded_request::header(const std::string& lower_name) const {
  const auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

// Shared by the server threads and the test thread: script, requests, stopping and ca_path are
// guarded by mutex, while listen_returned and sent are atomics read without it.
struct stand_in::impl {
  key_pair ca;
  key_pair server_identity;
  std::unique_ptr<httplib::SSLServer> server;
  int port = -1;
  std::thread listener;
  // Set by the listener thread once listen_after_bind returns, so the constructor can tell an
  // accept loop that already ended from one that has not started yet.
  std::atomic<bool> listen_returned = false;

  std::mutex mutex;
  std::condition_variable stopping_changed;  // cuts a scripted delay short at shutdown
  bool stopping = false;
  std::deque<scripted_reply> script;
  std::vector<recorded_request> requests;
  std::string ca_path;
  // Body bytes that sink.write accepted, summed over all replies; empty replies set without a
  // provider add nothing.
  std::atomic<std::size_t> sent = 0;

  void handle(const httplib::Request& req, httplib::Response& res);
  void send(scripted_reply reply, int fd, httplib::Response& res);
  // Waits for d; true when the stand-in began to stop instead.
  bool pause(std::chrono::milliseconds d);
  bool write(httplib::DataSink& sink, const char* data, std::size_t size);
};

// wait_for with a predicate returns the predicate's value when it ends, so a zero duration simply
// reads stopping under the lock. The endless and gigantic providers use it that way.
bool stand_in::impl::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex);
  return stopping_changed.wait_for(lock, d, [this] { return stopping; });
}

// Every provider writes through here, so body_bytes_sent() counts only bytes the sink accepted.
bool stand_in::impl::write(httplib::DataSink& sink, const char* data, std::size_t size) {
  if (!sink.write(data, size)) return false;
  sent += size;
  return true;
}

void stand_in::impl::handle(const httplib::Request& req, httplib::Response& res) {
  scripted_reply reply;
  {
    std::unique_lock lock(mutex);
    // Recorded before a reply is chosen, so dropped and delayed requests still appear in
    // requests() at once.
    requests.push_back(record(req));
    if (script.empty()) {
      reply.body = answer("print(1)");
    } else {
      reply = std::move(script.front());
      script.pop_front();
    }
    // The delay is waited on the condition variable, which releases the mutex meanwhile so push()
    // and requests() keep working. If the destructor sets stopping first, the reply becomes a drop
    // instead of being sent late.
    if (stopping_changed.wait_for(lock, reply.delay, [this] { return stopping; })) reply.drop = true;
  }
  if (reply.drop) {
    drop_connection(req);
    // The socket is already shut down, so this status only goes into a write that fails.
    res.status = 500;
    return;
  }
  // The descriptor is read now because the providers run after handle returns, and the
  // drop_mid_body provider shuts it down directly.
  send(std::move(reply), SSL_get_fd(req.ssl), res);
}

// Bodies go out through a content provider, the one place that decides how the
// bytes after the headers are written. A provider that returns false makes httplib
// close the connection.
void stand_in::impl::send(scripted_reply reply, int fd, httplib::Response& res) {
  res.status = reply.status;
  const std::string& type = reply.content_type;
  // An empty body with no fault goes out as plain content with no provider, so it adds nothing to
  // sent.
  if (reply.body.empty() && reply.fault == fault::none) {
    res.set_content(std::string(), type);
    return;
  }
  // httplib keeps the provider lambdas and calls them after send returns, so the body moves into a
  // shared_ptr that every copy of a lambda shares.
  auto body = std::make_shared<const std::string>(std::move(reply.body));
  const std::size_t size = body->size();
  // One 64 KiB block, made once per process and reused for every filler write.
  static const std::string filler(64 * 1024, 'x');

  switch (reply.fault) {
    case fault::none:
      res.set_content_provider(size, type,
                               [this, body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return write(sink, body->data() + offset, length);
                               });
      break;
    case fault::drop_mid_body:
    case fault::stall_mid_body: {
      const bool drop = reply.fault == fault::drop_mid_body;
      const auto stall = reply.stall;
      const auto provider = [=, this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        // Example: a 10-byte body has half 5. The call at offset 0 writes bytes 0 to 4; the next
        // call, at offset 5, either shuts the socket or stalls and then writes the rest.
        const std::size_t half = size / 2;
        if (offset < half) return write(sink, body->data() + offset, half - offset);
        if (drop) {
          ::shutdown(fd, SHUT_RDWR);
          return false;
        }
        // pause returns true when stopping was set, so during shutdown the rest of the body is
        // never written.
        if (pause(stall)) return false;
        return write(sink, body->data() + offset, length);
      };
      res.set_content_provider(size, type, provider);
      break;
    }
    case fault::long_length:
      // A 10-byte body with length 0 declares 20. The first call writes all 10, the call at offset
      // 10 returns false, and the connection closes with 10 declared bytes never sent.
      res.set_content_provider(reply.length ? reply.length : 2 * size, type,
                               [this, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset >= body->size()) return false;
                                 return write(sink, body->data() + offset, body->size() - offset);
                               });
      break;
    case fault::short_length:
      // httplib stops asking once the declared length is out, so everything goes in one write.
      res.set_content_provider(reply.length ? reply.length : size / 2, type,
                               [this, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // Only the call at offset 0 writes. With a 10-byte body and
                                 // length 0, Content-Length says 5 but all 10 bytes go out.
                                 return offset == 0 && write(sink, body->data(), body->size());
                               });
      break;
    case fault::endless:
      // Chunked, so no length is declared. After the body, each call adds 64 KiB of filler until
      // stopping is set or the sink refuses a write.
      res.set_chunked_content_provider(type, [this, body](std::size_t offset, httplib::DataSink& sink) {
        if (offset < body->size()) return write(sink, body->data() + offset, body->size() - offset);
        return !pause(std::chrono::milliseconds(0)) && write(sink, filler.data(), filler.size());
      });
      break;
    case fault::gigantic:
      res.set_content_provider(reply.length, type,
                               [this, body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 // Filler past the body is capped by both the length httplib still
                                 // asks for and the 64 KiB block, so the stream can stop at the
                                 // declared Content-Length.
                                 if (offset < body->size())
                                   return write(sink, body->data() + offset, body->size() - offset);
                                 return !pause(std::chrono::milliseconds(0)) &&
                                        write(sink, filler.data(), std::min(length, filler.size()));
                               });
      break;
  }
}

stand_in::stand_in(certificate cert) : impl_(std::make_unique<impl>()) {
  ignore_sigpipe();
  impl& s = *impl_;
  // The signing CA is made for every kind of certificate, because ca_file() writes it out
  // whichever certificate the server presents.
  s.ca = make_ca("Vesk test CA");
  switch (cert) {
    case certificate::trusted:
      s.server_identity = make_server_certificate(s.ca, "localhost", "IP:127.0.0.1,DNS:localhost");
      break;
    case certificate::untrusted:
      // The other CA's key_pair is a temporary that goes once it has signed; only the server
      // certificate it signed is kept.
      s.server_identity =
          make_server_certificate(make_ca("Vesk stranger CA"), "localhost", "IP:127.0.0.1,DNS:localhost");
      break;
    case certificate::wrong_host:
      s.server_identity = make_server_certificate(s.ca, "other.invalid", "DNS:other.invalid");
      break;
  }

  s.server = std::make_unique<httplib::SSLServer>(s.server_identity.cert.get(), s.server_identity.key.get());
  if (!s.server->is_valid()) throw std::runtime_error("stand-in: the TLS context would not take the certificate");
  // An idle kept-alive connection holds a server thread; keep that short so shutdown is quick.
  s.server->set_keep_alive_timeout(1);
  s.server->set_tcp_nodelay(true);  // no 40 ms Nagle wait against the client's delayed ACK
  // Captures impl by reference; impl sits behind a unique_ptr, so its address stays fixed for the
  // server threads.
  const auto handler = [&s](const httplib::Request& req, httplib::Response& res) { s.handle(req, res); };
  // Every method on every path goes to handle, so the script decides each answer rather than the
  // router.
  s.server->Get(".*", handler);
  s.server->Post(".*", handler);
  s.server->Put(".*", handler);
  s.server->Patch(".*", handler);
  s.server->Delete(".*", handler);
  s.server->Options(".*", handler);

  // bind_to_any_port picks a free ephemeral port and returns it, or a value at or below zero on
  // failure.
  s.port = s.server->bind_to_any_port("127.0.0.1");
  if (s.port <= 0) throw std::runtime_error("stand-in: cannot bind a port on 127.0.0.1");
  // listen_returned is set even when listen_after_bind fails at once, which ends the wait loop
  // below.
  s.listener = std::thread([&s] {
    s.server->listen_after_bind();
    s.listen_returned = true;
  });
  // stop() does nothing before the accept loop runs, and the destructor would then wait forever.
  while (!s.server->is_running() && !s.listen_returned) std::this_thread::yield();
  // Not running here means listen already returned, so the thread has finished and join does not
  // block.
  if (!s.server->is_running()) {
    s.listener.join();
    throw std::runtime_error("stand-in: the server would not listen");
  }
}

// Order matters: setting stopping and notifying first ends any delay, stall or filler loop in the
// handlers, so stop() and the join do not wait out scripted timings.
stand_in::~stand_in() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopping_changed.notify_all();
  impl_->server->stop();
  if (impl_->listener.joinable()) impl_->listener.join();
  // The error_code form keeps a removal failure from throwing out of the destructor.
  if (!impl_->ca_path.empty()) {
    std::error_code ec;
    std::filesystem::remove(impl_->ca_path, ec);
  }
}

std::string stand_in::url() const { return "https://127.0.0.1:" + std::to_string(impl_->port) + CHAT_PATH; }

// Writes the CA as PEM on the first call and returns the same path afterwards; the mutex keeps two
// callers from making two files.
std::string stand_in::ca_file() const {
  std::lock_guard lock(impl_->mutex);
  if (impl_->ca_path.empty()) {
    std::string path = (std::filesystem::temp_directory_path() / "vesk-test-ca-XXXXXX").string();
    // mkstemp fills in the XXXXXX in place, which is why path.data() is passed. The descriptor is
    // closed only so that ofstream can reopen the name.
    const int fd = mkstemp(path.data());
    if (fd < 0) throw std::runtime_error("stand-in: cannot make a file for the CA certificate");
    ::close(fd);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << to_pem(impl_->ca.cert.get());
    // flush() returns the stream, which tests false if any write or the flush failed; the partial
    // file is removed before throwing.
    if (!out.flush()) {
      std::filesystem::remove(path);
      throw std::runtime_error("stand-in: cannot write " + path);
    }
    impl_->ca_path = std::move(path);
  }
  return impl_->ca_path;
}

void stand_in::push(scripted_reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->script.push_back(std::move(reply));
}

// A copy taken under the lock, so the caller can read it while handlers keep appending.
std::vector<recorded_request> stand_in::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

// Polls, because recording a request wakes no one.
bool stand_in::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  // The count is checked before the deadline, so a count already reached returns true even with a
  // zero limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (requests().size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Counts distinct client ports over every request ever recorded: requests from ports 50001, 50001
// and 50002 count as two connections.
std::size_t stand_in::connections() const {
  std::lock_guard lock(impl_->mutex);
  std::set<int> ports;
  for (const auto& r : impl_->requests) ports.insert(r.remote_port);
  return ports.size();
}

// Reads the atomic without the mutex, while providers may still be adding to it.
std::size_t stand_in::body_bytes_sent() const { return impl_->sent; }

// A chat-completion body whose single choice carries content as the assistant message; created is
// fixed at 0, so equal content always gives equal text.
std::string stand_in::answer(std::string_view content) {
  const nlohmann::json reply = {
      {"id", "chatcmpl-stand-in"},
      {"object", "chat.completion"},
      {"created", 0},
      {"model", "stand-in"},
      {"choices",
       {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}}},
  };
  // dump() with no indent gives compact JSON on one line.
  return reply.dump();
}

}  // namespace vesk::test
