// The settings window's change events for the caption window, each sent after
// the new value has been stored. Qt-free, so the settings pages that send them
// and the caption controller that acts on them share one set of names.
#pragma once

namespace tolvira {

inline constexpr int SETTING_EVENT_FONT = 1;     // font size changed
inline constexpr int SETTING_EVENT_LANG = 2;     // display languages changed
inline constexpr int SETTING_EVENT_UI_MODE = 3;  // appearance changed

}  // namespace tolvira
