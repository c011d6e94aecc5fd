#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kx::gateway {

/// Largest request body the installer reads.
inline constexpr std::size_t MAX_UPLOAD_BODY = 64 * 1024;
/// Longest password accepted for the broker accounts.
inline constexpr std::size_t MAX_PASSWORD_LENGTH = 1024;

/// The parts of a multipart body whose boundary is taken from its first line: part name -> whole
/// content, the first part of each name kept. Empty for a malformed body (no boundary line, a
/// preamble, a broken part header, a missing end) and for a part without a "Content-Disposition"
/// field holding "name"; parts after the failing one are not read.
std::optional<std::map<std::string, std::string>> read_multipart(const std::string& body);

/// True when the text is one or more PEM certificates that OpenSSL reads, with nothing but white
/// space around them.
bool is_pem_certificate_chain(const std::string& text);

/// True when the password can be handed to the password tool on its standard input: at most
/// MAX_PASSWORD_LENGTH bytes, without CR, LF or NUL.
bool is_acceptable_password(const std::string& password);

/// The develop (6 characters) and service (9 characters) password prefixes from the installer's
/// JSON settings file; empty when the file is missing, unreadable or not of that form.
std::optional<std::pair<std::string, std::string>> read_password_prefixes(const std::string& path);

/// Result of a program run by run_program.
struct ProgramResult {
  bool started = false;
  int exit_status = -1;  ///< the exit code; -1 when the program was killed, 127 when it cannot be executed
  std::string output;    ///< its standard output when captured
};

/// Runs argv[0] (looked up along PATH when it has no "/") directly, without a shell: input goes
/// to its standard input, which is then closed; its standard output is captured when asked
/// (otherwise it and standard error are the caller's); waits for its end. A umask given (0 to
/// 0777) applies to the child only; by default it keeps the caller's.
ProgramResult run_program(const std::vector<std::string>& argv, const std::string& input, bool capture_output,
                          int umask_value = -1);

}  // namespace kx::gateway
