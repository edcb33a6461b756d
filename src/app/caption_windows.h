// The program's two windows, made from its composition: the caption window
// (with its caption controller) and the settings window with the program's
// Channel page. Destroying this object first runs the composition's shutdown,
// so the jobs the controller handed to the executors run while it still exists.
#pragma once

#include "app/translation_ui.h"
#include "composition/composition.h"
#include "settings/settings_ui.h"

namespace tolvira {

class CaptionWindows {
 public:
  // `program` must outlive this object. `open_url` and `confirm` default to
  // the desktop's browser and the modal OK/Cancel box.
  explicit CaptionWindows(Composition& program, SettingUI::OpenUrl open_url = {},
                          TranslationUI::ConfirmBox confirm = {});
  ~CaptionWindows();

  CaptionWindows(const CaptionWindows&) = delete;
  CaptionWindows& operator=(const CaptionWindows&) = delete;

  TranslationUI& caption() { return translation_ui_; }
  SettingUI& settings() { return setting_ui_; }

 private:
  Composition& program_;
  TranslationUI translation_ui_;
  SettingUI setting_ui_;
};

}  // namespace tolvira
