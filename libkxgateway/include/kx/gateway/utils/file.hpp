#pragma once

#include <sys/types.h>

#include <cstddef>
#include <stdexcept>
#include <string>

namespace kx::utils {

/// Thrown by read_file for a file larger than its bound.
class FileTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The whole content of the file at path, which may hold at most max_bytes. Never waits: a FIFO
/// or device is read without blocking (a FIFO without a writer reads as empty).
/// Throws FileTooLarge "<path> is larger than <max_bytes> bytes" past the bound, and
/// std::system_error "cannot read <path>" (with the errno: ENOENT for a missing file, EISDIR for
/// a directory, EAGAIN for a source with nothing to read yet) when it cannot be opened or read.
std::string read_file(const std::string& path, std::size_t max_bytes);

/// Replaces the file's content so that a crash or power cut leaves either the old or the new
/// content: the text goes to a temporary file in the same directory, is synchronised to disk and
/// renamed over the path, then the directory is synchronised. An existing file keeps its mode and
/// owner; a new file gets the given mode exactly (the umask does not apply).
/// Throws std::system_error naming the failing step; the target is then unchanged, unless only the
/// final synchronisation of the directory failed.
void write_file_atomically(const std::string& path, const std::string& text, mode_t mode = 0644);

/// Puts a complete file that a tool has written beside the target (same directory) in the
/// target's place with the same guarantee: the written file is synchronised, renamed over the
/// path, then the directory is synchronised. Throws std::system_error naming the failing step;
/// the written file is then removed and the target unchanged, unless only the final
/// synchronisation of the directory failed.
void commit_file_atomically(const std::string& written, const std::string& path);

}  // namespace kx::utils
