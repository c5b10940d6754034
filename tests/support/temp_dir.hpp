/*
 * Gives a test a directory of its own, with files addressed by names relative to it. It cannot be
 * copied, since two owners would remove the same tree.
 */
#pragma once
#include <filesystem>
#include <string>

namespace ombrix::testing {

// A scratch directory removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Creates missing parent directories and replaces an existing file.
  void write(const std::string& name, const std::string& content, std::filesystem::perms perms =
                                                                      std::filesystem::perms::owner_read |
                                                                      std::filesystem::perms::owner_write) const;
  std::string read(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::filesystem::path& path);

}  // namespace ombrix::testing
