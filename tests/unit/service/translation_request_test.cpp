/*
 * Checks translate_v2 and retrieve_translation_token from the client's side, against the
 * in-process stack. A translation takes two steps: a token is fetched from the billing path or
 * taken from the client's cache, then one POST carries the text to the translator. The tests read
 * both steps back from the requests the stack recorded, and script faults by path to make either
 * step fail. Token ages and logged durations follow the shared manual clock, so time passes for
 * them only where a test advances it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "server/translation/translator_service.h"
#include "service/http_request.h"
#include "service_fixture.h"
#include "storage/local_storage.h"
#include "support/server/marking_translator.h"

namespace tolvira {
namespace {

using server::Fault;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::SizeIs;

constexpr const char* kTokenPath = "/billing/get_translation_token/";

class TranslationRequestTest : public testing::ServiceFixture {
 protected:
  void SetUp() override {
    // Signing in also clears the recorded requests, so the counts in each test start from zero.
    sign_in();
    // Requests and faults are matched by path, while the stack hands out a full URL.
    translator_path_ = server::path_of_url(stack_->translator_url());
  }
  std::string translator_path_;
};

TEST_F(TranslationRequestTest, OneCallCoversEveryDisplayLanguageInOrder) {
  // The languages asked for are the caller's, not the ones stored.
  store_.storage().save_display_languages({"German"});
  const Json result =
      client_->translate_v2("hello \u4f60\u597d", {"original", "English", "Chinese"});

  const auto sent = requests_to(translator_path_);
  ASSERT_THAT(sent, SizeIs(1));
  EXPECT_EQ(sent[0].method, "POST");
  // "original" adds no "to" item; the other two names become en and zh in the caller's order.
  EXPECT_EQ(sent[0].query, "api-version=3.0&to=en&to=zh");
  EXPECT_EQ(sent[0].body, R"([{"text": "hello \u4f60\u597d"}])");
  // The clock has not moved since the translation, so this returns the cached token that the
  // request used.
  const std::string token = client_->retrieve_translation_token();
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + token);
  EXPECT_EQ(sent[0].header("Content-type"), "application/json");
  // The pattern is that of a random (version 4) UUID: the third group starts with 4, the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      *sent[0].header("X-ClientTraceId"),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

  // Comparing dumped text rather than values pins the key order too.
  EXPECT_EQ(
      result.dump(),
      Json(
          {{"result", "OK"},
           {"translation",
            Json::array({{{"detectedLanguage", {{"language", "en"}, {"score", 1.0}}},
                          {"translations",
                           Json::array({{{"text", "[en] hello \u4f60\u597d"}, {"to", "en"}},
                                        {{"text", "[zh] hello \u4f60\u597d"}, {"to", "zh"}}})}}})}})
          .dump());
  // The duration is exactly 0.0 because the manual clock stands still during the call.
  EXPECT_THAT(log_.messages(spdlog::level::warn), ElementsAre("translation duration 0.0"));
}

TEST_F(TranslationRequestTest, UnknownLanguageNamesAreSentUnchanged) {
  client_->translate_v2("x", {"German", "original", "Korean"});
  EXPECT_THAT(requests_to(translator_path_).at(0).query_items(),
              ElementsAre(Pair("api-version", "3.0"), Pair("to", "de"), Pair("to", "Korean")));
}

TEST_F(TranslationRequestTest, OnlyOriginalFetchesTheTokenButCallsNoTranslator) {
  EXPECT_EQ(client_->translate_v2("x", {"original"}).dump(),
            R"({"result":"Err","reason":"empty translation list."})");
  // The token is fetched before the language list is found to be empty, hence one request here.
  EXPECT_THAT(requests_to(kTokenPath), SizeIs(1));
  EXPECT_THAT(requests_to(translator_path_), IsEmpty());
  EXPECT_THAT(log_.messages(spdlog::level::warn), IsEmpty());
}

TEST_F(TranslationRequestTest, WithoutTokenNothingGoesToTheTranslator) {
  faults().add(Fault::reply(kTokenPath, 200, R"({"result": "Err", "reason": "busy"})"));
  // With only "original" in the list, "no token." instead of "empty translation list." shows that
  // the token is checked first.
  EXPECT_EQ(client_->translate_v2("x", {"original"}).dump(),
            R"({"result":"Err","reason":"no token."})");
  faults().add(Fault::reply(kTokenPath, 200, R"({"result": "OK"})"));
  EXPECT_EQ(client_->translate_v2("x", {"original"}).dump(),
            R"({"result":"Err","reason":"no token."})");
  EXPECT_THAT(requests_to(translator_path_), IsEmpty());
}

TEST_F(TranslationRequestTest, TokenIsReusedFor479SecondsAndRenewedAt480) {
  const std::string first = client_->retrieve_translation_token();
  ASSERT_FALSE(first.empty());
  clock_.advance(479);
  EXPECT_EQ(client_->retrieve_translation_token(), first);
  EXPECT_THAT(requests_to(kTokenPath), SizeIs(1));
  // 479 + 1 = 480 seconds since the first fetch, the first age at which the token is renewed.
  clock_.advance(1);
  const std::string second = client_->retrieve_translation_token();
  EXPECT_NE(second, first);
  EXPECT_THAT(requests_to(kTokenPath), SizeIs(2));
  // One line per fetch; the reuse at 479 seconds logs nothing.
  EXPECT_THAT(log_.messages(spdlog::level::info),
              ElementsAre("updating translation token.", "updating translation token."));
  // The translator accepts the renewed token.
  EXPECT_EQ(client_->translate_v2("x", {"English"}).at("result"), "OK");
}

TEST_F(TranslationRequestTest, FailedRenewalGivesNoTokenThoughAnOldOneIsCached) {
  ASSERT_FALSE(client_->retrieve_translation_token().empty());
  clock_.advance(480);
  faults().add(Fault::drop_connection(kTokenPath));
  EXPECT_EQ(client_->translate_v2("x", {"English"}).dump(),
            R"({"result":"Err","reason":"no token."})");
  // The next call asks again.
  EXPECT_EQ(client_->translate_v2("x", {"English"}).at("result"), "OK");
  // The first fetch, the dropped one and the repeat make three; a dropped request is still
  // recorded.
  EXPECT_THAT(requests_to(kTokenPath), SizeIs(3));
}

TEST_F(TranslationRequestTest, TwoCallsNeverShareATraceId) {
  std::set<std::string> ids;
  for (int i = 0; i < 5; ++i) client_->translate_v2("x", {"English"});
  for (const auto& request : requests_to(translator_path_))
    ids.insert(*request.header("X-ClientTraceId"));
  // A set merges duplicates, so five entries for five calls mean that no id came twice.
  EXPECT_THAT(ids, SizeIs(5));
}

TEST_F(TranslationRequestTest, NoAnswerFromTheTranslatorStillLogsTheDuration) {
  // Twenty seconds is longer than both client timeouts set in the fixture, 5000 ms and 1 s.
  faults().add(Fault::delay_reply(translator_path_, std::chrono::seconds(20)));
  EXPECT_EQ(client_->translate_v2("x", {"English"}).dump(), R"({"result":"Err"})");
  EXPECT_THAT(log_.messages(spdlog::level::err), SizeIs(1));
  EXPECT_THAT(log_.messages(spdlog::level::warn), SizeIs(1));
}

TEST_F(TranslationRequestTest, ErrorAnswersAreReturnedAndNotJsonPropagates) {
  // A rejected token is answered with a JSON error body; it comes back as "OK".
  faults().add(
      Fault::reply(translator_path_, 401, R"({"error": {"code": 401000, "message": "x"}})"));
  // The HTTP status does not decide the result: any body that parses as JSON is placed under
  // "translation", even with a 401.
  const Json rejected = client_->translate_v2("x", {"English"});
  EXPECT_EQ(rejected.at("result"), "OK");
  EXPECT_EQ(rejected.at("translation").at("error").at("code"), 401000);
  faults().add(Fault::html_page(translator_path_));
  EXPECT_THROW(client_->translate_v2("x", {"English"}), ReplyFormatError);
  // The cached token was not dropped.
  EXPECT_THAT(requests_to(kTokenPath), SizeIs(1));
}

TEST_F(TranslationRequestTest, UsedUpTimeAndRefusedRefreshPassThrough) {
  faults().add(Fault::over_due(kTokenPath));
  EXPECT_THROW(client_->translate_v2("x", {"English"}), FeeError);
  stack_->accounts().set_token_lifetimes({.access_seconds = 1, .refresh_seconds = 2});
  // Signing in again is needed after the change, so that the stored pair is issued with the short
  // lifetimes.
  sign_in();
  // Three seconds outlast both the access token (1) and the refresh token (2). The fetch above
  // failed, so no cached translation token can hide this.
  clock_.advance(3);
  EXPECT_THROW(client_->translate_v2("x", {"English"}), TokenError);
}

TEST(TestTranslator, OutputShowsTheTargetAndTheText) {
  EXPECT_EQ(server::test_translate("hi", "de"), "[de] hi");
  EXPECT_EQ(server::path_of_url("http://127.0.0.1:8765/translator/translate"),
            "/translator/translate");
  // The query is cut off as well as the scheme and host.
  EXPECT_EQ(server::path_of_url("https://h/translate?api-version=3.0"), "/translate");
}

}  // namespace
}  // namespace tolvira
