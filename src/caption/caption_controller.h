// The caption controller: the rules behind the caption window's buttons, the
// start of a listening session and its failure messages, the caption text of
// every translator event, the settings window's change events, and the
// caption window's part of channel sharing (broadcasting a host's results,
// showing a followed channel's results, leaving a stopped channel).
//
// Threads: the button entries, setting_update_ui and on_closed run on the UI
// thread; translation_callback on the thread that raised the event;
// start_translation_block on the start executor; pubsub_callback on the
// messaging client's thread. Widget changes go through CaptionView::post.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "caption/caption_text.h"
#include "caption/caption_view.h"
#include "caption/channel_controller.h"
#include "caption/setting_events.h"
#include "channel/pubsub_client.h"
#include "common/single_worker_executor.h"
#include "speech/translation_rest_api.h"
#include "speech/translator_events.h"

namespace tolvira {

class LocalStorage;
class ServiceClient;
class Translator;

class CaptionController {
 public:
  // Every collaborator must outlive this object, except that the Translator and
  // the channel manager may still raise events while it is destroyed (they are
  // then ignored). Registers the channel listener with `pubsub`. `service` sends
  // the group stop request of a hosted channel. The executors must have run
  // this object's jobs before it is destroyed.
  CaptionController(CaptionView& view, LocalStorage& storage, PubSubManager& pubsub,
                    Translator& translator, ServiceClient& service,
                    SingleWorkerExecutor& start_executor, SingleWorkerExecutor& pubsub_executor);
  // Unregisters both listeners and waits for one that is running to return.
  ~CaptionController();

  CaptionController(const CaptionController&) = delete;
  CaptionController& operator=(const CaptionController&) = delete;

  // --- Caption text. From any thread; the display step runs on the UI thread.
  void update_translation(const std::string& transcription, bool is_final_result1 = false,
                          const std::string& translation = {}, bool is_final_result2 = false);
  void update_info_label(const std::string& info);
  void config_init_text();
  // Chooses the lines on the calling thread, from the stored display languages
  // and the channel status at this moment. Other event types change nothing; a
  // failure is logged at ERROR and shows nothing.
  void update_translation_message(std::string_view event_type, const CaptionResult& result);
  void update_translation_message(std::string_view event_type,
                                  const nlohmann::ordered_json& result);
  // The same with the display languages already read (as stored).
  void update_translation_message(std::string_view event_type, const CaptionResult& result,
                                  const std::vector<std::string>& display_languages);
  // The caption history; read on the UI thread.
  const std::deque<std::string>& result_text() const { return caption_text_.history(); }

  // --- Listening.
  // Registers translation_callback with the Translator; called once, when the
  // window is built.
  void init_translation_callbacks();
  // Every Translator event, on the thread that raised it, with the display
  // languages the Translator read for a recognition result.
  void translation_callback(const std::string& event_type, const TranslatorPayload& result,
                            const std::vector<std::string>& display_languages);
  // Posts the start/stop image for the Translator's status as read on the UI thread.
  void update_status();
  // The start/stop button: opens the settings window without a token pair,
  // starts listening when stopped, stops it (and any channel) when running.
  void switch_status();
  // The start job, on the start executor. Does nothing once the window closed.
  void start_translation_block();
  // The settings button, and the way the controller opens the settings window
  // from any thread.
  void open_settings();
  // The settings window's change callback (SETTING_EVENT_*), on the UI thread.
  void setting_update_ui(int event);
  // The settings window's restart callback: a running session keeps the
  // languages and devices it started with, so it does nothing.
  void setting_restart_recognize();
  // The close button: stops a running session and closes the window.
  void on_closed();
  // The window is closing by any other way: stops a running session. From now
  // on a start job still queued begins no session: the program is ending.
  void on_window_closing();
  // The warning asked before listening starts while the user follows a channel.
  std::string channel_warning_text() const;

  // --- Channel messages.
  // Hands the result to the channel executor as a result broadcast while the
  // user hosts an open channel; does nothing otherwise.
  void broadcast_message_async(std::string_view event_type, const CaptionResult& result);
  // The channel listener, on the messaging client's thread.
  void pubsub_callback(ChannelEvent event, const std::optional<std::string>& data);
  // Hands the leave of the current group, then the channel stop, to the channel executor.
  void handler_stop_channel_async();

 private:
  // Shared with the channel listener: the destructor clears `controller` under
  // the exclusive lock, so no notification reaches a destroyed object.
  struct ListenerGuard {
    std::shared_mutex mutex;
    CaptionController* controller = nullptr;
  };

  // Runs a button's action; a failure it does not handle is logged at ERROR
  // and shown as the current caption line, and the program goes on.
  template <typename Action>
  void run_button(const char* name, Action&& action);
  void start_or_stop();
  void on_follower_message(const std::string& text);
  void on_host_message(const std::string& text);

  CaptionView& view_;
  LocalStorage& storage_;
  PubSubManager& pubsub_;
  Translator& translator_;
  SingleWorkerExecutor& start_executor_;
  SingleWorkerExecutor& pubsub_executor_;
  // The channel rules shared with the Channel page.
  ChannelController channels_;
  // Touched on the UI thread only.
  CaptionText caption_text_;
  bool callbacks_registered_ = false;
  // Set when the window closes; read by the start job on the start executor.
  std::atomic<bool> closing_{false};
  std::shared_ptr<ListenerGuard> guard_ = std::make_shared<ListenerGuard>();
  ChannelSubscription channel_subscription_;
  TranslatorSubscription translator_subscription_;
};

}  // namespace tolvira
