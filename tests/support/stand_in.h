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

// One scripted answer; replies are used in the order pushed, one per request.
struct scripted_reply {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // before the status line is sent
  bool drop = false;                   // close the connection without any answer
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
  // Distinct TCP connections the requests came over.
  std::size_t connections() const;

  // The body of an ordinary successful reply carrying content.
  static std::string answer(std::string_view content);

  struct impl;

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace vesk::test
