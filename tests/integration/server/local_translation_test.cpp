// Local translation end to end: Translator v3 requests over HTTP on 127.0.0.1
// to the stack's translation endpoint, answered by the Apertium processes (one
// long-lived null-flush process per mode; French and Italian through Spanish).
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/clock.h"
#include "server/stack/service_stack.h"
#include "server/translation/apertium_translator.h"
#include "service/http_request.h"
#include "support/running_stack.h"
#include "support/temp_dir.h"
#include "support/test_store.h"

namespace tolvira {
namespace {

using Json = nlohmann::ordered_json;

// The constructor starts the stack, so an object that exists is already running, and members
// declared after it can read its URLs in their own initialisers.
struct StartedStack {
  StartedStack(const Clock& clock, server::StackOptions options)
      : stack(clock, std::move(options)) {
    stack.start();
  }
  server::ServiceStack stack;
};

// Googletest builds a new fixture for each test, so each test has its own engine and its process
// start counts begin afresh. Member order matters: the engine, folder and clock come before the
// stack that uses them, and the client comes after the stack whose URLs it needs.
class LocalTranslationTest : public ::testing::Test {
 protected:
  LocalTranslationTest() {
    // The account has to exist before the login, and the tokens from the login go into the store
    // the client was built on before the client asks for a translation token.
    stack.accounts().add_user("reader@example.com", "correct horse", 60.0);
    const Json tokens = Json::parse(client.login("reader@example.com", "correct horse"));
    store.storage().save_token(tokens.at("access").get<std::string>(),
                               tokens.at("refresh").get<std::string>());
    // A request that yields no token leaves an empty string here instead of throwing in the
    // constructor.
    token = client.request_translation_token().token.value_or("");
  }

  // Static, because it runs in the initialiser of the stack member, before the fixture is fully
  // built. The fixture keeps its own pointer to the engine so that tests can look at its
  // processes.
  static server::StackOptions options(const std::filesystem::path& dir,
                                      std::shared_ptr<server::ApertiumTranslator> engine) {
    auto options = testing::RunningStack::options(dir);
    options.translation.engine = std::move(engine);
    return options;
  }

  // The reply to one translate request of `texts` into `targets`.
  Json translate(const std::vector<std::string>& texts, const std::vector<std::string>& targets) {
    Json body = Json::array();
    for (const auto& text : texts) body.push_back({{"text", text}});
    QueryParams query{{"api-version", "3.0"}};
    // The key is repeated once per target: targets es and de give to=es and to=de in that order.
    for (const auto& to : targets) query.emplace_back("to", to);
    const std::string reply = client.request_post(
        stack.translator_url(), body,
        {{"Authorization", "Bearer " + token}, {"Content-type", "application/json"}}, query);
    // An error reply is returned like any other JSON, so callers can compare it; text that is not
    // JSON throws.
    return Json::parse(reply);
  }

  std::shared_ptr<server::ApertiumTranslator> engine =
      std::make_shared<server::ApertiumTranslator>();
  testing::TempDir server_dir;
  testing::TestStore store;
  SystemClock clock;
  StartedStack running{clock, options(server_dir.path(), engine)};
  server::ServiceStack& stack = running.stack;
  ServiceClient client{store.storage(), clock,
                       ServiceEndpoints{stack.base_url(), stack.translator_url()}};
  std::string token;
};

struct Sentence {
  std::string to;
  std::string text;
  std::string expected;
};

TEST_F(LocalTranslationTest, SentencesAreTranslatedPerPairDirectlyOrThroughSpanish) {
  ASSERT_FALSE(token.empty());
  const std::vector<Sentence> table = {
      {"es", "Good morning.", "Buenos días."},
      {"es", "The weather is nice.", "El tiempo es bueno."},
      {"es", "Price: 5$ [more] <b>", "Precio: 5$ [más] <b>"},  // reserved characters survive
      {"fr", "Good morning.", "Bonjour."},
      {"fr", "The weather is nice.", "Le temps est bon."},
      {"it", "Good morning.", "Buongiorno."},
      {"it", "The weather is nice.", "La meteo è buona."},
      {"en", "The weather is nice.", "The weather is nice."},  // the source language itself
  };
  for (const auto& row : table) {
    const Json reply = translate({row.text}, {row.to});
    // An error reply is an object, on which at(0) would throw, so the row stops here and prints
    // the reply instead.
    ASSERT_TRUE(reply.is_array()) << reply.dump();
    EXPECT_EQ(reply.at(0).at("translations").at(0).at("text"), row.expected) << row.text;
    EXPECT_EQ(reply.at(0).at("translations").at(0).at("to"), row.to);
    EXPECT_EQ(reply.at(0).at("detectedLanguage").at("language"), "en");
  }
  // Several targets and texts in one request, in request order.
  const Json reply = translate({"Good morning.", "The weather is nice."}, {"it", "es", "fr"});
  ASSERT_EQ(reply.size(), 2U);
  // The first index is the text and the second the target, so reply[1] is the weather sentence in
  // Italian, Spanish and French. Ordered JSON also compares key order: "text" has to come before
  // "to".
  EXPECT_EQ(reply[1]["translations"][0], (Json{{"text", "La meteo è buona."}, {"to", "it"}}));
  EXPECT_EQ(reply[1]["translations"][1], (Json{{"text", "El tiempo es bueno."}, {"to", "es"}}));
  EXPECT_EQ(reply[1]["translations"][2], (Json{{"text", "Le temps est bon."}, {"to", "fr"}}));
  // One long-lived process per mode: every request above went to the same ones.
  EXPECT_EQ(engine->process("eng-spa").starts(), 1);
  EXPECT_EQ(engine->process("es-fr").starts(), 1);
  EXPECT_EQ(engine->process("spa-ita").starts(), 1);
}

TEST_F(LocalTranslationTest, ATargetWithoutALocalPairIsAnsweredAsAnUnsupportedLanguage) {
  const Json invalid = {
      {"error", {{"code", 400036}, {"message", "The target language is not valid."}}}};
  // In the second row Spanish alone would work, but one unsupported target refuses the whole
  // request, with no partial answer.
  for (const auto& targets : std::vector<std::vector<std::string>>{{"zh"}, {"es", "de"}, {"xx"}}) {
    EXPECT_EQ(translate({"Good morning."}, targets), invalid) << targets.back();
  }
}

TEST_F(LocalTranslationTest, AProcessThatDiesIsStartedAgainAndTheTextStillTranslated) {
  ASSERT_EQ(translate({"Good morning."}, {"es"})[0]["translations"][0]["text"], "Buenos días.");
  auto& process = engine->process("eng-spa");
  // This has to be above zero before it is negated: kill with 0 would signal the test's own
  // process group. The negative number reaches every process in the group.
  const int first = process.process_group();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(-first, SIGKILL), 0);
  EXPECT_EQ(translate({"The weather is nice."}, {"es"})[0]["translations"][0]["text"],
            "El tiempo es bueno.");
  // One start for the first sentence and one after the kill. The reference taken before the kill
  // is read again here, so a restart has to happen inside the same process object.
  EXPECT_EQ(process.starts(), 2);
  EXPECT_NE(process.process_group(), first);
}

}  // namespace
}  // namespace tolvira
