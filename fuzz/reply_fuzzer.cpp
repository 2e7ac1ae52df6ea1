// Any bytes a service might send as a reply body: reading it never crashes, and
// whatever answer text it yields travels back out in a request unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "chat_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string content;
  try {
    content = vesk::compiler::read_reply(200, body);
  } catch (const vesk::compiler::compile_error& e) {
    if (std::string_view(e.what()).empty()) std::abort();
    return 0;
  }
  const std::string request = vesk::compiler::request_body(
      "model", {vesk::compiler::make_message(vesk::compiler::role::assistant, content)});
  const auto parsed = nlohmann::json::parse(request);
  if (parsed.at("messages").at(0).at("content").get<std::string>() != content) std::abort();
  return 0;
}
