// DNS-SD TXT data from the network: any bytes either parse as a TXT list or are refused; the
// serial number read from a list never crashes and is the text after the last "=" of its entry.

#include <avahi-common/strlst.h>

#include <cctype>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "kx/kxdiszeroconf/resource_disposer.hpp"

KX_FUZZ_TARGET(zeroconf_txt) {
  using kx::gateway::get_txt_serial_number;
  AvahiStringList* list = nullptr;
  if (avahi_string_list_parse(data, size, &list) == 0) {
    const std::string serial = get_txt_serial_number(list);
    kx::fuzz::check(serial.find('=') == std::string::npos, "serial holds no '='");
    kx::fuzz::check(serial.size() < 256, "serial within one TXT entry");
    avahi_string_list_free(list);
  }
  // The same bytes as one entry.
  const std::string entry = kx::fuzz::text_of(data, size);
  AvahiStringList* single = avahi_string_list_add_arbitrary(nullptr, data, size);
  const std::string serial = get_txt_serial_number(single);
  const std::string key = "serial_number";
  bool matches = entry.size() > key.size() && entry[key.size()] == '=';
  for (std::size_t i = 0; matches && i < key.size(); ++i) {
    matches = std::tolower(static_cast<unsigned char>(entry[i])) == key[i];  // keys ignore case
  }
  if (matches) {
    kx::fuzz::check(serial == entry.substr(entry.rfind('=') + 1), "serial is the last value");
  } else if (entry.find('=') == std::string::npos) {
    kx::fuzz::check(serial.empty(), "entry without '=' gives no serial");
  }
  avahi_string_list_free(single);
  return 0;
}
