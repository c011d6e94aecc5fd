#pragma once

#include <cstddef>
#include <string>

#include <Poco/AutoPtr.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Node.h>

namespace kx::information_model::opc {

/// Builds the namespace-aware document of plain markup directly: elements, attributes, namespace
/// declarations, text without references, an optional UTF-8 version 1.0 declaration, ASCII only,
/// no carriage returns, at most max_depth deep. Returns null for anything else, well-formed or
/// not, which is left to the full parser; what it returns is what the full parser builds.
Poco::AutoPtr<Poco::XML::Document> parse_plain_xml(const char* data, std::size_t size, int max_depth);

/// Every node of the tree with its names, namespace, value and attributes, in document order:
/// two parses agree when their outlines are equal.
std::string outline(const Poco::XML::Node& node);

} // namespace kx::information_model::opc
