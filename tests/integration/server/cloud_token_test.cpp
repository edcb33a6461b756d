// Cloud mode: the account service hands out tokens of the real speech and
// translation services, fetched with the resource keys from their token
// endpoint. Loopback stand-ins of the token endpoint check the key header and
// record the region; the tokens reach the program's service client unchanged,
// and no key reaches a log line or a reply.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/clock.h"
#include "server/accounts/cloud_tokens.h"
#include "server/http/server.h"
#include "server/stack/service_stack.h"
#include "service/http_request.h"
#include "support/running_stack.h"
#include "support/temp_dir.h"
#include "support/test_store.h"

namespace tolvira {
namespace {

using Json = nlohmann::ordered_json;

// Two different keys let the endpoint tell which resource is asking, and let the log searches look
// for each one separately.
constexpr const char* kSpeechKey = "speech-key-0123456789abcdef";
constexpr const char* kTranslatorKey = "translator-key-fedcba9876543210";

// The token endpoint's stand-in: a token per accepted key, 401 otherwise.
class TokenEndpoint {
 public:
  TokenEndpoint() {
    // The handler and the test's own calls to requests() share the list, so both take the mutex.
    server_.add_route("POST", "/sts/v1.0/issueToken", [this](const server::HttpRequest& request) {
      std::lock_guard lock(mutex_);
      // Stored before the size is read, so the first token is number 1. Both keys and refused
      // requests share this count: a speech token followed by a translator token gives
      // "speech.jwt.1" and "translator.jwt.2".
      requests_.push_back(request);
      server::HttpResponse response;
      response.content_type = "text/plain";
      const auto key = request.header("Ocp-Apim-Subscription-Key");
      if (key == kSpeechKey) {
        response.body = "speech.jwt." + std::to_string(requests_.size());
      } else if (key == kTranslatorKey) {
        response.body = "translator.jwt." + std::to_string(requests_.size());
      } else {
        response.status = 401;
        response.body = R"({"error":{"code":"401","message":"Access denied"}})";
      }
      return response;
    });
    server_.start();
  }
  // The {region} placeholder is left for CloudTokenSource to fill in. As it sits in the query, one
  // route serves both regions, and the recorded request shows which was used.
  std::string url() const { return server_.base_url() + "/sts/v1.0/issueToken?region={region}"; }
  std::vector<server::HttpRequest> requests() {
    // Returns a copy made under the lock, so the caller can go through it while more requests
    // arrive.
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::vector<server::HttpRequest> requests_;
  // Declared last and so destroyed first, while the mutex and list used by its handler still
  // exist.
  server::StackServer server_;
};

struct StartedStack {
  // Starting in the constructor lets the fixture hold a running stack as a plain member, whose
  // addresses the next member can use.
  StartedStack(const Clock& clock, server::StackOptions options)
      : stack(clock, std::move(options)) {
    stack.start();
  }
  testing::TestStack stack;
};

class CloudTokenTest : public ::testing::Test {
 protected:
  // The body runs once all members are built, so the stack is serving and the client can log in.
  // The tokens are saved to the store that the client was given, for its later requests.
  CloudTokenTest() {
    stack.accounts().add_user("cloud@example.com", "correct horse", 60.0);
    const Json tokens = Json::parse(client.login("cloud@example.com", "correct horse"));
    store.storage().save_token(tokens.at("access").get<std::string>(),
                               tokens.at("refresh").get<std::string>());
  }

