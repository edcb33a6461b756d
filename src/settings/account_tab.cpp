// The Account tab: a login form while no token pair is stored, otherwise the
// user name, the remaining minutes and a "Logout" button. Login and billing
// requests run on worker threads and post their results to the UI thread.
#include <fmt/format.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "common/bounded_json.h"
#include "service/http_request.h"
#include "settings/settings_ui.h"
#include "settings/settings_widgets.h"
#include "storage/local_config.h"
#include "storage/translator_logger.h"

namespace tolvira {

namespace {

// Builds the page from what storage holds and rebuilds it whenever that changes, so the stored
// token pair decides which face appears. A click reads its input on the UI thread, hands the slow
// request to a worker, and gets the outcome back through `post`, since widgets belong to the UI
// thread. A successful login, or a refused refresh token, changes storage first and then raises
// the login-changed event; logout clears storage and rebuilds directly. The widget pointers are
// shared by both paths and are tested for null before late results are written.
constexpr const char* TEXT_LOGGING_IN = "Logging in, please wait...";
constexpr const char* TEXT_EMPTY_INPUT = "Please input your Email and password";
constexpr const char* TEXT_NO_ANSWER = "Login Failed, Please check your network";
constexpr const char* TEXT_REFUSED = "Login Failed, Please check your email and password";

// A member of the login reply that must be a non-empty text; "" otherwise.
std::string token_member(const nlohmann::ordered_json& reply, const char* key) {
  const auto found = reply.find(key);
  // Testing the type first keeps `get` from throwing on a number or null. A reply such as
  // {"access": "a", "refresh": null} thus ends as a refused login in `login_block`, not as an
  // exception.
  if (found == reply.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

// The address is joined straight on, so `lead` has to bring its own trailing space.
QString web_site_text(const char* lead) {
  return QString::fromStdString(std::string(lead) + std::string(WEB_SITE));
}

}  // namespace

// Can be called repeatedly on the same widget: the outer layout is kept and only the content under
// it is replaced. Must run on the UI thread.
void SettingUI::init_account_tab(QWidget* account_tab) {
  if (!account_tab) return;
  // Destroy what the page holds. Deferred: this may run inside a click on one of
  // those widgets (Logout).
  for (QWidget* child : account_tab->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    // The child lives on until the event loop deletes it. Hiding it now takes it off the screen
    // and out of the layout's space, so old and new content don't show together.
    child->hide();
    child->deleteLater();
  }
  // The old widgets still exist at this point, so the pointers are reset by hand. Otherwise a
  // result posted earlier could still be written to a widget awaiting deletion.
  email_label_ = nullptr;
  subs_label_ = nullptr;
  billing_label_ = nullptr;
  logout_button_ = nullptr;
  buy_label_ = nullptr;
  email_field_ = nullptr;
  password_field_ = nullptr;
  login_button_ = nullptr;
  login_info_label_ = nullptr;

  auto* page_layout = qobject_cast<QVBoxLayout*>(account_tab->layout());
  // A widget can have one layout, so the one made by the first call is reused by later calls.
  if (!page_layout) {
    page_layout = new QVBoxLayout(account_tab);
    page_layout->setContentsMargins(0, 0, 0, 0);
  }
  auto* content = new QWidget(account_tab);
  account_content_ = content;
  page_layout->addWidget(content);

  // Stays false when the read below throws, so an unreadable store leads to the login form. Both
  // halves of the pair are needed: an access token with an empty refresh token also counts as
  // logged out.
  bool token_present = false;
  try {
    const auto [access, refresh] = storage_.get_token();
    token_present = !access.empty() && !refresh.empty();
  } catch (const std::exception& e) {
    get_logger()->error("Account tab: cannot read the stored token pair: {}", e.what());
  }
  if (token_present) {
    build_logged_in_face(content);
  } else {
    build_logged_out_face(content);
  }
}

void SettingUI::build_logged_in_face(QWidget* content) {
  // Set before the billing worker starts, because the posted billing result checks this flag
  // before it touches the labels.
  logined_ui_ = true;
  auto* layout = new QVBoxLayout(content);
  layout->setSpacing(0);

  std::string username;
  std::optional<nlohmann::ordered_json> bill;
  // The two reads share one try block: if the name cannot be read, the record is skipped too,
  // while a failing record read keeps the name. The face is built either way, with whatever was
  // obtained.
  try {
    username = storage_.get_username();
    bill = storage_.get_bill_info();
  } catch (const std::exception& e) {
    get_logger()->error("Account tab: cannot read the stored account: {}", e.what());
  }

  layout->addSpacing(10);
  email_label_ = make_label(QString::fromStdString("Email: " + username), 16, content);
  email_label_->setObjectName("email_label");
  layout->addWidget(email_label_, 0, Qt::AlignHCenter);

  layout->addSpacing(10);
  subs_label_ = make_label(QString(), 16, content);
  subs_label_->setObjectName("subs_label");
  layout->addWidget(subs_label_, 0, Qt::AlignHCenter);

  layout->addSpacing(10);
  billing_label_ = make_label(QString(), 16, content);
  billing_label_->setObjectName("billing_label");
  layout->addWidget(billing_label_, 0, Qt::AlignHCenter);

  // Needs both labels to exist, as it returns early without them. The stored record fills the
  // lines at once, while the worker started at the end fetches a newer one. With no stored record
  // the lines stay blank until then.
  update_bill_info(bill);

  layout->addSpacing(30);
  logout_button_ = new QPushButton(QStringLiteral("Logout"), content);
  logout_button_->setObjectName("logout_button");
  connect(logout_button_, &QPushButton::clicked, this, guarded("logout", [this] { logout(); }));
  layout->addWidget(logout_button_, 0, Qt::AlignHCenter);

  layout->addStretch(1);
  buy_label_ = new LinkLabel(
      web_site_text("Need more time? click to go "), [this] { open_web_site(); }, content);
  buy_label_->setObjectName("buy_label");
  buy_label_->setFont(ui_font(14));
  layout->addWidget(buy_label_, 0, Qt::AlignHCenter);
  layout->addSpacing(20);

  start_billing_worker();
}

void SettingUI::build_logged_out_face(QWidget* content) {
  logined_ui_ = false;
  auto* layout = new QVBoxLayout(content);
  layout->setSpacing(0);

  // Lays out one label and field pair. The label's minimum width of 70 helps line up the fields of
  // the two rows, and the field moves from `content` to the row, which then owns it.
  const auto add_row = [content, layout](const char* row_name, const char* label_text,
                                         const char* label_name, QLineEdit* field) {
    auto* row = new QWidget(content);
    row->setObjectName(row_name);
    auto* row_layout = new QHBoxLayout(row);
    row_layout->setContentsMargins(0, 0, 0, 0);
    row_layout->setSpacing(15);
    QLabel* label = make_label(QString::fromLatin1(label_text), 16, row);
    label->setObjectName(label_name);
    label->setMinimumWidth(70);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    field->setParent(row);
    field->setFixedWidth(200);
    row_layout->addWidget(label);
    row_layout->addWidget(field);
    layout->addWidget(row, 0, Qt::AlignHCenter);
  };

  email_field_ = new QLineEdit(content);
  email_field_->setObjectName("email_field");
  email_field_->setPlaceholderText(QStringLiteral("Input your email"));
  layout->addSpacing(20);
  add_row("email_frame", "Email:", "email_label", email_field_);

  password_field_ = new QLineEdit(content);
  password_field_->setObjectName("password_field");
  password_field_->setPlaceholderText(QStringLiteral("Input your password"));
  password_field_->setEchoMode(QLineEdit::Password);
  // Every typed character shows as "*".
  password_field_->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
  layout->addSpacing(15);
  add_row("passpord_frame", "Password:", "passpord_label", password_field_);

  layout->addSpacing(30);
  login_button_ = new QPushButton(QStringLiteral("Login"), content);
  login_button_->setObjectName("login_button");
  connect(login_button_, &QPushButton::clicked, this, guarded("login", [this] { login(); }));
  layout->addWidget(login_button_, 0, Qt::AlignHCenter);
  // Enter in either field logs in too, unless a login is already running.
  for (QLineEdit* field : {email_field_.data(), password_field_.data()}) {
    connect(field, &QLineEdit::returnPressed, this, guarded("login", [this] {
              if (login_button_ && login_button_->isEnabled()) login();
            }));
  }

  layout->addSpacing(5);
  login_info_label_ = new QLabel(content);
  login_info_label_->setTextFormat(Qt::PlainText);
  login_info_label_->setObjectName("login_info_label");
  login_info_label_->setMinimumWidth(100);
  login_info_label_->setAlignment(Qt::AlignCenter);
  layout->addWidget(login_info_label_, 0, Qt::AlignHCenter);
  layout->addSpacing(5);

  layout->addStretch(1);
  auto* link = new LinkLabel(
      web_site_text("No Account or forgot password? Click to go "), [this] { open_web_site(); },
      content);
  link->setObjectName("register_label");
  link->setFont(ui_font(14));
  link->setAlignment(Qt::AlignCenter);
  // Added without an alignment, so the label spans the full width and centres its text itself,
  // unlike the link on the logged-in face.
  layout->addWidget(link);
  layout->addSpacing(20);
}

// Disabling the button also blocks the Enter key, whose handler checks the enabled state, so a
// second login cannot start while one runs. The button is enabled again when `login_block` reports
// a failure.
void SettingUI::login() {
  if (!login_button_ || !email_field_ || !password_field_ || !login_info_label_) return;
  login_button_->setEnabled(false);
  login_info_label_->setText(QString::fromLatin1(TEXT_LOGGING_IN));
  // The fields are read here because the worker may not touch widgets; it receives its own copies.
  // Trimming means that an entry of spaces alone arrives as empty and is turned down without a
  // request.
  std::string email = email_field_->text().trimmed().toStdString();
  std::string password = password_field_->text().trimmed().toStdString();
  start_worker("login worker", [this, email = std::move(email), password = std::move(password)] {
    login_block(email, password);
  });
}

// Passing false leaves the button as it is; it does not disable it. Either widget may be gone by
// the time a posted call runs, hence the separate checks.
void SettingUI::set_login_info(const QString& text, bool enable_login_button) {
  if (login_info_label_) login_info_label_->setText(text);
  if (enable_login_button && login_button_) login_button_->setEnabled(true);
}

// Runs on a worker. Every failure handled here ends in a message that also enables the button
// again, while success leaves that to the rebuilt page.
void SettingUI::login_block(const std::string& email, const std::string& password) {
  // The closure keeps the bare `text` pointer and runs later, so callers must pass text that lives
  // for the whole program, such as the constants above.
  const auto show = [this](const char* text, bool enable_login_button) {
    post([this, text, enable_login_button] {
      set_login_info(QString::fromLatin1(text), enable_login_button);
    });
  };
  try {
    if (email.empty() || password.empty()) {
      show(TEXT_EMPTY_INPUT, true);
      return;
    }
    show(TEXT_LOGGING_IN, false);
    const std::string reply = account_.login(email, password);
    if (reply.empty()) {
      show(TEXT_NO_ANSWER, true);
      return;
    }
    // Malformed text comes back as a discarded value, which the next test handles together with
    // valid JSON of another kind, such as an array.
    const nlohmann::ordered_json parsed = tolvira::parse_bounded_json_or_discarded(reply);
    if (parsed.is_discarded() || !parsed.is_object()) {
      // The reply itself is not logged: it may hold anything.
      get_logger()->error("login failed: the reply is not a JSON object");
      show(TEXT_NO_ANSWER, true);
      return;
    }
    const std::string access = token_member(parsed, "access");
    const std::string refresh = token_member(parsed, "refresh");
    if (access.empty() || refresh.empty()) {
      show(TEXT_REFUSED, true);
      return;
    }
    // The name is saved before the tokens. If saving it throws, no new token pair has been stored,
    // and the page remains on the login form with a failure message.
    storage_.save_username(email);
    storage_.save_token(access, refresh);
    // The rebuilt tab shows the logged-in face, so the button is not enabled here.
    post([this] { raise_user_login_changed(); });
  } catch (const std::exception& e) {
    get_logger()->error("login failed: {}", e.what());
    show(TEXT_NO_ANSWER, true);
  }
}

void SettingUI::logout() {
  try {
    storage_.clear_token();
    storage_.clear_username();
    storage_.clear_bill_info();
  } catch (const std::exception& e) {
    get_logger()->error("logout failed: {}", e.what());
  }
  // Runs even after a failed clear. The face follows what is still stored: if the token pair could
  // not be removed, the logged-in face returns.
  init_account_tab(account_tab_);
}

void SettingUI::start_billing_worker() {
  start_worker("billing worker", [this] { request_billing_block(); });
}

// Runs on a worker. Without a complete token pair no request is made, and an unsuccessful result
// leaves the lines already shown untouched.
void SettingUI::request_billing_block() {
  const auto [access, refresh] = storage_.get_token();
  if (access.empty() || refresh.empty()) return;
  try {
    BillingResult result = account_.request_billing();
    if (!result.success) return;
    post([this, bill = std::move(result.billing)] {
      // A record that arrives after the face changed to the login form is dropped.
      if (logined_ui_) update_bill_info(bill);
    });
  } catch (const TokenError& e) {
    // The stored pair is already cleared: the rebuilt tab shows the login form.
    get_logger()->error("billing failed: {}", e.what());
    // Posted because the event leads to a rebuild of widgets, which must happen on the UI thread.
    post([this] { raise_user_login_changed(); });
  }
}

void SettingUI::update_bill_info(const std::optional<nlohmann::ordered_json>& bill) {
  // For JSON, `empty` is true for null, {} and [], so such a record does not overwrite lines
  // already shown.
  if (!bill || bill->empty()) return;
  if (!subs_label_ || !billing_label_) return;
  try {
    // Both lines are worked out before either label changes, so a record that makes this throw
    // leaves the old pair intact, not one new line beside one old.
    const BillLines lines = bill_info_lines(*bill);
    subs_label_->setText(QString::fromStdString(lines.subscription));
    billing_label_->setText(QString::fromStdString(lines.one_time));
  } catch (const std::exception& e) {
    get_logger()->error("billing record cannot be shown: {}", e.what());
  }
}

void SettingUI::open_web_site() {
  try {
    open_url_(QUrl(QString::fromStdString(std::string(WEB_SITE))));
  } catch (const std::exception& e) {
    get_logger()->error("cannot open the web site: {}", e.what());
  }
}

}  // namespace tolvira
