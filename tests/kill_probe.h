#pragma once

#include <cstddef>
#include <string>

namespace vesk::test {

// The two contents the kill probe writes in turn. Different sizes and lines, so that a
// file holding part of one, or one spliced onto the other, matches neither.
inline std::string kill_version(int which) {
  const std::string line = which == 0 ? "first = '\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC'  # version zero\n"
                                      : "second = 2 * 21  # version one, a little longer \xF0\x9F\x99\x82\n";
  const std::size_t size = (which == 0 ? 3u : 5u) << 20;
  std::string text;
  text.reserve(size + line.size());
  while (text.size() < size) text += line;
  return text;
}

}  // namespace vesk::test
