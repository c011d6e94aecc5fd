/*
 * Defines the Error exception, which carries a code and a text, and the shared constants for the
 * OPC XML-DA result codes. The message handlers throw these constants by copy, as in throw
 * Error::E_FAIL.
 */
#include "kx/information_model/opc/error.hpp"

#include <utility>

namespace kx::information_model::opc {

// Both strings are taken by value and moved in, so a caller passing temporaries copies nothing.
Error::Error(std::string code, std::string text) : code_(std::move(code)), text_(std::move(text)) {}

Error::~Error() = default;

// what() gives the code, not the text, so a log of what() shows e.g. "E_INVALIDFILTER"; the fault
// reply takes its text separately.
const char* Error::what() const noexcept { return code_.c_str(); }

// Codes starting with S_ are success codes and those starting with E_ are errors, as in OPC
// XML-DA. The code strings carry no prefix; generate_fault adds one.
const Error Error::S_CLAMP("S_CLAMP",
                         "The value written was accepted but the output was clamped");
const Error Error::S_DATAQUEUEOVERFLOW("S_DATAQUEUEOVERFLOW",
                         "Not every detected change has been returned since the server's buffer reached its limit and had to purge out the oldest data.");
const Error Error::S_UNSUPPORTEDRATE("S_UNSUPPORTEDRATE",
                         "The server does not support the requested rate but will use the closest available rate.");
const Error Error::E_ACCESS_DENIED("E_ACCESS_DENIED",
                         "The server denies access (read and/or write) to the specified item. This error is typically caused by Web Service security (e.g. globally disabled write capabilities).");
const Error Error::E_BUSY("E_BUSY",
                         "The server is currently processing another polled refresh for one or more subscriptions.");
const Error Error::E_FAIL("E_FAIL",
                         "Unspecified Error");
const Error Error::E_INVALIDCONTINUATIONPOINT("E_INVALIDCONTINUATIONPOINT",
                         "The continuation point is not valid.");
const Error Error::E_INVALIDFILTER("E_INVALIDFILTER",
                         "The filter string is not valid.");
const Error Error::E_INVALIDHOLDTIME("E_INVALIDHOLDTIME",
                         "The hold time is too long (determined by server).");
const Error Error::E_INVALIDITEMNAME("E_INVALIDITEMNAME",
                         "The item name does not conform the server's syntax.");
const Error Error::E_INVALIDITEMPATH("E_INVALIDITEMPATH",
                         "The item path does not conform the server's syntax.");
const Error Error::E_INVALIDPID("E_INVALIDPID",
                         "The property id is not valid for the item.");
const Error Error::E_NOSUBSCRIPTION("E_NOSUBSCRIPTION",
                         "An invalid subscription handle was passed to the request.");
const Error Error::E_NOTSUPPORTED("E_NOTSUPPORTED",
                         "The server does not support writing to the quality and/or timestamp.");
const Error Error::E_OUTOFMEMORY("E_OUTOFMEMORY",
                         "Ran out of memory.");
const Error Error::E_RANGE("E_RANGE",
                         "The value was out of range.");
const Error Error::E_BADTYPE("E_BADTYPE",
                         "The passed data type cannot be accepted for this item.");
const Error Error::E_READONLY("E_READONLY",
                         "The value is read only and may not be written to.");
const Error Error::E_SERVERSTATE("E_SERVERSTATE",
                         "The operation could not complete due to an abnormal server state");
const Error Error::E_TIMEDOUT("E_TIMEDOUT",
                         "The operation took to long to complete (determined by server)");
const Error Error::E_UNKNOWNITEMNAME("E_UNKNOWNITEMNAME",
                         "The item name is no longer available in the server address space.");
const Error Error::E_UNKNOWNITEMPATH("E_UNKNOWNITEMPATH",
                         "The item path is no longer available in the server address space.");
const Error Error::E_WRITEONLY("E_WRITEONLY",
                         "The value is write-only and may not be read from or returned as part of a write response.");
// This is the only code with a prefix of its own, so generate_fault writes "soap:Server" as it is
// instead of adding the OPC XML-DA prefix.
const Error Error::E_SOAP("soap:Server", "Server was unable to process request.");

} // namespace kx::information_model::opc
