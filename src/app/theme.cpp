/*
 * Turns the stored appearance into a Qt palette and a size grip colour. Two constant colour tables
 * feed one palette builder, so light and dark differ in their values and not in how roles are
 * assigned. The application palette and the grip colour are set separately, so a change of
 * appearance needs both, as TranslationUI::apply_appearance does.
 */
#include "app/theme.h"

#include <QApplication>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

#include "storage/local_config.h"

namespace tolvira {
namespace {

// The green accent: a little lighter on dark backgrounds so it keeps its contrast.
constexpr QRgb ACCENT_LIGHT = 0x2CC985;
// The suffix tells the shade, not the theme: the LIGHT palette uses ACCENT_DARK and DARK uses
// ACCENT_LIGHT.
constexpr QRgb ACCENT_DARK = 0x2FA572;

// Values are 0xRRGGBB; QColor ignores the alpha byte of a QRgb, so they come out opaque. The
// tables below fill the fields by position, so a reordered field must move in both.
struct PaletteColors {
  QRgb window;
  QRgb base;
  QRgb alternate_base;
  QRgb text;
  QRgb button;
  QRgb mid;
  QRgb shadow;
  QRgb disabled_text;
  QRgb accent;
  QRgb accent_text;
  QRgb link;
  QRgb tool_tip_base;
};

constexpr PaletteColors LIGHT{0xEBEBEB, 0xF9F9FA, 0xEFEFEF,    0x1A1A1A, 0xDBDBDB, 0xB8B8B8,
                              0x8A8A8A, 0x9A9A9A, ACCENT_DARK, 0xFFFFFF, 0x1F7A52, 0xFFFFE1};
constexpr PaletteColors DARK{0x242424, 0x1D1E1E, 0x2A2B2B,     0xDCE4EE, 0x2B2B2B, 0x4A4A4A,
                             0x0F0F0F, 0x6E6E6E, ACCENT_LIGHT, 0x101010, 0x5FD3A0, 0x333333};

QPalette make_palette(const PaletteColors& colors) {
  QPalette palette;
  palette.setColor(QPalette::Window, QColor(colors.window));
  palette.setColor(QPalette::WindowText, QColor(colors.text));
  palette.setColor(QPalette::Base, QColor(colors.base));
  palette.setColor(QPalette::AlternateBase, QColor(colors.alternate_base));
  palette.setColor(QPalette::Text, QColor(colors.text));
  palette.setColor(QPalette::PlaceholderText, QColor(colors.disabled_text));
  palette.setColor(QPalette::Button, QColor(colors.button));
  palette.setColor(QPalette::ButtonText, QColor(colors.text));
  palette.setColor(QPalette::BrightText, QColor(colors.accent_text));
  // The bevel shades are derived from the button and mid colours. For LIGHT, button grey 219 times
  // 1.25 passes 255 and becomes white, while 110 gives about 241.
  palette.setColor(QPalette::Light, QColor(colors.button).lighter(125));
  palette.setColor(QPalette::Midlight, QColor(colors.button).lighter(110));
  palette.setColor(QPalette::Mid, QColor(colors.mid));
  palette.setColor(QPalette::Dark, QColor(colors.mid).darker(130));
  palette.setColor(QPalette::Shadow, QColor(colors.shadow));
  palette.setColor(QPalette::Highlight, QColor(colors.accent));
  palette.setColor(QPalette::HighlightedText, QColor(colors.accent_text));
  palette.setColor(QPalette::Link, QColor(colors.link));
  palette.setColor(QPalette::LinkVisited, QColor(colors.link));
  palette.setColor(QPalette::ToolTipBase, QColor(colors.tool_tip_base));
  palette.setColor(QPalette::ToolTipText, QColor(colors.text));
  // Must follow the calls above: setColor without a group writes all groups and would overwrite
  // these disabled colours.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    palette.setColor(QPalette::Disabled, role, QColor(colors.disabled_text));
  }
  return palette;
}

}  // namespace

bool is_dark_appearance(std::string_view ui_mode) {
  return ui_mode == UI_MODE_DARK;
}

QColor size_grip_color(std::string_view ui_mode) {
  return QColor(is_dark_appearance(ui_mode) ? GRIP_COLOR_DARK : GRIP_COLOR_LIGHT);
}

void apply_theme(QApplication& app, std::string_view ui_mode) {
  // The style is replaced only if it is not Fusion yet, so a later change of appearance swaps just
  // the palette. The application takes ownership of the new style.
  if (app.style()->name().compare(QStringLiteral("fusion"), Qt::CaseInsensitive) != 0) {
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  }
  app.setPalette(make_palette(is_dark_appearance(ui_mode) ? DARK : LIGHT));
}

}  // namespace tolvira
