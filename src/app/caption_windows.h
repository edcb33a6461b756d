// The program's two windows, made from its composition: the caption window
// (with its caption controller) and the settings window with the program's
// Channel page. Destroying this object first runs the composition's shutdown,
// so the jobs the controller handed to the executors run while it still exists.
#pragma once

#include "app/translation_ui.h"
#include "composition/composition.h"
#include "service/account_session.h"
#include "settings/settings_ui.h"

namespace tolvira {

// What tests replace in the windows; the defaults are the program's own.
struct WindowOptions {
  // Opens the web site; empty means the desktop's browser.
  SettingUI::OpenUrl open_url;
  // Answers the channel warning; empty means the modal OK/Cancel box.
  TranslationUI::ConfirmBox confirm;
  // The Account page's login and billing requests, which must outlive the
  // windows; null means the composition's service client.
  AccountRequests* account = nullptr;
};

class CaptionWindows {
 public:
  // `program` must outlive this object.
  explicit CaptionWindows(Composition& program, WindowOptions options = {});
  ~CaptionWindows();

  CaptionWindows(const CaptionWindows&) = delete;
  CaptionWindows& operator=(const CaptionWindows&) = delete;

  TranslationUI& caption() { return translation_ui_; }
  const TranslationUI& caption() const { return translation_ui_; }
  SettingUI& settings() { return setting_ui_; }

 private:
  Composition& program_;
  // The Account page's requests when the options name none.
  ServiceAccountRequests service_account_;
  TranslationUI translation_ui_;
  SettingUI setting_ui_;
};

}  // namespace tolvira
