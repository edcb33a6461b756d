#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QMouseEvent>

#include "settings/settings_widgets.h"

namespace tolvira {

namespace {

// What assistive technology sees of a LinkLabel: a link named by its text whose
// press action runs it.
class LinkLabelAccessible : public QAccessibleWidget {
 public:
  explicit LinkLabelAccessible(LinkLabel* link) : QAccessibleWidget(link, QAccessible::Link) {}

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) {
      return static_cast<const LinkLabel*>(widget())->text();
    }
    return QAccessibleWidget::text(t);
  }

  QStringList actionNames() const override {
    return QStringList(pressAction()) + QAccessibleWidget::actionNames();
  }

  void doAction(const QString& action_name) override {
    if (action_name == pressAction()) {
      static_cast<LinkLabel*>(widget())->activate();
      return;
    }
    QAccessibleWidget::doAction(action_name);
  }
};

// Qt asks each installed factory for every class up an object's hierarchy;
// LinkLabel has no meta-object of its own, so the object itself is checked.
QAccessibleInterface* link_label_accessible(const QString&, QObject* object) {
  if (auto* link = dynamic_cast<LinkLabel*>(object)) return new LinkLabelAccessible(link);
  return nullptr;
}

}  // namespace

LinkLabel::LinkLabel(const QString& text, std::function<void()> on_click, QWidget* parent)
    : QLabel(text, parent), on_click_(std::move(on_click)) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  // Installing the same factory again changes nothing.
  QAccessible::installFactory(link_label_accessible);
  // While the label part was built, an active accessibility bridge may have
  // cached a plain label's interface for this object: replace it with ours.
  if (QAccessibleInterface* cached = QAccessible::queryAccessibleInterface(this);
      cached && cached->role() != QAccessible::Link) {
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(cached));
  }
}

void LinkLabel::activate() {
  if (on_click_) on_click_();
}

void LinkLabel::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && on_click_) {
    activate();
    event->accept();
    return;
  }
  QLabel::mousePressEvent(event);
}

void LinkLabel::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
        activate();
        event->accept();
        return;
      }
      break;
    default:
      break;
  }
  QLabel::keyPressEvent(event);
}

void LinkLabel::focusInEvent(QFocusEvent* event) {
  set_underlined(true);
  QLabel::focusInEvent(event);
}

void LinkLabel::focusOutEvent(QFocusEvent* event) {
  set_underlined(false);
  QLabel::focusOutEvent(event);
}

void LinkLabel::set_underlined(bool underlined) {
  QFont shown = font();
  shown.setUnderline(underlined);
  setFont(shown);
}

}  // namespace tolvira
