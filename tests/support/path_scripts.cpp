/*
 * Puts a scratch directory ahead of PATH, so scripts added there are found before installed
 * programs of the same name, also by children that inherit the environment.
 */
#include "support/path_scripts.hpp"

#include <cstdlib>

namespace ombrix::testing {

PathScripts::PathScripts() {
  const char* old = std::getenv("PATH");
  oldPath_ = old ? old : "";
  // An empty PATH gets no colon, because an empty entry would mean the current directory.
  std::string path = dir_.path().string() + (oldPath_.empty() ? "" : ":" + oldPath_);
  ::setenv("PATH", path.c_str(), 1);
}

PathScripts::~PathScripts() { ::setenv("PATH", oldPath_.c_str(), 1); }

void PathScripts::add(const std::string& name, const std::string& body) const {
  dir_.write(name, "#!/bin/sh\n" + body, std::filesystem::perms::owner_all);
}

std::string PathScripts::isolatedPath() const { return dir_.path().string() + ":/usr/bin:/bin"; }

}  // namespace ombrix::testing
