// Small text helpers for URLs and protocol names, written once for the
// client's layers and the service stack: ASCII lower case, percent-encoding
// and the items of a query string.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvira {

// Lower-cases A-Z only, whatever the locale.
std::string ascii_lower(std::string_view text);

// Percent-encodes every byte but the unreserved ones (letters, digits, "-_.~").
std::string url_encode(std::string_view text);
// Decodes %XX escapes and "+" as a space; a malformed escape stays as it is.
std::string url_decode(std::string_view text);

// The name-value items of a query string (the part after "?"), decoded, in
// order; an item without "=" has an empty value, an empty item is skipped.
std::vector<std::pair<std::string, std::string>> query_items(std::string_view query);

}  // namespace tolvira
