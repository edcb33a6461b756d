// Two caption controllers share captions through the local stack on
// 127.0.0.1: a host opens a channel and listens, a follower joins it, and the
// results the host's Translator raises appear in the follower's caption box
// with the same lines as in the host's. When the host stops listening, the
// channel ends at the stack and the follower leaves the group before its
// client stops. Each controller talks to a recording view; the Translators
// recognise through scripted recognisers (the speech cloud cannot run here).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "channel/pubsub_client.h"
#include "channel/webpubsub/webpubsub_client.h"
#include "common/bounded_json.h"
#include "server/stack/service_stack.h"
#include "support/caption_rig.h"
#include "support/eventually.h"
#include "support/running_stack.h"
#include "support/temp_dir.h"

namespace tolvira {
namespace {

using testing::CaptionRig;

constexpr const char* kHostEmail = "captions-host@example.com";
constexpr const char* kPassword = "host password";

webpubsub::ClientOptions quick_options() {
  webpubsub::ClientOptions options;
  options.recovery_delay = std::chrono::milliseconds(50);
  options.recovery_window = std::chrono::milliseconds(200);
  options.reconnect_delay = std::chrono::milliseconds(50);
  options.reconnect_delay_cap = std::chrono::milliseconds(100);
  options.max_reconnect_attempts = 2;
  return options;
}

bool history_has(CaptionRig& rig, const std::string& line) {
  for (const auto& entry : rig.controller().result_text()) {
    if (entry == line) return true;
  }
  return false;
}

TEST(CaptionChannelTest, AHostsResultsReachTheFollowersCaptionsUntilTheHostStops) {
  SystemClock clock;
  testing::TempDir stack_dir;
  testing::RunningStack local(clock, stack_dir.path());
  local.stack.accounts().add_user(kHostEmail, kPassword, 60.0);

  CaptionRig host(local.endpoints(), webpubsub::webpubsub_client_factory(quick_options()));
  CaptionRig follower(local.endpoints(), webpubsub::webpubsub_client_factory(quick_options()));
  // The host translates: each result carries a translation and the original.
  for (CaptionRig* rig : {&host, &follower}) {
    rig->storage().save_display_languages({"Chinese", "original"});
  }
  const auto tokens = parse_bounded_json(host.service().login(kHostEmail, kPassword));
  host.storage().save_token(tokens.at("access").get<std::string>(),
                            tokens.at("refresh").get<std::string>());

  ASSERT_TRUE(host.pubsub().start_channel());
  const std::string group = host.pubsub().get_message_group().value();
  const std::string channel_id = host.pubsub().get_channel_id()->dump();
  ASSERT_EQ(follower.pubsub().join_channel(channel_id, host.pubsub().get_code().value()),
            (std::pair<bool, std::string>{true, ""}));
  ASSERT_EQ(follower.pubsub().get_status(), STATUS_JOINED_CHANNEL);
  // The host counts the follower once the stack's join command reaches it.
  ASSERT_TRUE(testing::eventually([&] { return host.pubsub().get_follower_count() == 1; }));

  host.click_start_stop();
  ASSERT_EQ(host.translator().get_status(), STATUS_RUNNING);
  host.recognizers().last().recognized("good morning everyone");
  // The translation queue orders results by their time.
  host.clock().advance(1.0);
  host.recognizers().last().recognized("the second line");
  ASSERT_TRUE(host.view().run_until([&] { return history_has(host, "the second line"); }))
      << host.view().text();
  ASSERT_TRUE(follower.view().run_until([&] { return history_has(follower, "the second line"); }));
  // The same lines, in the same order, on both sides.
  EXPECT_EQ(follower.controller().result_text(), host.controller().result_text());
  EXPECT_EQ(follower.view().lines(), host.view().lines());
  EXPECT_EQ(follower.view().lines(),
            (std::vector<std::string>{"zh:good morning everyone", "good morning everyone", "",
                                      "zh:the second line", "the second line"}));

  // Stopping listening closes the hosted channel at the stack, whose stop
  // command makes the follower leave its group and end its channel.
  host.click_start_stop();
  host.recognizers().last().session_stopped();
  ASSERT_TRUE(testing::eventually([&] { return follower.pubsub().get_status() == STATUS_INIT; }));
  follower.pubsub_executor().wait_idle();
  host.pubsub_executor().wait_idle();
  EXPECT_EQ(host.pubsub().get_status(), STATUS_INIT);
  const auto stops = local.stack.requests_to("/message/stop/");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_NE(stops[0].body.find("\"" + group + "\""), std::string::npos) << stops[0].body;
  // The leave went out before the follower's client stopped: the stack has it.
  const std::string follower_name = follower.storage().get_temp_username();
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& event : local.stack.messaging().events()) {
      if (event.event == "leave_group" && event.user_id == follower_name) {
        return event.data == "group_name=" + group;
      }
    }
    return false;
  }));
}

}  // namespace
}  // namespace tolvira
