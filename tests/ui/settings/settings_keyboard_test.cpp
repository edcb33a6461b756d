// The settings window without a mouse, as assistive technology sees it: the
// link lines take the focus and open the web site from the keyboard and
// through their accessible press action, and each field is labelled by the
// text beside it.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <string>
#include <vector>

#include "settings_test_support.h"
#include "storage/local_config.h"

namespace tolvira::testing {
namespace {

using SettingsKeyboard = SettingsFixture;

// The texts of the labels that name `widget` for assistive technology.
std::vector<QString> labels_of(QWidget* widget) {
  std::vector<QString> texts;
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
  if (!iface) return texts;
  for (const auto& [label, relation] : iface->relations(QAccessible::Label)) {
    texts.push_back(label->text(QAccessible::Name));
  }
  return texts;
}

// Moves the focus with Tab until it reaches `target`, at most `limit` presses.
bool tab_to(QWidget* target, int limit = 20) {
  for (int i = 0; i < limit && QApplication::focusWidget() != target; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  return QApplication::focusWidget() == target;
}

void activate_window(QWidget* window) {
  QApplication::setActiveWindow(window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
}

TEST_F(SettingsKeyboard, LinksAreFocusableNamedLinksThatKeysAndThePressActionOpen) {
  struct Case {
    const char* tab;
    const char* link;
    const char* lead;
    bool logged_in;
  };
  const Case cases[] = {
      {"Account", "register_label", "No Account or forgot password? Click to go ", false},
      {"Account", "buy_label", "Need more time? click to go ", true},
      {"Preference", "support_label", "Need support ? Click to go ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    store_.storage().clear_token();
    if (c.logged_in) store_.storage().save_token("acc", "ref");
    opened_.clear();
    open();
    activate_window(ui().setting_root());
    select_tab(c.tab);
    QLabel* link = find<QLabel>(c.link);
    ASSERT_NE(link, nullptr);

    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(link);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->role(), QAccessible::Link);
    EXPECT_EQ(iface->text(QAccessible::Name), QString::fromStdString(c.lead + WEB_SITE));
    EXPECT_TRUE(iface->state().focusable);

    ASSERT_TRUE(tab_to(link));
    EXPECT_TRUE(link->font().underline()) << "the focused link shows it";
    for (Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) {
      QTest::keyClick(link, key);
    }
    // A key with a modifier, or another key, is no activation.
    QTest::keyClick(link, Qt::Key_Return, Qt::ControlModifier);
    QTest::keyClick(link, Qt::Key_A);
    ASSERT_NE(iface->actionInterface(), nullptr);
    EXPECT_TRUE(iface->actionInterface()->actionNames().contains(
        QAccessibleActionInterface::pressAction()));
    iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());

    ASSERT_EQ(opened_.size(), 4u);
    for (const QUrl& url : opened_) EXPECT_EQ(url, QUrl(QString::fromStdString(WEB_SITE)));

    QTest::keyClick(link, Qt::Key_Tab);
    EXPECT_FALSE(link->font().underline()) << "the underline goes with the focus";
    close_window();
  }
}

TEST_F(SettingsKeyboard, EachFieldIsLabelledByTheTextBesideIt) {
  struct Case {
    const char* tab;
    const char* field;
    const char* label;
  };
  const Case cases[] = {
      {"Account", "email_field", "Email:"},
      {"Account", "password_field", "Password:"},
      {"Preference", "font_size_combo", "Font Size:"},
      {"Preference", "ui_mode_combo", "UI Appearance:"},
      {"Preference", "audio_source_frame", "Audio source:"},
  };
  open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    select_tab(c.tab);
    QWidget* field = find<QWidget>(c.field);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(labels_of(field), std::vector<QString>{QString::fromLatin1(c.label)});
  }
  // The password field says it is one and never reads its text out.
  select_tab("Account");
  QLineEdit* password = find<QLineEdit>("password_field");
  password->setText(QStringLiteral("secret"));
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(password);
  ASSERT_NE(iface, nullptr);
  EXPECT_TRUE(iface->state().passwordEdit);
  EXPECT_NE(iface->text(QAccessible::Value), QStringLiteral("secret"));
}

TEST_F(SettingsKeyboard, TheLoginFormIsFilledAndSentWithTheKeyboardAlone) {
  account_.set_login_reply(R"({"result":"Err","reason":"x"})");
  open();
  activate_window(ui().setting_root());
  QLineEdit* email = find<QLineEdit>("email_field");
  ASSERT_TRUE(tab_to(email));
  QTest::keyClicks(email, QStringLiteral("a@example.com"));
  QTest::keyClick(email, Qt::Key_Tab);
  QLineEdit* password = find<QLineEdit>("password_field");
  ASSERT_EQ(QApplication::focusWidget(), password);
  QTest::keyClicks(password, QStringLiteral("pw"));
  QTest::keyClick(password, Qt::Key_Tab);
  QWidget* login = find<QWidget>("login_button");
  ASSERT_EQ(QApplication::focusWidget(), login);
  QTest::keyClick(login, Qt::Key_Space);
  ASSERT_TRUE(account_.wait_for_logins(1));
  EXPECT_EQ(account_.logins().front(),
            std::make_pair(std::string("a@example.com"), std::string("pw")));
  // The refused login settles before the window goes.
  EXPECT_TRUE(wait_until([&] { return login->isEnabled(); }));
}

}  // namespace
}  // namespace tolvira::testing
