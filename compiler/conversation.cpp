/*
 * Keeps the chat history as one vector guarded by one mutex: the constructor seeds it without
 * locking, and append, snapshot and size each lock it for their single step.
 */
#include "conversation.h"

#include <utility>

namespace vesk::compiler {

std::string_view role_name(role r) noexcept {
  switch (r) {
    case role::system: return "system";
    case role::user: return "user";
    case role::assistant: return "assistant";
  }
  return "user";
}

message make_message(role r, std::string content) {
  return {r, std::make_shared<const std::string>(std::move(content))};
}

conversation::conversation(message first) { entries_.push_back(std::move(first)); }

void conversation::append(message m) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(m));
}

std::vector<message> conversation::snapshot() const {
  std::lock_guard lock(mutex_);
  // The copy is made while locked, so the caller can keep reading it while other threads append.
  return entries_;
}

std::size_t conversation::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace vesk::compiler
