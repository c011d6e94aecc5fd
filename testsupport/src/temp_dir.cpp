/*
 * Creates a unique directory under $TMPDIR, or /tmp, and removes it with everything inside on
 * destruction. file() and write() build paths inside it, and read_file returns a whole file as
 * bytes.
 */
#include "kx/testsupport/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace kx::testsupport {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. With TMPDIR=/var/tmp the pattern becomes
  // /var/tmp/kxtest.XXXXXX.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kxtest.XXXXXX";
  // mkdtemp rewrites its argument in place, so it needs a writable, NUL-terminated buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    throw std::runtime_error("cannot create temporary directory " + pattern);
  }
  dir = buffer.data();
  // Readable for helper processes that drop privileges (the broker runs as its own user).
  std::filesystem::permissions(dir, std::filesystem::perms(0755));
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Errors are dropped so that the destructor never throws.
  std::filesystem::remove_all(dir, ignored);
}

std::string TempDir::file(const std::string& relative) const { return dir + "/" + relative; }

std::string TempDir::write(const std::string& relative, const std::string& text) const {
  const std::filesystem::path target = file(relative);
  // Missing parent directories are created, so "a/b/c.txt" works.
  std::filesystem::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) {
    throw std::runtime_error("cannot write " + target.string());
  }
  return target.string();
}

std::string read_file(const std::string& path) {
  // A missing file yields an empty string, with no error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace kx::testsupport
