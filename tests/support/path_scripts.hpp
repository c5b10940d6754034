#pragma once
// Stand-in programs (ping, lpr, ...) as small shell scripts in a directory put first on PATH for
// the lifetime of the object; the previous PATH comes back afterwards.
#include <string>

#include "support/temp_dir.hpp"

namespace ombrix::testing {

class PathScripts {
 public:
  PathScripts();
  ~PathScripts();
  PathScripts(const PathScripts&) = delete;
  PathScripts& operator=(const PathScripts&) = delete;

  // Writes an executable script `name` whose body follows "#!/bin/sh\n".
  void add(const std::string& name, const std::string& body) const;
  const std::filesystem::path& dir() const { return dir_.path(); }
  // A PATH holding only the scripts' directory and the system's /usr/bin:/bin.
  std::string isolatedPath() const;

 private:
  TempDir dir_;
  std::string oldPath_;
};

}  // namespace ombrix::testing
