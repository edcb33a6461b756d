// Small widget helpers shared by the settings pages.
#pragma once

#include <QFont>
#include <QLabel>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

#include "common/translator_logger.h"

namespace tolvira {

// Wraps a widget callback so that a failure it does not handle is logged at
// ERROR instead of escaping into the event loop. The signal's arguments are
// passed on when the callback takes them.
template <class F>
auto guarded(const char* what, F callback) {
  return [what, callback = std::move(callback)](auto&&... args) mutable {
    try {
      if constexpr (std::is_invocable_v<F&, decltype(args)...>) {
        callback(std::forward<decltype(args)>(args)...);
      } else {
        callback();
      }
    } catch (const std::exception& e) {
      get_logger()->error("{} failed: {}", what, e.what());
    }
  };
}

// The font of the settings window's labels, `pixel_size` pixels high.
inline QFont ui_font(int pixel_size) {
  QFont font(QStringLiteral("Segoe UI"));
  font.setPixelSize(pixel_size);
  return font;
}

// A label in the settings window's font. Its text is shown as plain text,
// never as rich text: labels carry service and user text (a subscription name,
// an e-mail address) whose markup must not be rendered.
inline QLabel* make_label(const QString& text, int pixel_size, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  label->setFont(ui_font(pixel_size));
  return label;
}

// The wrap width of a hint label in a container `container_width` pixels wide:
// half the width minus 100 px. Zero or less means no wrapping.
inline int hint_wrap_width(int container_width) {
  return container_width / 2 - 100;
}

// Wraps `hint` to fit a container `container_width` pixels wide, or unwraps it
// while the container is too narrow.
inline void wrap_hint(QLabel* hint, int container_width) {
  if (!hint) return;
  const int width = hint_wrap_width(container_width);
  if (width > 0) {
    // A fixed box of the wrapped text's size: layouts do not ask a label
    // narrower than its cell for its height at its own width.
    hint->setWordWrap(true);
    hint->setFixedWidth(width);
    hint->setFixedHeight(hint->heightForWidth(width));
  } else {
    hint->setWordWrap(false);
    hint->setMinimumSize(0, 0);
    hint->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  }
}

// A label that acts as a link: a left click runs its action, and so do Space,
// Enter and Return while it has the keyboard focus, which Tab gives it. The
// focused link is underlined. Assistive technology sees a link named by its
// text, with a press action (link_label.cpp).
class LinkLabel : public QLabel {
 public:
  LinkLabel(const QString& text, std::function<void()> on_click, QWidget* parent);

  // Runs the link's action, as a click does.
  void activate();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void set_underlined(bool underlined);

  std::function<void()> on_click_;
};

// Names `field` for assistive technology by `label`'s text, and makes the
// label's mnemonic, if it has one, move the focus to it.
inline void label_field(QLabel* label, QWidget* field) {
  if (label && field) label->setBuddy(field);
}

}  // namespace tolvira
