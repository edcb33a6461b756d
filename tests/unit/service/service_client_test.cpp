/*
 * Runs the service client against a local stack that plays the real service, and checks both the
 * exact requests it sends and what it makes of each reply. Most tests sign in, script a fault for
 * one path, call the client and then read the recorded requests, the stored token pair and the
 * log. The pair in storage is the state they share: authenticated calls read it, a renewal
 * replaces its access token and a refused renewal empties it. A movable clock lets tokens expire
 * without waiting. The later tests fix how replies map to results, empty values or exceptions.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "service/http_request.h"
#include "service_fixture.h"
#include "storage/local_storage.h"

namespace tolvira {
namespace {

using server::Fault;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::kEmail;
using testing::kPassword;
using ::testing::SizeIs;

// Adds nothing to the shared fixture; it only gives these tests a suite name of their own.
class ServiceClientTest : public testing::ServiceFixture {};

// ---- Log-in and what each endpoint sends ---------------------------------

TEST_F(ServiceClientTest, LoginSendsEmailThenPasswordWithoutBearerAndReturnsTheReply) {
  // login() returns the reply's text unread, so the test parses it itself.
  const std::string reply = client_->login(kEmail, kPassword);
  const Json parsed = Json::parse(reply);
  EXPECT_TRUE(parsed.at("access").is_string());
  EXPECT_TRUE(parsed.at("refresh").is_string());
  // The log check at the end of each test knows the tokens handed out.
  EXPECT_THAT(stack_->issued_tokens(),
              ::testing::UnorderedElementsAre(parsed.at("access"), parsed.at("refresh")));
  const auto sent = requests();
  ASSERT_THAT(sent, SizeIs(1));
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/api/token/");
  // The stack records the login with its password masked; the login succeeding
  // shows that the password went out as entered.
  EXPECT_EQ(sent[0].body, R"({"email": "listener@example.org", "password": "***"})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // No pair is stored yet, so there is no bearer to send.
  EXPECT_FALSE(sent[0].header("Authorization"));
}

TEST_F(ServiceClientTest, LoginWithoutAnswerOrWithWrongPassword) {
  // The fault is used up by the first login, which gets no answer. The second reaches the service,
  // and its refusal comes back as text, so a caller must look for "access" and not just for a
  // reply that isn't empty.
  faults().add(Fault::drop_connection("/api/token/"));
  EXPECT_EQ(client_->login(kEmail, kPassword), "");
  const Json refused = Json::parse(client_->login(kEmail, "wrong"));
  EXPECT_FALSE(refused.contains("access"));
}

struct EndpointCase {
  const char* name;
  // Results are dropped here: this suite looks only at what goes out.
  std::function<void(ServiceClient&)> call;
  const char* method;
  const char* path;
  const char* body;  // exact bytes; "" for no body
  // Whether the stored access token must be sent; the join request must go out without it even
  // when a pair is stored.
  bool bearer;
};

class EndpointRequestTest : public testing::ServiceFixture,
                            public ::testing::WithParamInterface<EndpointCase> {};

TEST_P(EndpointRequestTest, SendsExactlyThis) {
  // Signing in leaves nothing in the recorded requests, so the count of one below covers the
  // endpoint's call alone.
  sign_in();
  const auto access = store_.storage().get_token().first;
  GetParam().call(*client_);
  const auto sent = requests();
  ASSERT_THAT(sent, SizeIs(1));
  EXPECT_EQ(sent[0].method, GetParam().method);
  EXPECT_EQ(sent[0].target, GetParam().path);
  EXPECT_EQ(sent[0].body, GetParam().body);
  // Only a request without any body lacks the content type; "{}" is a body and has one.
  if (std::string(GetParam().body).empty()) {
    EXPECT_FALSE(sent[0].header("Content-Type"));
  } else {
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  }
  if (GetParam().bearer) {
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + access);
  } else {
    EXPECT_FALSE(sent[0].header("Authorization"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, EndpointRequestTest,
    ::testing::Values(
        EndpointCase{"Billing", [](ServiceClient& c) { c.request_billing(); }, "GET",
                     "/billing/billing_info/", "", true},
        EndpointCase{"TranscribeTokenRefresh",
                     [](ServiceClient& c) { c.request_transcribe_token(0); }, "GET",
                     "/billing/get_transcribe_token/", "{}", true},
        EndpointCase{"TranscribeTokenSessionStart",
                     [](ServiceClient& c) { c.request_transcribe_token(1700000000.25); }, "GET",
                     "/billing/get_transcribe_token/", R"({"session_start": 1700000000.25})", true},
        EndpointCase{"TranscribeTokenWholeStartKeepsFraction",
                     [](ServiceClient& c) { c.request_transcribe_token(1700000000.0); }, "GET",
                     "/billing/get_transcribe_token/", R"({"session_start": 1700000000.0})", true},
        EndpointCase{"TranslationToken", [](ServiceClient& c) { c.request_translation_token(); },
                     "GET", "/billing/get_translation_token/", "", true},
        EndpointCase{"ReportSession",
                     [](ServiceClient& c) {
                       // The caller passes the bare session; the client wraps it in a "session"
                       // member.
                       c.report_session(Json{{"start", 1700000000.5}, {"current", 1700000005.0}});
                     },
                     "POST", "/billing/report_session/",
                     R"({"session": {"start": 1700000000.5, "current": 1700000005.0}})", true},
        EndpointCase{"StartGroup", [](ServiceClient& c) { c.request_start_group(); }, "POST",
                     "/message/start/", "", true},
        EndpointCase{"StopGroup", [](ServiceClient& c) { c.request_stop_group("group-\u00e9"); },
                     "POST", "/message/stop/", R"({"group": "group-\u00e9"})", true},
        EndpointCase{"JoinGroupIsSignedAndCarriesNoBearer",
                     [](ServiceClient& c) { c.request_join_group("listener", "chan-7", "1234"); },
                     "POST", "/message/join/",
                     R"({"group": "chan-7", "code": "1234", "user_id": "listener", )"
                     R"("platform": "windows", "sig": "7bc135b146f9fde3cf1f70bb80230db6"})",
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceClientTest, JoinWorksWithoutAStoredTokenPairAndTheServiceAcceptsTheSignature) {
  // No sign_in() comes first: the join request depends on its signature and not on a token pair.
  const Json reply = client_->request_join_group("listener", "chan-7", "1234");
  // The local stack checks the signature before looking for the channel.
  EXPECT_EQ(reply.at("reason"), "no active group found.");
  EXPECT_THAT(requests_to("/message/join/"), SizeIs(1));
}

// ---- Signature -------------------------------------------------------------

TEST(JoinSignature, ValuesAreSignedWithoutKeysInCodePointOrder) {
  // Sorted by code point the values are "1234", "chan-7", "listener", "windows". The second body
  // holds the same values in another order and must give the same signature.
  const Json body = {
      {"group", "chan-7"}, {"code", "1234"}, {"user_id", "listener"}, {"platform", "windows"}};
  const Json reordered = {
      {"platform", "windows"}, {"user_id", "listener"}, {"code", "1234"}, {"group", "chan-7"}};
  EXPECT_EQ(sign_join_request(body, testing::kSigCode), "7bc135b146f9fde3cf1f70bb80230db6");
  EXPECT_EQ(sign_join_request(reordered, testing::kSigCode), "7bc135b146f9fde3cf1f70bb80230db6");
  // Non-ASCII sorts after every ASCII text, as its code point says.
  Json non_ascii = body;
  // Now "windows" comes before "über", because ü (U+00FC) lies above every ASCII letter.
  non_ascii["user_id"] = "\u00fcber";
  EXPECT_EQ(sign_join_request(non_ascii, testing::kSigCode), "18b0012ddd6fd387fd33ba3907e43fbd");
  // Numbers are signed in their decimal form.
  Json numbers = body;
  // The number 1234 and the text "1234" give the same characters to sign, hence the same signature
  // as before.
  numbers["code"] = 1234;
  EXPECT_EQ(sign_join_request(numbers, testing::kSigCode), "7bc135b146f9fde3cf1f70bb80230db6");
  numbers["code"] = 12.5;
  EXPECT_EQ(sign_join_request(numbers, testing::kSigCode), "26143221529cbae4aff3fba23fac25ab");
  // The same body under another key gives another signature, so the key does enter the result.
  EXPECT_EQ(sign_join_request(body, "0123456789ABCDEF0123456789ABCDEF"),
            "c1a15bb0ed0a4666eb8fcd86e9529dda");
}

TEST(JoinSignature, ChangesWithEveryValue) {
  const Json body = {
      {"group", "chan-7"}, {"code", "1234"}, {"user_id", "listener"}, {"platform", "windows"}};
  const std::string original = sign_join_request(body, testing::kSigCode);
  for (const char* key : {"group", "code", "user_id", "platform"}) {
    Json changed = body;
    // One value at a time is lengthened; a value left out of the signature would leave the result
    // unchanged and fail here, with its key in the message.
    changed[key] = changed[key].get<std::string>() + "x";
    EXPECT_NE(sign_join_request(changed, testing::kSigCode), original) << key;
  }
  // A null has no text form to sign, so it is refused with an exception instead of being skipped.
  EXPECT_THROW(sign_join_request(Json{{"group", nullptr}}, testing::kSigCode),
               std::invalid_argument);
}

// ---- Token renewal ---------------------------------------------------------

struct NoPairCase {
  const char* name;
  // A null pointer means that nothing is saved at all; an empty string is saved as the missing
  // half of a pair.
  const char* access;
  const char* refresh;
};

class NoTokenPairTest : public testing::ServiceFixture,
                        public ::testing::WithParamInterface<NoPairCase> {};

TEST_P(NoTokenPairTest, AuthenticatedCallsGiveNoAnswerAndSendNothing) {
  // The access field alone decides, since both fields are null or neither is.
  if (GetParam().access != nullptr) {
    store_.storage().save_token(GetParam().access, GetParam().refresh);
  }
  // The general call is tried first, then the calls built on it, each with its own way of saying
  // "no answer": an empty string, a false result or an empty object.
  EXPECT_EQ(client_->make_authenticated_request(RequestMethod::get,
                                                stack_->base_url() + "/billing/billing_info/"),
            "");
  EXPECT_FALSE(client_->request_billing().success);
  const auto transcribe = client_->request_transcribe_token(0);
  EXPECT_FALSE(transcribe.success);
  // On failure the texts are empty but present; an absent value is kept for a successful reply
  // that lacks the member.
  EXPECT_EQ(transcribe.token, "");
  EXPECT_EQ(transcribe.region, "");
  EXPECT_FALSE(client_->request_translation_token().success);
  EXPECT_FALSE(client_->report_session(Json{{"start", 1.5}, {"current", 2.5}}));
  EXPECT_EQ(client_->request_start_group(), Json::object());
  EXPECT_EQ(client_->request_stop_group("g"), Json::object());
  // Half a pair counts as none: even a refresh token on its own does not start a renewal.
  EXPECT_THAT(requests(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Pairs, NoTokenPairTest,
                         ::testing::Values(NoPairCase{"NoneStored", nullptr, nullptr},
                                           NoPairCase{"OnlyAccess", "a", ""},
                                           NoPairCase{"OnlyRefresh", "", "r"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceClientTest, RejectedAccessTokenIsRenewedOnceAndTheSameRequestRepeated) {
  sign_in();
  const auto [old_access, refresh] = store_.storage().get_token();
  // The fault answers the first request only, so the repeat reaches the stack's real endpoint and
  // succeeds.
  faults().add(Fault::token_not_valid("/billing/get_transcribe_token/"));
  const auto result = client_->request_transcribe_token(1700000000.5);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.region, "local");

  const auto sent = requests();
  // The order is the request, the renewal, then the request again.
  ASSERT_THAT(sent, SizeIs(3));
  EXPECT_EQ(sent[0].path, "/billing/get_transcribe_token/");
  EXPECT_EQ(sent[1].method, "POST");
  EXPECT_EQ(sent[1].path, "/api/token/refresh/");
  // The raw strings supply the quotes around the token, so the whole body reads {"refresh": "..."}
  // with the stored refresh token inside.
  EXPECT_EQ(sent[1].body, R"({"refresh": ")" + refresh + R"("})");
  // The rejected access token must not go along with the renewal, which is proved by the refresh
  // token in its body.
  EXPECT_FALSE(sent[1].header("Authorization"));
  EXPECT_EQ(sent[2].path, "/billing/get_transcribe_token/");

  // The repeat carries the same method, body and headers; only the bearer differs.
  const auto [new_access, kept_refresh] = store_.storage().get_token();
  // Only the access token changes; the refresh token stays and can serve later renewals.
  EXPECT_NE(new_access, old_access);
  EXPECT_EQ(kept_refresh, refresh);
  EXPECT_EQ(sent[0].method, sent[2].method);
  EXPECT_EQ(sent[0].body, sent[2].body);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + old_access);
  EXPECT_EQ(sent[2].header("Authorization"), "Bearer " + new_access);
  // Takes the headers by value, so the recorded requests stay whole. Comparing what remains also
  // compares the order of the headers.
  auto without_authorization = [](std::vector<std::pair<std::string, std::string>> headers) {
    std::erase_if(headers, [](const auto& h) { return h.first == "Authorization"; });
    return headers;
  };
  EXPECT_EQ(without_authorization(sent[0].headers), without_authorization(sent[2].headers));
}

TEST_F(ServiceClientTest, ExpiredAccessTokenIsRenewedByTheRealService) {
  // The lifetimes are set before signing in, so that the pair obtained there is issued with them.
  stack_->accounts().set_token_lifetimes({.access_seconds = 60, .refresh_seconds = 1000});
  sign_in();
  // At 61 seconds the access token (60) is over and the refresh token (1000) is not. The refusal
  // comes from the stack's own check here, not from a scripted fault.
  clock_.advance(61);
  EXPECT_TRUE(client_->request_billing().success);
  EXPECT_THAT(requests_to("/api/token/refresh/"), SizeIs(1));
  EXPECT_THAT(requests_to("/billing/billing_info/"), SizeIs(2));
}

TEST_F(ServiceClientTest, SecondTokenNotValidIsReturnedAsItIsWithoutAnotherRefresh) {
  sign_in();
  Fault twice = Fault::token_not_valid("/billing/billing_info/");
  // One refusal for the first request and one for its repeat. A client that renewed on each
  // refusal would send a second refresh.
  twice.times = 2;
  faults().add(twice);
  const std::string reply = client_->make_authenticated_request(
      RequestMethod::get, stack_->base_url() + "/billing/billing_info/");
  EXPECT_EQ(Json::parse(reply).at("code"), "token_not_valid");
  EXPECT_THAT(requests_to("/api/token/refresh/"), SizeIs(1));
  EXPECT_THAT(requests_to("/billing/billing_info/"), SizeIs(2));
}

TEST_F(ServiceClientTest, Unauthorized401WithoutTheCodeIsReturnedUnchanged) {
  sign_in();
  // Status 401 alone does not start a renewal; it takes the code "token_not_valid" in the reply's
  // body.
  faults().add(Fault::reply("/billing/billing_info/", 401, R"({"detail": "nope"})"));
  EXPECT_EQ(client_->make_authenticated_request(RequestMethod::get,
                                                stack_->base_url() + "/billing/billing_info/"),
            R"({"detail": "nope"})");
  EXPECT_THAT(requests_to("/api/token/refresh/"), IsEmpty());
}

TEST_F(ServiceClientTest, RefusedRefreshDeletesThePairBeforeTokenErrorArrives) {
  stack_->accounts().set_token_lifetimes({.access_seconds = 60, .refresh_seconds = 120});
  sign_in();
  // Past 120 seconds both tokens are over, so the renewal itself is refused.
  clock_.advance(121);
  // A plain try block is used because storage has to be read in the handler: whoever catches
  // TokenError must already find the pair gone.
  try {
    client_->request_transcribe_token(0);
    ADD_FAILURE() << "TokenError expected";
  } catch (const TokenError& error) {
    EXPECT_STREQ(error.what(), "refresh token expire.");
    EXPECT_EQ(store_.storage().get_token(), std::make_pair(std::string(), std::string()));
  }
  EXPECT_THAT(log_.messages(spdlog::level::critical),
              ElementsAre("refresh token expire, failed to refresh."));
  // Empties the record, so that the check below sees only the next call. That call finds no pair
  // and sends nothing.
  stack_->clear_requests();
  EXPECT_FALSE(client_->request_billing().success);
  EXPECT_THAT(requests(), IsEmpty());
}

// A renewal still on its way when another login stores a new pair: whether the
// service renews or refuses, the late outcome leaves the new pair as it is and
// the request is not sent again.
TEST_F(ServiceClientTest, RenewalFinishingAfterAnotherLoginLeavesTheNewPair) {
  for (const bool refused : {false, true}) {
    // Each round needs a fresh pair, since the one before ended with the other login's tokens. The
    // counts of one below also rely on signing in leaving no requests from the last round.
    sign_in();
    faults().add(Fault::token_not_valid("/billing/billing_info/"));
    // Within the client's one-second read time-out, so the answer does arrive.
    faults().add(Fault::delay_reply("/api/token/refresh/", std::chrono::milliseconds(500)));
    BillingResult result;
    // The call blocks while the renewal is delayed, so it needs a thread of its own for this one
    // to change the pair meanwhile.
    std::thread worker([&] { result = client_->request_billing(); });
    // Waits up to 10 seconds (1000 steps of 10 ms) until the stack has recorded the refresh.
    // Saving the new pair earlier could let the client send the new token from the start.
    for (int i = 0; i < 1000 && requests_to("/api/token/refresh/").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The refresh token expires while its renewal waits, so the service refuses.
    if (refused) clock_.advance(300'000);
    // Must happen inside the 500 ms delay, while the renewal still has the old refresh token.
    store_.storage().save_token("another-access", "another-refresh");
    // The worker writes `result`, so it may be read only after the join.
    worker.join();
    EXPECT_FALSE(result.success) << refused;
    EXPECT_EQ(store_.storage().get_token(),
              std::make_pair(std::string("another-access"), std::string("another-refresh")))
        << refused;
    // Still one: neither the old request nor a version with the new token was sent after the
    // renewal.
    EXPECT_THAT(requests_to("/billing/billing_info/"), SizeIs(1)) << refused;
    EXPECT_THAT(log_.messages(spdlog::level::err), IsEmpty()) << refused;
    // A refused renewal is logged even though its outcome no longer touches the pair; a renewal
    // that worked logs nothing at this level.
    EXPECT_EQ(log_.count(spdlog::level::critical), refused ? 1u : 0u);
    // The second round counts its own lines only.
    log_.clear();
  }
}

TEST_F(ServiceClientTest, TokenErrorIsAServiceError) {
  stack_->accounts().set_token_lifetimes({.access_seconds = 60, .refresh_seconds = 120});
  sign_in();
  clock_.advance(121);
  // EXPECT_THROW also accepts derived types, so callers that catch ServiceError get an expired
  // login as well.
  EXPECT_THROW(client_->report_session(Json{{"start", 1.0}, {"current", 2.0}}), ServiceError);
}

// The reply is logged as it came, except that credentials in it are masked.
TEST_F(ServiceClientTest, RefreshAnsweredWithoutAccessKeepsTheTokensAndGivesNoAnswer) {
  sign_in();
  const auto pair = store_.storage().get_token();
  // Each entry is the refresh reply and the log line expected for it. A reply without credentials
  // is logged with its own spacing; one with masked members is written out anew, without spaces.
  // The mask reaches into nested objects and arrays, and it covers an empty "access" as well.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"detail": "busy"})", R"(unknown error.{"detail": "busy"})"},
      {R"({"access": "", "refresh": "n3w-r3fr3sh"})",
       R"(unknown error.{"access":"***","refresh":"***"})"},
      {R"({"detail": {"token": "t0k3n", "hint": ["x", {"password": "pw"}]}})",
       R"(unknown error.{"detail":{"token":"***","hint":["x",{"password":"***"}]}})"},
  };
  for (const auto& [reply, line] : cases) {
    SCOPED_TRACE(reply);
    faults().add(Fault::token_not_valid("/billing/billing_info/"));
    // The client tells this from a refusal by the reply's content, so the pair is kept and no
    // TokenError is thrown.
    faults().add(Fault::reply("/api/token/refresh/", 500, reply));
    const auto billing = client_->request_billing();
    EXPECT_FALSE(billing.success);
    EXPECT_FALSE(billing.billing.has_value());
    EXPECT_EQ(store_.storage().get_token(), pair);
    EXPECT_THAT(log_.messages(spdlog::level::critical), ElementsAre(line));
    // Without a new access token there is nothing to repeat the request with.
    EXPECT_THAT(requests_to("/billing/billing_info/"), SizeIs(1));
    // The short password is searched for with its quotes, so that the same two letters elsewhere
    // in the log do not count.
    for (const char* secret : {"n3w-r3fr3sh", "t0k3n", "\"pw\""}) {
      EXPECT_FALSE(log_.contains(secret)) << secret;
    }
    log_.clear();
    // Log and requests are emptied per case, because the checks above expect exactly one of each.
    stack_->clear_requests();
  }
}

TEST_F(ServiceClientTest, RefreshWithoutAnswerGivesNoAnswer) {
  sign_in();
  faults().add(Fault::token_not_valid("/billing/get_translation_token/"));
  // The renewal gets no reply at all. That is a transport failure with its one ERROR line, not a
  // refusal, so no TokenError is thrown and the pair stays.
  faults().add(Fault::drop_connection("/api/token/refresh/"));
  EXPECT_FALSE(client_->request_translation_token().success);
  EXPECT_THAT(log_.messages(spdlog::level::err), SizeIs(1));
  EXPECT_NE(store_.storage().get_token().first, "");
}

// ---- Replies the client cannot use -----------------------------------------

TEST_F(ServiceClientTest, HtmlPageOrAVeryDeepDocumentIsAParseFailureNotAnEmptyReply) {
  sign_in();
  // Deep enough to exhaust the stack of a parser that calls itself for each level; the client must
  // refuse such a reply with an exception instead.
  const std::size_t depth = 100'000;
  const std::vector<std::pair<const char*, std::string>> bodies = {
      {"deep arrays", std::string(depth, '[') + std::string(depth, ']')},
      {"deep objects",
       [&] {
         std::string text;
         // Each step opens one more object, {"a":{"a":..., and the return adds the innermost value
         // 1 and as many closing braces, so the document is valid apart from its depth.
         for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
         return text + "1" + std::string(depth, '}');
       }()},
      {"deep billing",
       [&] {
         // Here the outer reply is a proper success and the depth sits inside "billing", so a
         // check of the outermost level alone would miss it.
         return R"({"result": "OK", "billing": )" + std::string(depth, '[') +
                std::string(depth, ']') + "}";
       }()},
  };
  // Each path stands beside the call that requests it; a fault on a path that its call does not
  // use would never be served.
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"/billing/billing_info/", [&] { client_->request_billing(); }},
      {"/billing/get_transcribe_token/", [&] { client_->request_transcribe_token(0); }},
      {"/billing/get_translation_token/", [&] { client_->request_translation_token(); }},
      {"/billing/report_session/",
       [&] {
         client_->report_session(Json{{"start", 1.0}, {"current", 2.0}});
       }},
      {"/message/start/", [&] { client_->request_start_group(); }},
      {"/message/stop/", [&] { client_->request_stop_group("g"); }},
      {"/message/join/", [&] { client_->request_join_group("u", "g", "c"); }},
  };
  // Seven calls, each with the HTML page and the three deep bodies, make 28 replies. Every fault
  // is used up by the call that follows it, so none leaks into the next check.
  for (const auto& [path, call] : calls) {
    faults().add(Fault::html_page(path));
    EXPECT_THROW(call(), ReplyFormatError) << path;
    for (const auto& [name, body] : bodies) {
      faults().add(Fault::reply(path, 200, body));
      EXPECT_THROW(call(), ReplyFormatError) << path << " " << name;
    }
  }
  // The translation reply is read by the same bounded parser.
  const std::string translator = stack_->translator_url();
  const std::string translator_path =
      translator.substr(translator.find('/', translator.find("//") + 2));
  for (const auto& [name, body] : bodies) {
    // Faults are matched by path, so the query is dropped. If there is no question mark, find()
    // gives npos and substr() keeps the whole text.
    faults().add(Fault::reply(translator_path.substr(0, translator_path.find('?')), 200, body));
    EXPECT_THROW(client_->translate_v2("hello", {"English", "German"}), ReplyFormatError) << name;
  }
  // A refused body must not be copied into the log; 64 brackets in a row could only come from one.
  EXPECT_FALSE(log_.contains(std::string(64, '[')));
  // Log-in hands the reply on unread.
  faults().add(Fault::html_page("/api/token/"));
  EXPECT_THAT(client_->login(kEmail, kPassword), ::testing::HasSubstr("<html>"));
}

TEST_F(ServiceClientTest, JsonThatIsNotAnObjectIsAParseFailure) {
  sign_in();
  // Both replies are valid JSON, but members can only be looked up in an object, so they are
  // refused like a broken text.
  faults().add(Fault::reply("/billing/get_translation_token/", 200, R"(["OK"])"));
  EXPECT_THROW(client_->request_translation_token(), ReplyFormatError);
  faults().add(Fault::reply("/message/start/", 200, "42"));
  EXPECT_THROW(client_->request_start_group(), ReplyFormatError);
}

// A member of the wrong type counts as absent, as if the service left it out.
TEST_F(ServiceClientTest, AMemberOfTheWrongTypeIsTreatedAsAbsent) {
  sign_in();
  faults().add(Fault::reply("/billing/get_transcribe_token/", 200,
                            R"({"result": "OK", "token": 5, "region": ["local"]})"));
  const auto transcribe = client_->request_transcribe_token(0);
  // The verdict comes from "result" alone, so the call succeeds although neither member is usable.
  EXPECT_TRUE(transcribe.success);
  EXPECT_EQ(transcribe.token, std::nullopt);
  EXPECT_EQ(transcribe.region, std::nullopt);

  faults().add(Fault::reply("/billing/get_translation_token/", 200,
                            R"({"result": "OK", "token": {"t": "x"}})"));
  EXPECT_EQ(client_->request_translation_token().token, std::nullopt);

  // A refresh reply whose "access" is a number renews nothing and keeps the pair.
  faults().add(Fault::token_not_valid("/billing/billing_info/"));
  faults().add(Fault::reply("/api/token/refresh/", 200, R"({"access": 12})"));
  // A renewal counts only with a text in "access"; the number 12 must be neither stored nor sent
  // as a bearer.
  EXPECT_FALSE(client_->request_billing().success);
  EXPECT_NE(store_.storage().get_token().first, "");

  // A "billing" that is not an object is refused, whatever it holds.
  faults().add(Fault::reply("/billing/billing_info/", 200, R"({"result": "OK", "billing": 7})"));
  // Stricter than for the token members: a wrong type here raises an error instead of counting as
  // absent.
  EXPECT_THROW(client_->request_billing(), ReplyFormatError);
}

// ---- The verdict rule ------------------------------------------------------

enum class Outcome { success_members_absent, fee_error, failure_value, lookup_failure };

struct VerdictCase {
  const char* name;
  // The reply's body; an empty string stands for a connection dropped without an answer.
  const char* reply;
  Outcome tokens_and_report;  // request_transcribe_token, request_translation_token, report_session
  // Kept apart because billing follows another rule: it never raises FeeError, and after a success
  // it insists on its member.
  Outcome billing;
};

class VerdictTest : public testing::ServiceFixture,
                    public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(VerdictTest, EveryBillingEndpointAppliesItsRule) {
  sign_in();
  const auto& param = GetParam();
  const std::vector<std::string> paths = {"/billing/get_transcribe_token/",
                                          "/billing/get_translation_token/",
                                          "/billing/report_session/", "/billing/billing_info/"};
  // One fault per path is queued up front, and each of the four calls below uses up its own.
  for (const auto& path : paths) {
    if (std::string(param.reply).empty()) {
      faults().add(Fault::drop_connection(path));
    } else {
      faults().add(Fault::reply(path, 200, param.reply));
    }
  }
  switch (param.tokens_and_report) {
    case Outcome::fee_error:
      EXPECT_THROW(client_->request_transcribe_token(0), FeeError);
      EXPECT_THROW(client_->request_translation_token(), FeeError);
      EXPECT_THROW(client_->report_session(Json{{"start", 1.0}, {"current", 2.0}}), FeeError);
      break;
    // Success with missing members gives absent values, which a caller can tell from the empty
    // texts of a failure.
    case Outcome::success_members_absent: {
      const auto transcribe = client_->request_transcribe_token(0);
      EXPECT_TRUE(transcribe.success);
      EXPECT_FALSE(transcribe.token.has_value());
      EXPECT_FALSE(transcribe.region.has_value());
      const auto translation = client_->request_translation_token();
      EXPECT_TRUE(translation.success);
      EXPECT_FALSE(translation.token.has_value());
      EXPECT_TRUE(client_->report_session(Json{{"start", 1.0}, {"current", 2.0}}));
      break;
    }
    case Outcome::failure_value: {
      const auto transcribe = client_->request_transcribe_token(0);
      EXPECT_FALSE(transcribe.success);
      EXPECT_EQ(transcribe.token, "");
      EXPECT_EQ(transcribe.region, "");
      const auto translation = client_->request_translation_token();
      EXPECT_FALSE(translation.success);
      EXPECT_EQ(translation.token, "");
      EXPECT_FALSE(client_->report_session(Json{{"start", 1.0}, {"current", 2.0}}));
      break;
    }
    // Only billing can have this outcome; the branch catches a wrong entry in the table.
    case Outcome::lookup_failure:
      FAIL() << "not a token outcome";
  }
  // After "OK" the "billing" member is looked up with no fallback, so a reply without it ends in
  // the JSON library's own exception.
  if (param.billing == Outcome::lookup_failure) {
    EXPECT_THROW(client_->request_billing(), Json::out_of_range);
  } else {
    const auto billing = client_->request_billing();
    EXPECT_FALSE(billing.success);
    EXPECT_FALSE(billing.billing.has_value());
  }
}

// FeeError needs both the result "Err" and the reason "over due."; the reason without a result is
// a plain failure. A result that is not a text, such as 1, counts as no success and is no error in
// itself.
INSTANTIATE_TEST_SUITE_P(
    Replies, VerdictTest,
    ::testing::Values(VerdictCase{"OverDue", R"({"result": "Err", "reason": "over due."})",
                                  Outcome::fee_error, Outcome::failure_value},
                      VerdictCase{"OtherReason",
                                  R"({"result": "Err", "reason": "Internal error."})",
                                  Outcome::failure_value, Outcome::failure_value},
                      VerdictCase{"OverDueWithoutResult", R"({"reason": "over due."})",
                                  Outcome::failure_value, Outcome::failure_value},
                      VerdictCase{"ResultNotAText", R"({"result": 1})", Outcome::failure_value,
                                  Outcome::failure_value},
                      VerdictCase{"OkWithoutMembers", R"({"result": "OK"})",
                                  Outcome::success_members_absent, Outcome::lookup_failure},
                      VerdictCase{"NoAnswer", "", Outcome::failure_value, Outcome::failure_value}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Billing and sessions against the local stack ---------------------------

TEST_F(ServiceClientTest, BillingIsStoredWithItsMembersInTheOrderReceived) {
  // Added before the request so that the reply has a nested "subs" object, whose member order is
  // checked too.
  stack_->accounts().add_subscription(kEmail, "Monthly", 7200);
  sign_in();
  const auto billing = client_->request_billing();
  ASSERT_TRUE(billing.success);
  // The text is compared, not the value, because only the text shows the order of the members and
  // the kept fractions such as 3600.0.
  EXPECT_EQ(
      billing.billing->dump(),
      R"({"total_sec":3600.0,"used_sec":0.0,"subs":{"total":7200.0,"used":0.0,"status":"active","name":"Monthly"}})");
  // The request itself stores the billing; the test never saves it.
  const auto stored = store_.storage().get_bill_info();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->dump(), billing.billing->dump());
}

TEST_F(ServiceClientTest, SessionReportsBillTimeUntilNothingIsLeft) {
  stack_->accounts().add_user(kEmail, kPassword, 0);  // no new time
  sign_in();
  const auto token = client_->request_transcribe_token(1000.0);
  ASSERT_TRUE(token.success);
  EXPECT_TRUE(stack_->accounts().is_valid_speech_token(*token.token));
  EXPECT_FALSE(stack_->accounts().is_valid_speech_token("not-a-token"));
  // Reports are running totals from the same start, not additions: 5 seconds and then 3000 leave
  // 3000 used, not 3005.
  EXPECT_TRUE(client_->report_session(Json{{"start", 1000.0}, {"current", 1005.0}}));
  EXPECT_TRUE(client_->report_session(Json{{"start", 1000.0}, {"current", 4000.0}}));
  EXPECT_DOUBLE_EQ(stack_->accounts().billing(kEmail).used_sec, 3000.0);
  // 4600 - 1000 = 3600 seconds uses up the whole hour. The report that reaches the limit is the
  // one that throws, yet its time is recorded, as the last check shows.
  EXPECT_THROW(client_->report_session(Json{{"start", 1000.0}, {"current", 4600.0}}), FeeError);
  EXPECT_THROW(client_->request_transcribe_token(0), FeeError);
  EXPECT_THROW(client_->request_translation_token(), FeeError);
  // Billing can still be read with no time left, so a user can be shown why the other calls are
  // refused.
  const auto billing = client_->request_billing();
  EXPECT_TRUE(billing.success);
  EXPECT_DOUBLE_EQ(billing.billing->at("used_sec").get<double>(), 3600.0);
}

}  // namespace
}  // namespace tolvira
