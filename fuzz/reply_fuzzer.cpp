// Any bytes a service might send as a reply body: reading it never crashes, whatever
// answer text it yields travels back out in a request unchanged, and the text of an
// error line made from it is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "chat_client.h"

namespace {

// nlohmann's dump refuses a string that is not UTF-8.
bool is_utf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const std::string fixed = vesk::compiler::to_valid_utf8(body);
  if (!is_utf8(fixed) || vesk::compiler::to_valid_utf8(fixed) != fixed) std::abort();
  if (is_utf8(std::string(body)) && fixed != body) std::abort();

  std::string content;
  try {
    content = vesk::compiler::read_reply(200, body);
  } catch (const vesk::compiler::compile_error& e) {
    if (std::string_view(e.what()).empty()) std::abort();
    if (!is_utf8(vesk::compiler::to_valid_utf8(e.what()))) std::abort();
    return 0;
  }
  if (!is_utf8(content)) std::abort();
  const std::string request = vesk::compiler::request_body(
      "model", {vesk::compiler::make_message(vesk::compiler::role::assistant, content)});
  const auto parsed = nlohmann::json::parse(request);
  if (parsed.at("messages").at(0).at("content").get<std::string>() != content) std::abort();
  return 0;
}
