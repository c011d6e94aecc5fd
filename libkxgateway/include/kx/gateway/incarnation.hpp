#pragma once

#include <filesystem>
#include <string>

namespace kx::gateway {

/// The incarnation identifier kept in the file at path: a random version-4 UUID in its
/// 36-character lower-case text form, stable for as long as the file exists.
/// When nothing usable is stored there (no file, an empty file, a first line that is not a UUID),
/// a new identifier is made and stored without a line end (replaced atomically, see
/// utils::write_file_atomically); a failed store only loses the persistence, the identifier is returned
/// all the same. File-system errors other than "does not exist" and a failing random source
/// pass on to the caller.
std::string obtain_incarnation_id(const std::filesystem::path& path);

}  // namespace kx::gateway
