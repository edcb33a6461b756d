// Shared pieces of the settings-window tests: a scripted account service, and a
// fixture with a store, a channel manager, a root window and the SettingUI.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QTabWidget>
#include <QTest>
#include <QUrl>
#include <QWidget>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "service/account_session.h"
#include "settings/settings_ui.h"
#include "support/test_store.h"

namespace tolvira::testing {

// Answers login and billing from a script, records the calls, and can hold a
// login until the test releases it. Called on the settings window's workers.
class ScriptedAccount final : public AccountRequests {
 public:
  explicit ScriptedAccount(LocalStorage& storage) : storage_(storage) {}

  std::string login(const std::string& email, const std::string& password) override {
    std::unique_lock lock(mutex_);
    logins_.emplace_back(email, password);
    changed_.notify_all();
    changed_.wait(lock, [this] { return !hold_login_; });
    return login_reply_;
  }

  BillingResult request_billing() override {
    std::function<BillingResult()> reply;
    {
      std::lock_guard lock(mutex_);
      ++billing_calls_;
      reply = billing_reply_;
    }
    if (!reply) return {};
    return reply();
  }

  void set_login_reply(std::string reply) {
    std::lock_guard lock(mutex_);
    login_reply_ = std::move(reply);
  }
  // `reply` runs on the billing worker; it may throw.
  void set_billing_reply(std::function<BillingResult()> reply) {
    std::lock_guard lock(mutex_);
    billing_reply_ = std::move(reply);
  }
  // A billing reply of "OK" with `record`, stored as the service client does.
  void answer_billing(const Json& record) {
    set_billing_reply([this, record] {
      storage_.save_bill_info(record.dump());
      return BillingResult{true, record};
    });
  }
  void hold_login(bool hold) {
    std::lock_guard lock(mutex_);
    hold_login_ = hold;
    changed_.notify_all();
  }
  // Waits (with a generous deadline) until `n` logins have arrived.
  bool wait_for_logins(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return logins_.size() >= n; });
  }

  std::vector<std::pair<std::string, std::string>> logins() const {
    std::lock_guard lock(mutex_);
    return logins_;
  }
  int billing_calls() const {
    std::lock_guard lock(mutex_);
    return billing_calls_;
  }

 private:
  LocalStorage& storage_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string login_reply_;
  std::function<BillingResult()> billing_reply_;
  bool hold_login_ = false;
  std::vector<std::pair<std::string, std::string>> logins_;
  int billing_calls_ = 0;
};

// Waits for posted widget changes, processing events, with a generous deadline.
inline bool wait_until(const std::function<bool()>& condition) {
  return QTest::qWaitFor(condition, 20'000);
}

class SettingsFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    // Destroy the window and run its deferred deletions before the store goes.
    settings_.reset();
    root_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  SettingUI& ui() {
    if (!settings_) {
      settings_ = std::make_unique<SettingUI>(store_.storage(), account_,
                                              [this](const QUrl& url) { opened_.push_back(url); });
    }
    return *settings_;
  }

  // Opens the window as the caption window does.
  void open() {
    ui().show_setting_ui(
        root_.get(), [this](int event) { events_.push_back(event); }, [this] { ++restarts_; });
    ASSERT_TRUE(ui().is_windows_show());
  }

  // Closes through the window manager's close request.
  void close_window() {
    QWidget* window = ui().setting_root();
    ASSERT_NE(window, nullptr);
    window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  template <class T>
  T* find(const char* name) {
    QWidget* window = ui().setting_root();
    if (!window) return nullptr;
    // Widgets of a rebuilt face wait hidden for their deferred deletion: skip them.
    for (T* widget : window->findChildren<T*>(QString::fromLatin1(name))) {
      if (!widget->isHidden()) return widget;
    }
    return nullptr;
  }

  QString label_text(const char* name) {
    QLabel* label = find<QLabel>(name);
    return label ? label->text() : QStringLiteral("<no label>");
  }

  void select_tab(const char* title) {
    QTabWidget* tabs = ui().tab_view();
    for (int i = 0; i < tabs->count(); ++i) {
      if (tabs->tabText(i) == QString::fromLatin1(title)) tabs->setCurrentIndex(i);
    }
  }

  TestStore store_;
  ScriptedAccount account_{store_.storage()};
  std::vector<QUrl> opened_;
  std::vector<int> events_;
  int restarts_ = 0;
  std::unique_ptr<QWidget> root_ = std::make_unique<QWidget>();
  std::unique_ptr<SettingUI> settings_;
};

}  // namespace tolvira::testing