  // Has side effects besides its result: it replaces both token sources of the fixture. It is
  // first called while `running` is being initialised, so it may use just the members declared
  // before that one.
  server::StackOptions options(const std::string& speech_key) {
    auto options = testing::RunningStack::options(server_dir.path());
    options.server.log = [this](const std::string& line) {
      std::lock_guard lock(log_mutex);
      log_lines.push_back(line);
    };
    server::CloudTokenOptions speech;
    speech.key = speech_key;
    speech.region = "westeurope";
    speech.token_url = endpoint.url();
    server::CloudTokenOptions translator;
    translator.key = kTranslatorKey;
    translator.region = "northeurope";
    translator.token_url = endpoint.url();
    // The sources get the same log function as the server, so their lines land in log_lines and
    // are searched for keys too.
    speech_tokens = std::make_unique<server::CloudTokenSource>(clock, speech, options.server.log);
    translation_tokens =
        std::make_unique<server::CloudTokenSource>(clock, translator, options.server.log);
    options.accounts.speech_region = "westeurope";
    // Captures the fixture, not the source, and looks the pointer up at each call. After another
    // call of options(), a stack made earlier would use the new sources too.
    options.accounts.cloud_speech_token = [this] { return speech_tokens->token(); };
    options.accounts.cloud_translation_token = [this] { return translation_tokens->token(); };
    return options;
  }

