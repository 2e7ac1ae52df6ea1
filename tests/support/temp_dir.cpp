/*
 * Gives each test a private folder. The constructor makes a unique one with mkdtemp, adds other/
 * unless told not to, remembers the old working directory and changes into the new one. The
 * destructor goes back, restores owner permissions and deletes the tree. The helpers resolve each
 * relative path against the folder rather than the current directory.
 */
#include "temp_dir.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace vesk::test {

temp_workdir::temp_workdir(bool with_other) : previous_(std::filesystem::current_path()) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vesk-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the buffer in place and creates the folder.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
  // canonical resolves any symbolic links in the temporary path, so path() is absolute and
  // link-free.
  path_ = std::filesystem::canonical(pattern);
  if (with_other) std::filesystem::create_directory(path_ / "other");
  std::filesystem::current_path(path_);
}

temp_workdir::~temp_workdir() {
  std::error_code ec;
  // The error_code overloads keep the destructor from throwing; any failure only leaves the folder
  // behind.
  std::filesystem::current_path(previous_, ec);
  // Give back write permission a test may have taken away, so the folder can go.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

void temp_workdir::write(const std::filesystem::path& relative, std::string_view bytes) const {
  std::ofstream out(path_ / relative, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // An open failure, for example a missing parent folder, also leaves the stream failed, so it is
  // reported here.
  if (!out) throw std::runtime_error("cannot write " + (path_ / relative).string());
}

std::string temp_workdir::read(const std::filesystem::path& relative) const { return read_file(path_ / relative); }

bool temp_workdir::exists(const std::filesystem::path& relative) const {
  return std::filesystem::exists(path_ / relative);
}

std::vector<std::string> temp_workdir::list(const std::filesystem::path& relative) const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path_ / relative))
    names.push_back(entry.path().filename().string());
  // directory_iterator yields entries in no set order, so sorting keeps comparisons against a
  // fixed list stable.
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  // Binary mode and istreambuf_iterator return the bytes unchanged, NULs and carriage returns
  // included.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace vesk::test
