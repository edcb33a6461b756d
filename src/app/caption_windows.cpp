/*
 * Builds the caption window and the settings window from one composition's services and connects
 * them, with replaceable parts taken from the options.
 */
#include "app/caption_windows.h"

#include <utility>

#include "settings/channel_page.h"

namespace tolvira {

CaptionWindows::CaptionWindows(Composition& program, WindowOptions options)
    : program_(program),
      service_account_(program.service()),
      translation_ui_(program.storage(), program.pubsub(), program.translator(), program.service(),
                      program.start_executor(), program.pubsub_executor(), program.clock(),
                      std::move(options.confirm)),
      // Made after the caption window: its channel listener comes second.
      setting_ui_(program.storage(),
                  options.account != nullptr ? *options.account : service_account_,
                  std::move(options.open_url),
                  channel_page_maker(program.pubsub(), program.storage(), program.service(),
                                     program.translator(), program.channel_clock())) {
  // Attached afterwards because setting_ui_ is constructed after translation_ui_, which logs an
  // error if asked for settings without it.
  translation_ui_.set_setting_ui(setting_ui_);
}

CaptionWindows::~CaptionWindows() {
  // run_caption_window has already called shutdown on a normal exit, so it must bear a second
  // call.
  program_.shutdown();
}

}  // namespace tolvira
