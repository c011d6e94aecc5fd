#pragma once

// Shared by the XML-RPC reply targets: a conversion of a parsed reply either gives its record
// or throws the family's exception; the client library's type error never leaves it.

#include <xmlrpcpp/XmlRpcValue.h>

namespace kx::fuzz {

template <typename FamilyException, typename F>
void converted(const XmlRpc::XmlRpcValue& reply, F&& convert) {
  XmlRpc::XmlRpcValue copy = reply;
  try {
    convert(copy);
  } catch (const FamilyException&) {
  }
}

}  // namespace kx::fuzz
