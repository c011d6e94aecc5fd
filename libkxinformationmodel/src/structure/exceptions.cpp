/*
 * Each message is built once, at construction, by prefixing the offending text or path; what()
 * returns a pointer into that stored message, valid while the exception lives.
 */
#include "kx/information_model/exceptions.hpp"

#include "kx/information_model/structure/path.hpp"

namespace kx::information_model {

InvalidPathException::InvalidPathException(const std::string& text) : message_("Invalid path: " + text) {}

const char* InvalidPathException::what() const noexcept { return message_.c_str(); }

PathNotFoundException::PathNotFoundException(const Path& path) : message_("Path not found: " + path.as_string()) {}

const char* PathNotFoundException::what() const noexcept { return message_.c_str(); }

} // namespace kx::information_model
