#pragma once

#include <cstddef>
#include <string>
#include <string_view>

/// UTF-8 checks and decoding; no I/O.
namespace kxltbox::utf8 {

/// True when bytes are well-formed UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
bool is_valid(std::string_view bytes);

/// Decodes bytes as UTF-8, replacing every maximal ill-formed subpart by U+FFFD (the Unicode
/// standard's recommended practice). Well-formed input is returned unchanged.
std::string decode_lossy(std::string_view bytes);

/// The largest length of at most max_bytes at which text can be cut without splitting a
/// multi-byte sequence.
std::size_t boundary_at_or_before(std::string_view text, std::size_t max_bytes);

}  // namespace kxltbox::utf8
