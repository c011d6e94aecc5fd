#pragma once

#include <string>

#include "kx/information_model/structure/value.hpp"

namespace kx::information_model::opc {

// Reply text written directly, byte for byte as serialize() writes the same document.

/// The text with the XML escapes of an attribute value or of element text.
void append_escaped(std::string& out, const std::string& text, bool attribute);
/// ` name="value"`, the value escaped.
void append_attribute(std::string& out, const char* name, const std::string& value);
/// The XML declaration, the envelope's start tag with its namespaces and "<soap:Body>".
void append_envelope_start(std::string& out);
void append_envelope_end(std::string& out);
/// The "Value" element of the value, as AMessage::create_value builds it.
void append_value(std::string& out, const Value& value);

} // namespace kx::information_model::opc
