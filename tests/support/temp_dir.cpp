/*
 * Makes a uniquely named scratch directory, writes and reads whole files below it, and removes the
 * tree in a destructor that reports no errors.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace ombrix::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ombrix-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable copy that ends in a null.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken permissions off the directory; without them the removal could fail.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content, std::filesystem::perms perms) const {
  auto p = path_ / name;
  std::filesystem::create_directories(p.parent_path());
  {
    // The inner scope closes and flushes the file before its permissions change.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
  }
  std::filesystem::permissions(p, perms);
}

std::string TempDir::read(const std::string& name) const { return readFile(path_ / name); }

std::string readFile(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace ombrix::testing
