#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::test {

// How the stand-in's certificate relates to what the client trusts.
enum class certificate {
  trusted,     // signed by the CA at ca_file(), for 127.0.0.1 and localhost
  untrusted,   // signed by another CA that the client does not know
  wrong_host,  // signed by the trusted CA, but for another host name
};

// How a reply goes wrong after its status line. Every pause ends when the stand-in is destroyed.
enum class fault {
  none,
  drop_mid_body,   // the headers and half the body, then the TCP connection is cut
  stall_mid_body,  // the headers and half the body, then nothing for `stall`, then the rest
  long_length,     // Content-Length counts `length` bytes (twice the body if 0); the body, then a close
  short_length,    // Content-Length counts `length` bytes (half the body if 0); the whole body is sent
  endless,         // a chunked body: `body`, then filler until the client hangs up
  gigantic,        // Content-Length counts `length` bytes: `body`, then filler until the client hangs up
};

// One scripted answer; replies are used in the order pushed, one per request.
struct scripted_reply {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // before the status line is sent
  bool drop = false;                   // close the connection without any answer
  test::fault fault = test::fault::none;
  std::chrono::milliseconds stall{0};  // stall_mid_body: how long nothing comes
  std::size_t length = 0;              // the Content-Length that long_length, short_length and gigantic declare
};

struct recorded_request {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  int remote_port = 0;  // one per TCP connection

  std::string header(const std::string& lower_name) const;
};

// A chat-completions stand-in over real TLS on 127.0.0.1 and an ephemeral port,
// with a CA and server certificate made when it starts.
class stand_in {
 public:
  explicit stand_in(certificate cert = certificate::trusted);
  ~stand_in();
  stand_in(const stand_in&) = delete;
  stand_in& operator=(const stand_in&) = delete;

  // https://127.0.0.1:PORT/openai/v1/chat/completions
  std::string url() const;
  // PEM file of the CA that signs the trusted certificate.
  std::string ca_file() const;

  void push(scripted_reply reply);
  // With no reply scripted, the stand-in answers answer("print(1)").
  std::vector<recorded_request> requests() const;
  // Waits until at least count requests have come in; false when the wait ran out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(3)) const;
  // Distinct TCP connections the requests came over.
  std::size_t connections() const;
  // Body bytes handed to the sockets so far, over all replies.
  std::size_t body_bytes_sent() const;

  // The body of an ordinary successful reply carrying content.
  static std::string answer(std::string_view content);

  struct impl;

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace vesk::test
