// The Account page: a login form while no token pair is stored, otherwise the
// user name, the remaining minutes and a "Logout" button. The account session
// does the work; the page shows it. Login and billing run on workers of the
// page context and post their results to the UI thread.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "settings/settings_page.h"

namespace tolvira {

class AccountSession;
class PageContext;

class AccountPage : public SettingsPage {
 public:
  // `session` and `context` must outlive the page; `open_web_site` runs on a
  // click on a link line.
  AccountPage(AccountSession& session, PageContext& context, std::function<void()> open_web_site,
              QWidget* parent = nullptr);

  // The tab command: brings the face in step with the stored token pair, or
  // refreshes the billing lines when it already is.
  void activated() override;

  // Destroys what the page shows and builds the face the stored token pair
  // calls for; the logged-in face starts a billing refresh.
  void rebuild();
  // Whether the page shows the logged-in face.
  bool logined_ui() const { return logined_ui_; }

  // The "Login" button's command.
  void login();
  // The "Logout" button's command.
  void logout();
  // Writes the two billing lines from a record; nothing happens without a
  // record. A record lacking a field leaves the lines as they are and logs one
  // ERROR line.
  void update_bill_info(const std::optional<nlohmann::ordered_json>& bill);

 private:
  struct LoggedInFace {
    QPointer<QLabel> email_label;
    QPointer<QLabel> subs_label;
    QPointer<QLabel> billing_label;
  };
  struct LoggedOutFace {
    QPointer<QLineEdit> email_field;
    QPointer<QLineEdit> password_field;
    QPointer<QPushButton> login_button;
    QPointer<QLabel> login_info_label;
  };

  void build_logged_in_face(QWidget* content);
  void build_logged_out_face(QWidget* content);
  void add_login_rows(QWidget* content);
  void add_login_button_and_info(QWidget* content);
  // A link line at the bottom: centred in its own width, or full width with its
  // text centred.
  void add_link(QWidget* content, const char* name, const char* lead, bool full_width);
  void set_login_info(const QString& text, bool enable_login_button);
  // Raises USER_EVENT_USER_LOGIN on the settings window.
  void raise_user_login_changed();
  void start_billing_worker();

  // The workers: they hold the session and the context, never the page.
  static void login_block(AccountSession& session, PageContext& context, const std::string& email,
                          const std::string& password);
  static void request_billing_block(AccountSession& session, PageContext& context);

  AccountSession& session_;
  PageContext& context_;
  std::function<void()> open_web_site_;
  bool logined_ui_ = false;
  LoggedInFace logged_in_;
  LoggedOutFace logged_out_;
};

}  // namespace tolvira
