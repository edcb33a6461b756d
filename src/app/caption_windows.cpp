#include "app/caption_windows.h"

#include <utility>

#include "settings/channel_page.h"

namespace tolvira {

CaptionWindows::CaptionWindows(Composition& program, SettingUI::OpenUrl open_url,
                               TranslationUI::ConfirmBox confirm)
    : program_(program),
      translation_ui_(program.storage(), program.pubsub(), program.translator(), program.service(),
                      program.start_executor(), program.pubsub_executor(), program.clock(),
                      std::move(confirm)),
      // Made after the caption window: its channel listener comes second.
      setting_ui_(program.storage(), program.service(), std::move(open_url),
                  channel_page_maker(program.pubsub(), program.storage(), program.service(),
                                     program.translator(), program.clock())) {
  translation_ui_.set_setting_ui(setting_ui_);
}

CaptionWindows::~CaptionWindows() {
  program_.shutdown();
}

}  // namespace tolvira
