#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "kx/information_model/structure/symbol_list.hpp"
#include "kx/information_model/structure/value.hpp"
#include "kx/information_model/utility/text_buffer.hpp"

namespace kx::information_model::opc {

// Reply text written directly, byte for byte as serialize() writes the same document, into a
// std::string or a utility::TextBuffer.

/// The text with the XML escapes of an attribute value or of element text.
template <typename Out>
void append_escaped(Out& out, std::string_view text, bool attribute);
/// ` name="value"`, the value escaped.
template <typename Out>
void append_attribute(Out& out, const char* name, std::string_view value);
/// The XML declaration, the envelope's start tag with its namespaces and "<soap:Body>".
template <typename Out>
void append_envelope_start(Out& out);
template <typename Out>
void append_envelope_end(Out& out);
/// The rest of an "Items" element after its ItemName: the client handle (none when null), the
/// time when asked for, then the "Value" element (when there is a value) with the "Quality"
/// element of a value that is not good or has a limit, and the end.
template <typename Out>
void append_item_end(Out& out, const std::string* client_item_handle, bool with_time,
                     std::chrono::system_clock::time_point timestamp, const std::optional<Value>& value,
                     symbol_list::QUALITY quality = symbol_list::QUALITY::good,
                     symbol_list::LIMIT limit = symbol_list::LIMIT::none);
/// The "Value" element of the value, as AMessage::create_value builds it.
template <typename Out>
void append_value(Out& out, const Value& value);

} // namespace kx::information_model::opc
