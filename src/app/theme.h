// The look of the program's windows: the Fusion style with our own light and
// dark palettes and a green accent ("green" theme), and the size grip colours.
#pragma once

#include <QColor>
#include <string_view>

class QApplication;

namespace tolvira {

inline constexpr const char* GRIP_COLOR_LIGHT = "#E0E0E0";
inline constexpr const char* GRIP_COLOR_DARK = "#383838";
// Background of an image button under the pointer.
inline constexpr const char* BUTTON_HOVER_COLOR = "#F1F1F1";

// True when the stored appearance is "Dark"; any other value is light.
bool is_dark_appearance(std::string_view ui_mode);

// The size grip's background for a stored appearance.
QColor size_grip_color(std::string_view ui_mode);

// Sets the Fusion style once and the palette for the stored appearance. Called
// at start-up and again whenever the appearance changes; widgets that take
// their colours from the palette follow at once.
void apply_theme(QApplication& app, std::string_view ui_mode);

}  // namespace tolvira
