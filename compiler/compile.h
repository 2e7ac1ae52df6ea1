#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "chat_client.h"
#include "conversation.h"

namespace vesk::compiler {

inline constexpr const char* KEY_FILE = "api_key.vq";
inline constexpr const char* OUTPUT_FILE = "other/output.py";

// A failure that ends start-up; what() names the file and the reason.
class startup_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The service as this build was configured to reach it.
service build_service();

// The key file's content without surrounding white space; refuses a key with a
// control character inside, which would smuggle extra lines into every request header.
std::string read_key(const std::filesystem::path& key_file);

// Replaces OUTPUT_FILE in one step: a reader sees the old file or the new one, never half.
// LF becomes CR LF on Windows. Throws std::runtime_error when nothing could be written.
void save_output(const std::string& text);

// The compile side of the process: API_KEY, API_URL and chat, created once at start-up.
// Workers share ownership, so a worker still waiting on the service at exit touches
// nothing that is being destroyed.
class compiler_state : public std::enable_shared_from_this<compiler_state> {
 public:
  // The start-up operation: reads the key file and seeds chat with the rules message.
  static std::shared_ptr<compiler_state> start_up(service svc, const std::filesystem::path& key_file = KEY_FILE);

  // On the interface thread: blank text does nothing; otherwise appends a "user"
  // entry and starts a detached compile worker, returning before any network activity.
  void send(std::string text);

  // The body of one compile worker.
  void api();

  // Blocks until no worker is running; for tests and benchmarks, never the window.
  void wait_idle();

  const std::string API_KEY;
  const std::string API_URL;
  conversation chat;

 private:
  compiler_state(service svc, std::string key);

  const service service_;
  connection_cache connections_;
  std::mutex workers_mutex_;
  std::condition_variable workers_done_;
  int workers_ = 0;
};

}  // namespace vesk::compiler
