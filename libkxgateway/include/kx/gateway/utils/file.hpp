#pragma once

#include <sys/types.h>

#include <string>

namespace kx::utils {

/// Replaces the file's content so that a crash or power cut leaves either the old or the new
/// content: the text goes to a temporary file in the same directory, is synchronised to disk and
/// renamed over the path, then the directory is synchronised. An existing file keeps its mode and
/// owner; a new file gets the given mode exactly (the umask does not apply).
/// Throws std::system_error naming the failing step; the target is then unchanged, unless only the
/// final synchronisation of the directory failed.
void write_file_atomically(const std::string& path, const std::string& text, mode_t mode = 0644);

}  // namespace kx::utils
