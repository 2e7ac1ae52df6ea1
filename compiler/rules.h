#pragma once

#include <string_view>

namespace vesk::compiler {

// The system message that defines Vesk, byte for byte as compiler/rules.txt.
std::string_view rules_message() noexcept;

}  // namespace vesk::compiler
