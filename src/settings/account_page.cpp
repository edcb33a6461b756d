/*
 * Shows the account tab as one of two faces, a login form or the signed-in account, chosen by
 * whether the session has a stored token pair. Login and billing requests run in workers that get
 * the session and the page context but not the page, and they hand their results back through
 * post_to. A successful login or a refused token is announced to the settings window as an event,
 * while logout rebuilds the page directly. The face structs hold the current widgets and are
 * emptied on each rebuild, so code that updates them tests for null first.
 */
#include "settings/account_page.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QWidget>
#include <exception>
#include <string>
#include <utility>

#include "common/translator_logger.h"
#include "service/account_session.h"
#include "settings/page_context.h"
#include "settings/settings_events.h"
#include "settings/settings_widgets.h"
#include "storage/local_config.h"

namespace tolvira {

namespace {

constexpr const char* TEXT_LOGGING_IN = "Logging in, please wait...";
constexpr const char* TEXT_EMPTY_INPUT = "Please input your Email and password";
// Also shown when the login throws, whatever the cause.
constexpr const char* TEXT_NO_ANSWER = "Login Failed, Please check your network";
constexpr const char* TEXT_REFUSED = "Login Failed, Please check your email and password";

// The lead text must bring its own trailing space, as the site is appended directly.
QString web_site_text(const char* lead) {
  return QString::fromStdString(std::string(lead) + std::string(WEB_SITE));
}

// A label of the logged-in face, centred, with `gap_px` above it.
QLabel* add_centred_label(QVBoxLayout* layout, QWidget* content, const char* name,
                          const QString& text, int gap_px) {
  layout->addSpacing(gap_px);
  QLabel* label = make_label(text, 16, content);
  label->setObjectName(name);
  layout->addWidget(label, 0, Qt::AlignHCenter);
  return label;
}

}  // namespace

AccountPage::AccountPage(AccountSession& session, PageContext& context,
                         std::function<void()> open_web_site, QWidget* parent)
    : SettingsPage(parent),
      session_(session),
      context_(context),
      open_web_site_(std::move(open_web_site)) {
  // The layout has to exist before rebuild, which adds the content widget to it. With a token pair
  // stored, rebuild also starts a billing worker, so the session and context must be ready for use
  // at construction.
  auto* page_layout = new QVBoxLayout(this);
  page_layout->setContentsMargins(0, 0, 0, 0);
  rebuild();
}

// Brings the page in line with the stored token pair. If the signed-in face is already up, only
// the billing is refreshed; if face and token disagree, the page is rebuilt. With no token and the
// login form showing, nothing happens, so text already typed stays.
void AccountPage::activated() {
  try {
    const bool token_present = session_.token_pair_stored();
    if (token_present && logined_ui_) {
      start_billing_worker();
    } else if (token_present != logined_ui_) {
      rebuild();
    }
  } catch (const std::exception& e) {
    get_logger()->error("settings window: tab command failed: {}", e.what());
  }
}

void AccountPage::rebuild() {
  // Destroy what the page holds. Deferred: this may run inside a click on one of
  // those widgets (Logout).
  for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    // Deletion waits for the event loop, so the old content is hidden now to keep it from showing
    // beside the new. Only direct children are handled; their own children go with them.
    child->hide();
    child->deleteLater();
  }
  // The old widgets still exist at this point, so their pointers are cleared here to keep later
  // updates from going to a hidden face.
  logged_in_ = {};
  logged_out_ = {};

  auto* content = new QWidget(this);
  layout()->addWidget(content);

  // A failed read counts as no token, so the user still gets a login form instead of an empty
  // page.
  bool token_present = false;
  try {
    token_present = session_.token_pair_stored();
  } catch (const std::exception& e) {
    get_logger()->error("Account tab: cannot read the stored token pair: {}", e.what());
  }
  if (token_present) {
    build_logged_in_face(content);
  } else {
    build_logged_out_face(content);
  }
}

