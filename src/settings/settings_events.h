// The events the settings window and its pages send: the settings-change events
// for the caption window (SETTING_EVENT_*, caption/setting_events.h), and the
// account-changed event on the window itself.
#pragma once

#include <QEvent>
#include <functional>

#include "caption/setting_events.h"

namespace tolvira {

// Raised on the settings window when the stored account changed (after a login,
// or when the service refused the refresh token); rebuilds the Account page.
inline constexpr QEvent::Type USER_EVENT_USER_LOGIN =
    static_cast<QEvent::Type>(QEvent::User + 1961);

// What the Language and Preference pages report to the frame, each after the
// new value has been stored.
struct PageChanges {
  // One of the SETTING_EVENT_* values.
  std::function<void(int)> setting_changed;
  // The source languages or the audio sources changed: they take effect when
  // listening next starts.
  std::function<void()> recognizer_settings_changed;
};

}  // namespace tolvira
