// An update package (a header line, then a bzip2 tar) unpacked into a staging directory and its
// tree checked against the manifest it carries, as the updater does. Nothing lands outside the
// staging directory, and a tree the check lets pass holds no device, FIFO or socket and no link
// that resolves outside it.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "fuzz_check.hpp"
#include "update_tools.hpp"

namespace update_package_fuzz {

namespace fs = std::filesystem;
namespace tools = kx::gateway::update_tools;

namespace {

bool within(const fs::path& path, const fs::path& base) {
  const auto relative = path.lexically_relative(base);
  return !relative.empty() && *relative.begin() != "..";
}

void check_tree(const fs::path& base) {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(base, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const auto type = it->symlink_status().type();
    kx::fuzz::check(type == fs::file_type::directory || type == fs::file_type::regular ||
                        type == fs::file_type::symlink,
                    "a passed tree holds only directories, files and links");
    if (type == fs::file_type::symlink) {
      std::error_code ignored;
      kx::fuzz::check(within(fs::weakly_canonical(it->path(), ignored), base), "a passed link stays inside");
    }
  }
}

}  // namespace

KX_FUZZ_TARGET(update_package) {
  const fs::path work = kx::fuzz::fuzz_root() + "/work";
  const fs::path package = kx::fuzz::fuzz_root() + "/package";
  const fs::path staging = work / "staging";
  std::error_code ignored;
  fs::remove_all(work, ignored);
  fs::create_directories(staging);
  kx::fuzz::write_input("/package", data, size);
  const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
  kx::fuzz::check(fd >= 0, "the package opens");
  const bool unpacked = tools::unpack_package_stream(fd, staging);
  ::close(fd);
  kx::fuzz::check(std::distance(fs::directory_iterator(work), fs::directory_iterator()) == 1,
                  "nothing is unpacked beside the staging directory");
  if (!unpacked) return 0;
  std::ifstream manifest_file(staging / "update.manifest", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(manifest_file)), std::istreambuf_iterator<char>());
  const auto manifest = tools::parse_manifest(text);
  if (!manifest) return 0;
  const fs::path base = fs::canonical(staging);
  if (tools::check_staged_tree(staging, *manifest, {}).empty()) check_tree(base);
  return 0;
}

}  // namespace update_package_fuzz