// Builds the face from stored data first, so the account shows without waiting for the service,
// then asks for fresh billing.
void AccountPage::build_logged_in_face(QWidget* content) {
  logined_ui_ = true;
  auto* layout = new QVBoxLayout(content);
  layout->setSpacing(0);

  std::string username;
  std::optional<nlohmann::ordered_json> bill;
  // The name is read first, so it still shows if reading the bill throws. If the name itself
  // fails, the label reads just "Email: " and the billing lines stay blank.
  try {
    username = session_.user_name();
    bill = session_.stored_bill();
  } catch (const std::exception& e) {
    get_logger()->error("Account tab: cannot read the stored account: {}", e.what());
  }

  logged_in_.email_label = add_centred_label(layout, content, "email_label",
                                             QString::fromStdString("Email: " + username), 10);
  logged_in_.subs_label = add_centred_label(layout, content, "subs_label", QString(), 10);
  logged_in_.billing_label = add_centred_label(layout, content, "billing_label", QString(), 10);
  // Both billing labels must be in logged_in_ by now, or the update returns without showing
  // anything.
  update_bill_info(bill);

  layout->addSpacing(30);
  auto* logout_button = new QPushButton(QStringLiteral("Logout"), content);
  logout_button->setObjectName("logout_button");
  connect(logout_button, &QPushButton::clicked, this, guarded("logout", [this] { logout(); }));
  layout->addWidget(logout_button, 0, Qt::AlignHCenter);

  layout->addStretch(1);
  add_link(content, "buy_label", "Need more time? click to go ", false);

  // Started last, when the labels that will take the answer are in place.
  start_billing_worker();
}

void AccountPage::build_logged_out_face(QWidget* content) {
  logined_ui_ = false;
  auto* layout = new QVBoxLayout(content);
  layout->setSpacing(0);
  // The rows come first because the next call connects to the two fields they store in
  // logged_out_.
  add_login_rows(content);
  add_login_button_and_info(content);
  layout->addStretch(1);
  add_link(content, "register_label", "No Account or forgot password? Click to go ", true);
}

void AccountPage::add_login_rows(QWidget* content) {
  // The cast relies on the face builder having given content a QVBoxLayout; the other helpers that
  // add to a face do the same.
  auto* layout = static_cast<QVBoxLayout*>(content->layout());
  const auto add_row = [content, layout](const char* row_name, const char* label_text,
                                         const char* label_name, QLineEdit* field) {
    auto* row = new QWidget(content);
    row->setObjectName(row_name);
    auto* row_layout = new QHBoxLayout(row);
    row_layout->setContentsMargins(0, 0, 0, 0);
    row_layout->setSpacing(15);
    QLabel* label = make_label(QString::fromLatin1(label_text), 16, row);
    label->setObjectName(label_name);
    // With equal label widths the two centred rows line up: 70 for the label, 15 spacing and 200
    // for the field make 285 pixels, as long as neither label needs more than its minimum.
    label->setMinimumWidth(70);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The field was created under content; moving it to the row ties its position and lifetime to
    // that row.
    field->setParent(row);
    field->setFixedWidth(200);
    label_field(label, field);
    row_layout->addWidget(label);
    row_layout->addWidget(field);
    layout->addWidget(row, 0, Qt::AlignHCenter);
  };

  auto* email_field = new QLineEdit(content);
  email_field->setObjectName("email_field");
  email_field->setPlaceholderText(QStringLiteral("Input your email"));
  layout->addSpacing(20);
  add_row("email_frame", "Email:", "email_label", email_field);

  auto* password_field = new QLineEdit(content);
  password_field->setObjectName("password_field");
  password_field->setPlaceholderText(QStringLiteral("Input your password"));
  password_field->setEchoMode(QLineEdit::Password);
  // Every typed character shows as "*".
  password_field->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
  layout->addSpacing(15);
  add_row("passpord_frame", "Password:", "passpord_label", password_field);

  logged_out_.email_field = email_field;
  logged_out_.password_field = password_field;
}

