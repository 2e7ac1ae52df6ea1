#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "conversation.h"

namespace vesk::compiler {

// Where and how one compile talks to the chat-completions service.
struct service {
  std::string url;  // API_URL
  std::string model;
  std::string ca_file;  // PEM file of trusted CAs; empty means the system trust store
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // No bytes for this long ends the exchange; a slow, long answer is never cut off.
  std::chrono::milliseconds stall_timeout{std::chrono::minutes(5)};
  std::size_t max_reply_bytes = std::size_t{64} << 20;
};

// A failed exchange; what() is the description written after "Error: ".
class compile_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// {"model":...,"messages":[{"role":...,"content":...},...]} in exactly that member order.
std::string request_body(std::string_view model, const std::vector<message>& messages);

// The text at choices[0].message.content, or a compile_error saying why there is none.
// Bytes that are not UTF-8 and escapes of lone surrogates come out as U+FFFD.
std::string read_reply(long status, std::string_view body);

// text with each byte sequence that is not UTF-8 made U+FFFD, so an error line that quotes
// a broken reply is still a line of text.
std::string to_valid_utf8(std::string_view text);

// Every occurrence of secret replaced, so a key echoed by a service never reaches a file.
std::string mask(std::string text, std::string_view secret);

struct http_reply {
  long status = 0;
  std::string body;
};

// Connections and TLS sessions kept between compiles, safe to use from every worker.
class connection_cache {
 public:
  connection_cache();
  ~connection_cache();
  connection_cache(const connection_cache&) = delete;
  connection_cache& operator=(const connection_cache&) = delete;

  struct impl;
  impl& get() { return *impl_; }

 private:
  std::unique_ptr<impl> impl_;
};

// One POST of body to svc.url; a transport failure throws compile_error.
// The request is never sent twice: a reused connection that dies is not retried.
http_reply post(const service& svc, std::string_view key, std::string_view body,
                connection_cache* cache);

}  // namespace vesk::compiler
