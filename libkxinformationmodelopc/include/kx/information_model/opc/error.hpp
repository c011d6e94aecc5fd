/*
 * An exception that carries an OPC XML-DA result code and its text, which are answered as a SOAP
 * fault. The static members are the predefined codes.
 */
#pragma once

#include <exception>
#include <string>

namespace kx::information_model::opc {

/// An OPC XML-DA result code with its text; answered as a SOAP fault.
class Error : public std::exception {
public:
  Error(std::string code, std::string text);
  ~Error() override;

  const char* what() const noexcept override;
  const std::string& get_error_code() const noexcept { return code_; }
  const std::string& get_error_text() const noexcept { return text_; }

  // Throwing one of these shared constants throws a copy of it, so the constant itself is never
  // changed.
  static const Error S_CLAMP;
  static const Error S_DATAQUEUEOVERFLOW;
  static const Error S_UNSUPPORTEDRATE;
  static const Error E_ACCESS_DENIED;
  static const Error E_BUSY;
  static const Error E_FAIL;
  static const Error E_INVALIDCONTINUATIONPOINT;
  static const Error E_INVALIDFILTER;
  static const Error E_INVALIDHOLDTIME;
  static const Error E_INVALIDITEMNAME;
  static const Error E_INVALIDITEMPATH;
  static const Error E_INVALIDPID;
  static const Error E_NOSUBSCRIPTION;
  static const Error E_NOTSUPPORTED;
  static const Error E_OUTOFMEMORY;
  static const Error E_RANGE;
  static const Error E_BADTYPE;
  static const Error E_READONLY;
  static const Error E_SERVERSTATE;
  static const Error E_TIMEDOUT;
  static const Error E_UNKNOWNITEMNAME;
  static const Error E_UNKNOWNITEMPATH;
  static const Error E_WRITEONLY;
  static const Error E_SOAP;

private:
  // A qualified name: an OPC XML-DA code carries the prefix "xmlda", which the fault's envelope
  // binds.
  std::string code_;
  std::string text_;
};

} // namespace kx::information_model::opc