void AccountPage::add_login_button_and_info(QWidget* content) {
  auto* layout = static_cast<QVBoxLayout*>(content->layout());
  layout->addSpacing(30);
  auto* login_button = new QPushButton(QStringLiteral("Login"), content);
  login_button->setObjectName("login_button");
  connect(login_button, &QPushButton::clicked, this, guarded("login", [this] { login(); }));
  layout->addWidget(login_button, 0, Qt::AlignHCenter);
  logged_out_.login_button = login_button;
  // Enter in either field logs in too, unless a login is already running.
  for (QLineEdit* field : {logged_out_.email_field.data(), logged_out_.password_field.data()}) {
    connect(field, &QLineEdit::returnPressed, this, guarded("login", [this] {
              // The button's enabled state doubles as the mark of a running login: login()
              // switches it off and set_login_info switches it back on.
              if (logged_out_.login_button && logged_out_.login_button->isEnabled()) login();
            }));
  }

  layout->addSpacing(5);
  auto* info = new QLabel(content);
  // Keeps the label from interpreting any text as markup.
  info->setTextFormat(Qt::PlainText);
  info->setObjectName("login_info_label");
  info->setMinimumWidth(100);
  info->setAlignment(Qt::AlignCenter);
  layout->addWidget(info, 0, Qt::AlignHCenter);
  layout->addSpacing(5);
  logged_out_.login_info_label = info;
}

void AccountPage::add_link(QWidget* content, const char* name, const char* lead, bool full_width) {
  auto* layout = static_cast<QVBoxLayout*>(content->layout());
  auto* link = new LinkLabel(
      web_site_text(lead),
      [this] {
        // Calling an empty std::function would throw, so a page made without an opener ignores the
        // click.
        if (open_web_site_) open_web_site_();
      },
      content);
  link->setObjectName(name);
  link->setFont(ui_font(14));
  // At full width the label spans the page and centres its text within itself; otherwise it keeps
  // its own width and the layout centres it.
  if (full_width) {
    link->setAlignment(Qt::AlignCenter);
    layout->addWidget(link);
  } else {
    layout->addWidget(link, 0, Qt::AlignHCenter);
  }
  layout->addSpacing(20);
}

// Reads the form here because widgets may only be touched on the GUI thread, then passes plain
// strings to the worker.
void AccountPage::login() {
  const LoggedOutFace& face = logged_out_;
  if (!face.login_button || !face.email_field || !face.password_field || !face.login_info_label) {
    return;
  }
  // Disabled before the worker starts, so a second click or Enter cannot start another login
  // meanwhile.
  face.login_button->setEnabled(false);
  face.login_info_label->setText(QString::fromLatin1(TEXT_LOGGING_IN));
  // Both values are trimmed, so a field holding only spaces counts as empty in login_block.
  std::string email = face.email_field->text().trimmed().toStdString();
  std::string password = face.password_field->text().trimmed().toStdString();
  // The page is not captured, so the worker does not depend on it or its widgets. The session and
  // the context are held by reference and must outlive the worker.
  context_.start_worker("login worker", [&session = session_, &context = context_,
                                         email = std::move(email), password = std::move(password)] {
    login_block(session, context, email, password);
  });
}

// False leaves the button as it is; it does not disable it. After a switch to the signed-in face
// both pointers are null and the call does nothing.
void AccountPage::set_login_info(const QString& text, bool enable_login_button) {
  if (logged_out_.login_info_label) logged_out_.login_info_label->setText(text);
  if (enable_login_button && logged_out_.login_button) logged_out_.login_button->setEnabled(true);
}

