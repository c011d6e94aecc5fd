#pragma once

#include <string>

namespace kx::testsupport {

/// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return dir; }
  /// path() + "/" + relative.
  std::string file(const std::string& relative) const;
  /// Writes text to path() + "/" + relative, creating parent directories; returns the full path.
  std::string write(const std::string& relative, const std::string& text) const;

 private:
  std::string dir;
};

/// Reads a whole file; empty when it cannot be opened.
std::string read_file(const std::string& path);

}  // namespace kx::testsupport
