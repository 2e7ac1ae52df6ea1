#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::compiler {

enum class role { system, user, assistant };

std::string_view role_name(role r) noexcept;

// One entry of the conversation. The content is immutable and shared, so copying
// an entry (and so a whole snapshot) copies a pointer, never the text.
struct message {
  compiler::role role;
  std::shared_ptr<const std::string> content;
};

message make_message(role r, std::string content);

// The ordered, append-only conversation shared by the interface thread and the
// compile workers. Each append and each snapshot is one step under one mutex.
class conversation {
 public:
  explicit conversation(message first);

  void append(message m);
  std::vector<message> snapshot() const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<message> entries_;
};

}  // namespace vesk::compiler
