/*
 * Gives the process a persistent identifier: the UUID text on the first line of the file at the
 * given path when that line has the 8-4-4-4-12 hexadecimal shape, otherwise a freshly generated
 * random UUID, written to that path atomically so the next call returns it.
 */
#include "kx/gateway/incarnation.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cctype>
#include <fstream>
#include <system_error>

#include "kx/gateway/utils/file.hpp"

namespace kx::gateway {

namespace {

namespace fs = std::filesystem;

// 8-4-4-4-12 hexadecimal digits.
bool is_uuid_text(const std::string& text) {
  if (text.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : std::isxdigit(static_cast<unsigned char>(text[i])) == 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string obtain_incarnation_id(const fs::path& path) {
  if (fs::exists(fs::status(path))) {
    std::ifstream file(path);
    std::string line;
    if (file && std::getline(file, line) && is_uuid_text(line)) {
      return std::string(line.data(), line.size());  // a copy: GCC 12 misreads the move here
    }
  }
  // A missing or unreadable file and a malformed first line all end here, and the file's content
  // is replaced by the new id.
  const std::string id = boost::uuids::to_string(boost::uuids::random_generator()());
  try {
    utils::write_file_atomically(path.string(), id);
  } catch (const std::system_error&) {
    // Only the persistence is lost.
  }
  return id;
}

}  // namespace kx::gateway
