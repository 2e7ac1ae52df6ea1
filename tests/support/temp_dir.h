#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::test {

// A fresh temporary folder made the working directory for the life of the object,
// laid out as the workbench expects: other/ (unless told not to) and nothing else.
class temp_workdir {
 public:
  explicit temp_workdir(bool with_other = true);
  ~temp_workdir();
  temp_workdir(const temp_workdir&) = delete;
  temp_workdir& operator=(const temp_workdir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Relative paths are taken from the folder.
  void write(const std::filesystem::path& relative, std::string_view bytes) const;
  std::string read(const std::filesystem::path& relative) const;
  bool exists(const std::filesystem::path& relative) const;
  // Names of the entries of a sub-folder, sorted; shows stray temporary files.
  std::vector<std::string> list(const std::filesystem::path& relative = "other") const;

 private:
  std::filesystem::path previous_;
  std::filesystem::path path_;
};

// Reads a whole file as bytes; throws when it cannot.
std::string read_file(const std::filesystem::path& path);

}  // namespace vesk::test
