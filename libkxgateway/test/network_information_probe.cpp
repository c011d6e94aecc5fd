// Prints what NetworkInformation reports, one line per question, for tests that run it inside a
// network namespace. Arguments: interface names for the MAC address and gateway questions.

#include <iostream>
#include <string>

#include "kx/gateway/network_information.hpp"
#include "kx/gateway/utils/exception_text.hpp"

namespace {

using kx::gateway::NetworkInformation;
using kx::gateway::Protocols;

// Prints one line per interface that get_addresses returns, as "label
// name=first/second,first/second", with each pair's two parts joined by "/".
void print_addresses(const std::string& label, Protocols selector) {
  for (const auto& [name, pairs] : NetworkInformation::get_addresses(selector)) {
    std::cout << label << " " << name << "=";
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      std::cout << (i == 0 ? "" : ",") << pairs[i].first << "/" << pairs[i].second;
    }
    std::cout << "\n";
  }
}

}  // namespace

// The function try block catches any exception from the questions below, so the process ends with
// status 1 and the error text instead of terminating.
int main(int argc, char** argv) try {
  for (int i = 1; i < argc; ++i) {
    std::cout << "mac " << argv[i] << "=" << NetworkInformation::get_mac_address(argv[i]) << "\n";
    std::cout << "gateway " << argv[i] << "=" << NetworkInformation::get_default_gateway(argv[i])
              << "\n";
  }
  std::cout << "nameservers=";
  const auto servers = NetworkInformation::get_nameservers();
  for (std::size_t i = 0; i < servers.size(); ++i) {
    std::cout << (i == 0 ? "" : ",") << servers[i];
  }
  std::cout << "\n";
  // The three selectors print in a fixed order, ipv4 then ipv6 then "any", and the namespace test
  // compares lines in that order.
  print_addresses("ipv4", Protocols::IPv4);
  print_addresses("ipv6", Protocols::IPv6);
  // The value 2 is passed straight through as a Protocols. The namespace test expects these lines
  // to list IPv4 and IPv6 pairs together.
  print_addresses("any", static_cast<Protocols>(2));
  return 0;
} catch (...) {
  // Standard output is flushed first, so the lines printed before the failure come out ahead of
  // the error text.
  std::cout.flush();
  std::cerr << "network_information_probe: " << kx::utils::current_exception_text() << std::endl;
  return 1;
}
