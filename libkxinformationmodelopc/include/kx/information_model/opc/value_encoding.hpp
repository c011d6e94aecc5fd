#pragma once

#include <chrono>
#include <string>

#include <Poco/AutoPtr.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>

#include "kx/information_model/structure/absolute_path.hpp"
#include "kx/information_model/structure/path.hpp"
#include "kx/information_model/structure/symbol_info.hpp"
#include "kx/information_model/structure/value.hpp"
#include "kx/information_model/structure/value_type_info.hpp"
#include "kx/information_model/utility/duration.hpp"

namespace kx::information_model::opc {

/// "xsd:<type>" for a scalar, "ArrayOf<Type>" for an array ("ArrayOfByte" for unsigned bytes).
std::string get_xsi_type_name(const ValueTypeInfo& type_info);
/// The name of an array item element ("byte" for an unsigned-byte array).
std::string get_type_name(const ValueTypeInfo& type_info);

std::string to_xml_string(signed char value);
std::string to_xml_string(unsigned char value);
std::string to_xml_string(const std::string& value);
std::string to_xml_string(const Path& value);
std::string to_xml_string(const AbsolutePath& value);
std::string to_xml_string(const SymbolInfo& value);
std::string to_xml_string(const std::chrono::system_clock::time_point& value);
std::string to_xml_string(const Duration& value);
/// The time-point text without its final "Z".
std::string to_opc_time(const std::chrono::system_clock::time_point& value);

/// Fills the element with the scalar text or the array items of the value.
template <typename T>
void convert(Poco::AutoPtr<Poco::XML::Document> document, Poco::AutoPtr<Poco::XML::Element> element,
             const Value& value);

/// Reads a value element: its text, or its OPC XML-DA item children when is_array. The text must be
/// a value of the type as a whole (XML white space around numbers allowed), else
/// std::invalid_argument "Invalid value text.".
template <typename T>
Value convert(const Poco::XML::Node* node, bool is_array);

/// The strict parse of one text; std::invalid_argument "Invalid value text." when it is none.
template <typename T>
T from_xml_string(const std::string& text);

} // namespace kx::information_model::opc
