// The signature of a channel join request, shared by the client and the
// account service that checks it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tolvira {

// The signature of a join body: the texts of its values (keys left out) and
// `sig_code`, sorted by code point, joined, MD5, 32 lower-case hex digits.
std::string sign_join_request(const nlohmann::ordered_json& params, std::string_view sig_code);

}  // namespace tolvira
