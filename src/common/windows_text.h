// Text at the edge of the Windows API: the program's strings are UTF-8, the
// API's are UTF-16.
#pragma once

#include <string>
#include <string_view>

namespace tolvira::windows {

// UTF-16 for `text`; ill-formed UTF-8 becomes U+FFFD.
std::wstring to_wide(std::string_view text);
// UTF-8 for `text`; an unpaired surrogate becomes U+FFFD.
std::string to_utf8(std::wstring_view text);
// The system's description of error `code` (GetLastError), without the line
// break Windows ends it with, or "error <code>" when it has none.
std::string system_message(unsigned long code);

}  // namespace tolvira::windows
