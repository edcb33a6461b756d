// Small widget helpers shared by the settings tabs.
#pragma once

#include <QFont>
#include <QLabel>
#include <QMouseEvent>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

#include "storage/translator_logger.h"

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

// A label that acts as a link: a left click runs its action.
class LinkLabel : public QLabel {
 public:
  LinkLabel(const QString& text, std::function<void()> on_click, QWidget* parent)
      : QLabel(text, parent), on_click_(std::move(on_click)) {
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && on_click_) {
      on_click_();
      event->accept();
      return;
    }
    QLabel::mousePressEvent(event);
  }

 private:
  std::function<void()> on_click_;
};

}  // namespace tolvira