void AccountPage::raise_user_login_changed() {
  QWidget* settings_window = window();
  if (!settings_window) return;
  // sendEvent delivers before it returns, which is why the event can live on the stack. The page
  // may be rebuilt during that call, so no face widget should be used after it.
  QEvent event(USER_EVENT_USER_LOGIN);
  QCoreApplication::sendEvent(settings_window, &event);
}

void AccountPage::login_block(AccountSession& session, PageContext& context,
                              const std::string& email, const std::string& password) {
  // Captures the text as a bare pointer that is read later, so it must be given constants such as
  // the TEXT_ ones, not the contents of a temporary string.
  const auto show = [&context](const char* text, bool enable_login_button) {
    context.post_to<AccountPage>([text, enable_login_button](AccountPage& page) {
      page.set_login_info(QString::fromLatin1(text), enable_login_button);
    });
  };
  try {
    if (email.empty() || password.empty()) {
      show(TEXT_EMPTY_INPUT, true);
      return;
    }
    show(TEXT_LOGGING_IN, false);
    // Each outcome that keeps the login form has to enable the button again, or the user could not
    // retry. There is no default case, so a new outcome needs its own branch here.
    switch (session.log_in(email, password)) {
      case LoginOutcome::signed_in:
        // The rebuilt page shows the logged-in face, so the button is not enabled here.
        context.post_to<AccountPage>([](AccountPage& page) { page.raise_user_login_changed(); });
        return;
      case LoginOutcome::empty_input:
        show(TEXT_EMPTY_INPUT, true);
        return;
      case LoginOutcome::no_answer:
        show(TEXT_NO_ANSWER, true);
        return;
      case LoginOutcome::refused:
        show(TEXT_REFUSED, true);
        return;
    }
  } catch (const std::exception& e) {
    get_logger()->error("login failed: {}", e.what());
    show(TEXT_NO_ANSWER, true);
  }
}

void AccountPage::logout() {
  try {
    session_.log_out();
  } catch (const std::exception& e) {
    get_logger()->error("logout failed: {}", e.what());
  }
  // Runs even when log_out threw. The face follows what is stored then: if the token pair is still
  // there, the signed-in face comes back.
  rebuild();
}

void AccountPage::start_billing_worker() {
  context_.start_worker("billing worker", [&session = session_, &context = context_] {
    request_billing_block(session, context);
  });
}

void AccountPage::request_billing_block(AccountSession& session, PageContext& context) {
  // Not const, so that the record can be moved into the posted callback.
  BillingRefresh refresh = session.refresh_billing();
  switch (refresh.outcome) {
    case BillingOutcome::no_change:
      // The record already on the labels stays.
      return;
    case BillingOutcome::updated:
      context.post_to<AccountPage>([bill = std::move(refresh.record)](AccountPage& page) {
        // A record that arrives after the face changed to the login form is dropped.
        if (page.logined_ui()) page.update_bill_info(bill);
      });
      return;
    case BillingOutcome::token_refused:
      // The stored pair is already cleared: the rebuilt page shows the login form.
      context.post_to<AccountPage>([](AccountPage& page) { page.raise_user_login_changed(); });
      return;
  }
}

void AccountPage::update_bill_info(const std::optional<nlohmann::ordered_json>& bill) {
  // Without a record, or with an empty one such as {} or JSON null, the labels keep their present
  // text; they are not cleared.
  if (!bill || bill->empty()) return;
  if (!logged_in_.subs_label || !logged_in_.billing_label) return;
  try {
    // Both lines are made before either label changes, so a record that cannot be formatted leaves
    // the old pair intact instead of mixing old and new.
    const BillLines lines = bill_info_lines(*bill);
    logged_in_.subs_label->setText(QString::fromStdString(lines.subscription));
    logged_in_.billing_label->setText(QString::fromStdString(lines.one_time));
  } catch (const std::exception& e) {
    get_logger()->error("billing record cannot be shown: {}", e.what());
  }
}

}  // namespace tolvira
