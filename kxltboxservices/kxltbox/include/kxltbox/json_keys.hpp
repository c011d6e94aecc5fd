#pragma once

// The member names of a JSON document's top-level object, repeats included (the parsed value keeps
// only the last of repeated names).

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kxltbox {

/// The names of the top-level object's members in text order; none when the document is no
/// object. Malformed text ends the scan at the fault and is left to the parse that builds the
/// value. (A parse with a callback instead would look over the whole enclosing array or object
/// after every object it ends: quadratic in the number of elements.)
inline std::vector<std::string> top_level_keys(std::string_view text) {
  class Keys : public nlohmann::json_sax<nlohmann::json> {
   public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(true); }
    bool key(string_t& name) override {
      if (top_is_object && depth == 1) {
        names.push_back(name);
      }
      return true;
    }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(false); }
    bool end_array() override { return leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
      return false;
    }
    std::vector<std::string> names;

   private:
    bool enter(bool object) {
      if (depth++ == 0) {
        top_is_object = object;
      }
      return true;
    }
    bool leave() {
      --depth;
      return true;
    }
    long depth = 0;
    bool top_is_object = false;
  };
  Keys keys;
  nlohmann::json::sax_parse(text.begin(), text.end(), &keys);
  return std::move(keys.names);
}

}  // namespace kxltbox
