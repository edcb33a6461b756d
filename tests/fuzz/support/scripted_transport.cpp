/*
 * GET and POST ignore their arguments and draw from one shared list, so replies go out in call
 * order whatever the URL.
 */
#include "fuzz/support/scripted_transport.h"

namespace tolvira::fuzzing {

// Copies the views into strings, so the replies do not depend on the input buffer.
ScriptedTransport::ScriptedTransport(std::vector<std::string_view> replies)
    : replies_(replies.begin(), replies.end()) {}

std::string ScriptedTransport::request_get(const std::string&, const std::optional<Json>&,
                                           const Headers&) const {
  return next();
}

std::string ScriptedTransport::request_post(const std::string&, const std::optional<Json>&,
                                            const Headers&, const QueryParams&) const {
  return next();
}

std::string ScriptedTransport::next() const {
  if (next_ >= replies_.size()) return "";
  return replies_[next_++];
}

}  // namespace tolvira::fuzzing