  std::mutex log_mutex;
  std::vector<std::string> log_lines;
  TokenEndpoint endpoint;
  testing::TempDir server_dir;
  testing::TestStore store;
  ManualClock clock;
  // Both sources must be declared before `running`. Placed after it, they would be initialised to
  // null once options() had already filled them. The order also keeps them alive until the stack
  // has been destroyed.
  std::unique_ptr<server::CloudTokenSource> speech_tokens;
  std::unique_ptr<server::CloudTokenSource> translation_tokens;
  std::string speech_key = kSpeechKey;
  // Needs the log, endpoint, folder, clock and sources above it, and has to come before the
  // client, which asks it for its addresses.
  StartedStack running{clock, options(speech_key)};
  testing::TestStack& stack = running.stack;
  ServiceClient client{store.storage(), clock,
                       ServiceEndpoints{stack.base_url(), stack.translator_url()}};
};

TEST_F(CloudTokenTest, TokensOfTheCloudReachTheProgramUnchangedWithTheirRegion) {
  const auto speech = client.request_transcribe_token(0);
  ASSERT_TRUE(speech.success);
  EXPECT_EQ(speech.token, "speech.jwt.1");
  EXPECT_EQ(speech.region, "westeurope");
  const auto translation = client.request_translation_token();
  ASSERT_TRUE(translation.success);
  // Number 2 because the endpoint counts requests across both keys.
  EXPECT_EQ(translation.token, "translator.jwt.2");

  const auto requests = endpoint.requests();
  // Exactly two requests: one fetch for each resource so far.
  ASSERT_EQ(requests.size(), 2U);
  // Each request carried its resource's key and region, with an empty body.
  EXPECT_EQ(requests[0].header("Ocp-Apim-Subscription-Key"), kSpeechKey);
  EXPECT_EQ(requests[0].query, "region=westeurope");
  EXPECT_EQ(requests[0].header("Ocp-Apim-Subscription-Region"), "westeurope");
  EXPECT_EQ(requests[1].header("Ocp-Apim-Subscription-Key"), kTranslatorKey);
  EXPECT_EQ(requests[1].query, "region=northeurope");
  EXPECT_TRUE(requests[0].body.empty());

  // A token is reused for 8 minutes, then fetched anew.
  EXPECT_EQ(client.request_transcribe_token(0).token, "speech.jwt.1");
  // Eight minutes are 480 seconds, so 481 is just past the limit. The next token is number 3, as
  // the repeated request before this one was answered without asking the endpoint.
  clock.advance(481.0);
  EXPECT_EQ(client.request_transcribe_token(0).token, "speech.jwt.3");

  // The stack is still running and may log from its own threads, so the lines are read under the
  // lock.
  std::lock_guard lock(log_mutex);
  for (const auto& line : log_lines) {
    EXPECT_EQ(line.find(kSpeechKey), std::string::npos) << line;
    EXPECT_EQ(line.find(kTranslatorKey), std::string::npos) << line;
  }
}

TEST_F(CloudTokenTest, ARefusedKeyGivesTheProgramNoTokenAndNoKeyInAnyReplyOrLog) {
  // Stopped first because the options() call below replaces the token sources that this stack's
  // callbacks use.
  running.stack.stop();
  speech_key = "wrong-key-not-to-be-shown";
  testing::TempDir other_dir;
  auto refused_options = options(speech_key);
  // A folder of its own gives the second stack an empty account database, so the same address can
  // be added again.
  refused_options.data_dir = other_dir.path();
  StartedStack refused{clock, refused_options};
  refused.stack.accounts().add_user("cloud@example.com", "correct horse", 60.0);
  testing::TestStore other_store;
  ServiceClient other{other_store.storage(), clock,
                      ServiceEndpoints{refused.stack.base_url(), refused.stack.translator_url()}};
  const Json tokens = Json::parse(other.login("cloud@example.com", "correct horse"));
  other_store.storage().save_token(tokens.at("access").get<std::string>(),
                                   tokens.at("refresh").get<std::string>());

  const auto speech = other.request_transcribe_token(0);
  EXPECT_FALSE(speech.success);
  for (const auto& request : refused.stack.requests()) {
    EXPECT_EQ(request.body.find(speech_key), std::string::npos);
  }
  // The client's token result has no text to search, so the endpoint is asked directly for its
  // reply.
  const std::string reply = other.make_authenticated_request(
      RequestMethod::get, refused.stack.base_url() + "/billing/get_transcribe_token/",
      Json::object());
  EXPECT_EQ(reply.find(speech_key), std::string::npos) << reply;
  std::lock_guard lock(log_mutex);
  bool logged_failure = false;
  for (const auto& line : log_lines) {
    EXPECT_EQ(line.find(speech_key), std::string::npos) << line;
    // Finding the refusal in the log also shows that the search for the key went over the lines
    // where it could have appeared.
    logged_failure = logged_failure || line.find("answered 401") != std::string::npos;
  }
  EXPECT_TRUE(logged_failure);
}

TEST(CloudTokenUrl, RegionIsPutInOrTheGlobalEndpointUsed) {
  EXPECT_EQ(server::cloud_token_url(server::kCloudTokenUrl, "westus2"),
            "https://westus2.api.cognitive.microsoft.com/sts/v1.0/issueToken");
  // With no region the dot after it goes as well, so the host starts with "api" and not with
  // ".api".
  EXPECT_EQ(server::cloud_token_url(server::kCloudTokenUrl, ""),
            "https://api.cognitive.microsoft.com/sts/v1.0/issueToken");
}

// Keys come from the first line of a file (trimmed), else from the
// environment; a file of one huge line is read only up to the cap, so the hub's
// connection-string reader refuses it as too long.
TEST(ReadKey, TheFirstLineOfTheFileElseTheEnvironmentAndNeverMoreThanTheCap) {
  testing::TempDir dir;
  // Binary mode keeps "\r\n" as written. The stream is a temporary, so the file is closed before
  // its path is returned.
  const auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir.path() / name, std::ios::binary) << content;
    return (dir.path() / name).string();
  };
  // 1 << 20 is 1,048,576 characters, far above the cap of 16 × 1024 = 16,384 expected in the last
  // case.
  const std::string huge(1 << 20, 'k');
  // A variable every test run has (setting one here would race with threads
  // of earlier tests that read the environment).
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  // A named file decides on its own: the empty one gives "" although HOME is set, and the variable
  // counts just when no file is named. "  the-key \r\n" loses its spaces and the carriage return,
  // and the second line is ignored.
  const struct {
    std::string file;
    const char* variable;
    std::string expected;
  } cases[] = {
      {write("plain", "  the-key \r\nsecond line\n"), nullptr, "the-key"},
      {write("empty", ""), "HOME", ""},
      {"", "HOME", home},
      {"", nullptr, ""},
      {(dir.path() / "missing").string(), nullptr, ""},
      {write("huge", huge + "\nsecond"), nullptr, huge.substr(0, 16 * 1024)},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(server::read_key(row.file, row.variable), row.expected) << row.file;
  }
}

}  // namespace
}  // namespace tolvira
