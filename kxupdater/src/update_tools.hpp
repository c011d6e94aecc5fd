#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kx::gateway::update_tools {

/// Runs the program with the arguments directly (no shell), in cwd when not empty, with standard
/// input from stdin_fd (-1: /dev/null). Standard output is collected into output when given and
/// goes to this process's standard output otherwise. Returns the exit status, 128 + signal for a
/// program ended by a signal, 127 when it could not be started, -1 for an empty argv.
int run_tool(const std::vector<std::string>& argv, const std::string& cwd = "", int stdin_fd = -1,
             std::string* output = nullptr);

/// Copies the stream from source_fd to a tar that unpacks a bzip2 archive into the directory,
/// leaving out exactly the first line (the package header) with bounded memory. A stream without a
/// line feed hands nothing to tar. True when tar exits with status 0.
bool unpack_package_stream(int source_fd, const std::filesystem::path& directory);

/// curl of the URL piped into unpack_package_stream. The children are always reaped.
bool download_and_unpack(const std::string& url, const std::filesystem::path& directory);

/// The first line of a file without its line feed, read from its first max_bytes; empty when the
/// file cannot be read or no line feed lies within them.
std::string read_first_line(const std::filesystem::path& file, std::size_t max_bytes = 4096);

/// One line of a sha256sum check file.
struct ManifestEntry {
  std::string digest;
  /// Normalised relative name inside the staging directory.
  std::string name;
};

/// Reads a check file: lines of 64 hexadecimal digits, a blank, a blank or "*", and a relative name
/// that stays inside the directory; each line ended by a line feed (the last one may lack it).
/// Empty on any other content, or on a text longer than 1 MiB.
std::optional<std::vector<ManifestEntry>> parse_manifest(std::string_view text);

/// Why the unpacked tree may not be installed, empty when it may: a device, FIFO or socket, a link
/// whose target is absolute or leaves the directory, or a regular file the manifest does not list
/// (the manifest, its signature and the certificate excepted). Top-level entries named in
/// ignored are not looked at.
std::string check_staged_tree(const std::filesystem::path& directory,
                              const std::vector<ManifestEntry>& manifest,
                              const std::set<std::string>& ignored);

/// Removes the links "version" and "boot.scr", then (only when that worked) every entry whose name
/// does not begin with a point, with rm. Fills kept with the names left. A missing directory is
/// clean.
bool clean_directory(const std::filesystem::path& directory, std::set<std::string>* kept);

}  // namespace kx::gateway::update_tools
