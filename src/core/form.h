// URL and form encoding: query strings decoded as HTML form data, and the
// percent-encoding used in links and headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmaro {

// Percent-decodes (and, for form data, turns "+" into a blank); the bytes are
// read as UTF-8 with invalid sequences replaced.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// Percent-encodes every byte except ASCII letters, digits and "_.-~" (the
// slash too), with upper-case hex digits.
std::string percent_encode(std::string_view text);

// The parameters of a query string, in order. Parameters with an empty value
// are dropped, so they count as absent.
class QueryParams {
  public:
    QueryParams() = default;
    static QueryParams parse(std::string_view query);

    // The first value of the parameter.
    std::optional<std::string> first(std::string_view name) const;
    std::string get(std::string_view name, std::string_view fallback = "") const;
    // Every value of the parameter, in order.
    std::vector<std::string> all(std::string_view name) const;
    // The first value read as a decimal integer (blanks around it allowed);
    // `fallback` when absent; a value that is not an integer is a ValueError.
    std::int64_t get_int(std::string_view name, std::int64_t fallback) const;

    const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

  private:
    std::vector<std::pair<std::string, std::string>> items_;
};

} // namespace velmaro
