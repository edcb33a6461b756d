/*
 * Checks the HTTP transport against a real server on the local machine: the bytes it sends, and
 * what the caller gets back when an exchange goes wrong. The fixture starts a server with one path
 * that answers GET and POST differently; each test sends through the transport, then reads the
 * server's recorded requests and the captured log. Failures are scripted as faults, which must be
 * added before the call they are meant for. Throughout, a failed exchange shows as an empty string
 * plus one ERROR line, while a reply of whatever status comes back as its body.
 */
#include "service/http_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "server/http/server.h"
#include "support/log_capture.h"
#include "support/server/test_server.h"

namespace tolvira {
namespace {

using server::Fault;
using server::HttpResponse;
using server::StackServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::SizeIs;

// A server that answers every request on /echo/ with a fixed body and status.
class HttpTransportTest : public ::testing::Test {
 protected:
  // The routes are in place before the server starts, so the first request already finds them.
  void SetUp() override {
    server_.add_route("GET", "/echo/", [](const auto&) {
      return HttpResponse{200, "application/json", R"({"ok": true})"};
    });
    // POST answers 401 on purpose: a test that still receives this body shows that an error status
    // is not turned into an empty reply.
    server_.add_route("POST", "/echo/", [](const auto&) {
      return HttpResponse{401, "application/json", R"({"code": "token_not_valid"})"};
    });
    server_.start();
  }

  std::string url() const { return server_.base_url() + "/echo/"; }

  // A function that returns a value cannot use ASSERT, so a wrong count is only recorded as a
  // failure. The empty request then stands in, because front() on an empty vector is undefined.
  server::HttpRequest only_request() const {
    const auto requests = server_.requests();
    EXPECT_THAT(requests, SizeIs(1));
    return requests.empty() ? server::HttpRequest{} : requests.front();
  }

  testing::TestServer server_;
  // The second value is the longest silence allowed while reading. One second keeps the time-out
  // tests short and still leaves room for ordinary local replies.
  HttpTransport transport_{HttpTimeouts{std::chrono::milliseconds(5000), std::chrono::seconds(1)}};
  testing::LogCapture log_;
};

// No payload and an empty object are different requests: the first has no body at all, the second
// sends the two bytes "{}" with a content type.
TEST_F(HttpTransportTest, GetWithoutPayloadSendsNoBodyAndNoContentType) {
  EXPECT_EQ(transport_.request_get(url()), R"({"ok": true})");
  const auto request = only_request();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/echo/");
  EXPECT_EQ(request.body, "");
  EXPECT_FALSE(request.header("Content-Type"));
  EXPECT_FALSE(request.header("Content-Length"));
}

TEST_F(HttpTransportTest, GetWithEmptyObjectSendsItAsJsonBody) {
  transport_.request_get(url(), Json::object());
  const auto request = only_request();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.body, "{}");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
}

TEST_F(HttpTransportTest, PostSendsThePeerLayoutAndReturnsAnyStatusBody) {
  const Json payload = {{"email", "j\u00fcrgen@example.org"}, {"password", "pw"}, {"n", 1.0}};
  // The 401 reply's body comes back as it is: statuses are never examined.
  EXPECT_EQ(transport_.request_post(url(), payload), R"({"code": "token_not_valid"})");
  const auto request = only_request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.body, R"({"email": "j\u00fcrgen@example.org", "password": "pw", "n": 1.0})");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // The length counts the bytes of the escaped body, in which the one letter ü takes six.
  EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
  // With an Expect header a client may hold the body back until the server sends an interim reply.
  EXPECT_FALSE(request.header("Expect"));
}

TEST_F(HttpTransportTest, PostWithoutPayloadHasEmptyBodyAndNoContentType) {
  transport_.request_post(url());
  const auto request = only_request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.body, "");
  EXPECT_FALSE(request.header("Content-Type"));
}

TEST_F(HttpTransportTest, QueryFollowsTheParametersOrderAndRepeatsSequenceKeys) {
  transport_.request_post(url(), Json::array({Json{{"text", "hi"}}}), {},
                          {{"api-version", std::string("3.0")},
                           {"to", std::vector<std::string>{"en", "zh", "de"}},
                           {"q", std::string("a b&c")}});
  const auto request = only_request();
  EXPECT_EQ(request.path, "/echo/");
  // A space becomes %20 and the ampersand inside the value %26; left as it is, "a b&c" would be
  // split into two parameters.
  EXPECT_EQ(request.query, "api-version=3.0&to=en&to=zh&to=de&q=a%20b%26c");
  EXPECT_THAT(request.query_items(),
              ElementsAre(Pair("api-version", "3.0"), Pair("to", "en"), Pair("to", "zh"),
                          Pair("to", "de"), Pair("q", "a b&c")));
}

TEST_F(HttpTransportTest, ParametersJoinAQueryAlreadyInTheUrl) {
  // The URL already has its question mark, so the new parameter must be joined with an ampersand.
  transport_.request_post(url() + "?x=1", std::nullopt, {}, {{"y", std::string("2")}});
  EXPECT_EQ(only_request().query, "x=1&y=2");
}

// The payload alone would bring a content type, and the caller's spelling differs in case, so an
// exact comparison of names would send the header twice.
TEST_F(HttpTransportTest, CallerHeadersAreSentAndTheirContentTypeIsNotDoubled) {
  transport_.request_post(url(), Json::array(),
                          {{"Authorization", "Bearer abc"},
                           {"Content-type", "application/json"},
                           {"X-ClientTraceId", "id-1"}});
  const auto request = only_request();
  EXPECT_EQ(request.header("Authorization"), "Bearer abc");
  EXPECT_EQ(request.header("X-ClientTraceId"), "id-1");
  int content_types = 0;
  // The list is walked by hand because looking up one header gives one value and would hide a
  // second one.
  for (const auto& [name, value] : request.headers) {
    if (name == "Content-Type" || name == "Content-type") ++content_types;
  }
  EXPECT_EQ(content_types, 1);
}

TEST(SetHeader, ReplacesWithoutCaseAndAppendsOtherwise) {
  Headers headers = {{"authorization", "Bearer old"}, {"X-A", "1"}};
  // The match ignores case, and the entry keeps its place and its old spelling; only the value
  // changes.
  set_header(headers, "Authorization", "Bearer new");
  set_header(headers, "X-B", "2");
  EXPECT_THAT(headers,
              ElementsAre(Pair("authorization", "Bearer new"), Pair("X-A", "1"), Pair("X-B", "2")));
}

TEST_F(HttpTransportTest, AnHtmlReplyIsReturnedAsItCame) {
  server_.faults().add(Fault::html_page("/echo/"));
  EXPECT_THAT(transport_.request_get(url()), HasSubstr("<html>"));
  EXPECT_THAT(log_.messages(spdlog::level::err), IsEmpty());
}

// Every transport failure gives "" and exactly one ERROR line naming it.
TEST_F(HttpTransportTest, RefusedConnectionGivesEmptyReplyAndOneErrorLine) {
  // Nothing is expected to listen on port 1, so the connection is refused at once instead of
  // timing out.
  EXPECT_EQ(transport_.request_post("http://127.0.0.1:1/api/token/", Json{{"a", 1}}), "");
  const auto errors = log_.messages(spdlog::level::err);
  ASSERT_THAT(errors, SizeIs(1));
  EXPECT_THAT(errors[0], HasSubstr("Couldn't connect"));
}

TEST_F(HttpTransportTest, NoByteForTheReadTimeOutGivesEmptyReplyAndOneErrorLine) {
  server_.faults().add(Fault::delay_reply("/echo/", std::chrono::seconds(20)));
  EXPECT_EQ(transport_.request_get(url()), "");
  // A fault serves one request, so the POST needs its own.
  server_.faults().add(Fault::delay_reply("/echo/", std::chrono::seconds(20)));
  EXPECT_EQ(transport_.request_post(url(), Json::array({1})), "");
  const auto errors = log_.messages(spdlog::level::err);
  ASSERT_THAT(errors, SizeIs(2));
  EXPECT_THAT(errors[0], HasSubstr("Timeout was reached"));
  EXPECT_THAT(errors[1], HasSubstr("Timeout was reached"));
}

TEST_F(HttpTransportTest, DroppedConnectionGivesEmptyReplyAndOneErrorLine) {
  server_.faults().add(Fault::drop_connection("/echo/"));
  EXPECT_EQ(transport_.request_post(url(), Json{{"a", 1}}), "");
  EXPECT_THAT(log_.messages(spdlog::level::err), SizeIs(1));
  // One recorded request shows that the POST was not repeated after the drop; the server may
  // already have acted on it.
  EXPECT_THAT(server_.requests(), SizeIs(1));
}

TEST_F(HttpTransportTest, UnserialisablePayloadGivesEmptyReplyAndSendsNothing) {
  // NaN has no JSON form, so the call fails while the body is being built, before anything reaches
  // the server.
  EXPECT_EQ(transport_.request_post(url(), Json{{"x", std::numeric_limits<double>::quiet_NaN()}}),
            "");
  EXPECT_THAT(log_.messages(spdlog::level::err), SizeIs(1));
  EXPECT_THAT(server_.requests(), IsEmpty());
}

// A peer decides how much it sends and how slowly: the size cap and the overall
// deadline end the exchange with "" and one ERROR line however the bytes come.
struct HostileReplyCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  Fault fault;
  std::size_t max_reply_bytes;
  // The reply's length when it is accepted; nullopt when it must be refused.
  std::optional<std::size_t> accepted_length;
  // Part of the expected ERROR line; left empty and not looked at when the reply is accepted.
  const char* error_text;
};

class HostileReplyTest : public HttpTransportTest,
                         public ::testing::WithParamInterface<HostileReplyCase> {};

TEST_P(HostileReplyTest, EndsWithinTheCapAndTheDeadline) {
  const auto& param = GetParam();
  // This transport replaces the fixture's for the test: it adds an overall deadline of 1500 ms and
  // the case's own size cap.
  HttpTransport transport{HttpTimeouts{std::chrono::milliseconds(5000), std::chrono::seconds(1),
                                       std::chrono::milliseconds(1500), param.max_reply_bytes}};
  for (const char* method : {"GET", "POST"}) {
    // Without this the GET's ERROR line would still be there when the POST's lines are counted.
    log_.clear();
    server_.faults().add(param.fault);
    const std::string reply = std::string_view(method) == "GET"
                                  ? transport.request_get(url())
                                  : transport.request_post(url(), Json{{"a", 1}});
    if (param.accepted_length) {
      EXPECT_EQ(reply.size(), *param.accepted_length) << method;
      EXPECT_THAT(log_.messages(spdlog::level::err), IsEmpty()) << method;
    } else {
      EXPECT_EQ(reply, "") << method;
      const auto errors = log_.messages(spdlog::level::err);
      ASSERT_THAT(errors, SizeIs(1)) << method;
      EXPECT_THAT(errors[0], HasSubstr(param.error_text)) << method;
    }
  }
}

// Replies of 1000 and 1001 bytes against a cap of 1000 show that the cap itself is still allowed.
// At one byte per 100 ms the trickle would need 10000 seconds, so the deadline ends it; ten bytes
// at 20 ms take about 200 ms and pass.
INSTANTIATE_TEST_SUITE_P(
    Replies, HostileReplyTest,
    ::testing::Values(
        HostileReplyCase{"HundredMegabytes", Fault::huge_body("/echo/", 100'000'000),
                         8 * 1024 * 1024, std::nullopt, "larger than 8388608 bytes"},
        HostileReplyCase{"OneByteOverTheCap", Fault::huge_body("/echo/", 1001), 1000, std::nullopt,
                         "larger than 1000 bytes"},
        HostileReplyCase{"ExactlyTheCap", Fault::huge_body("/echo/", 1000), 1000, 1000, ""},
        // Ten bytes a second never trips "no byte for a second", only the deadline.
        HostileReplyCase{"Trickle",
                         Fault::drip("/echo/", std::chrono::milliseconds(100), "{}", 100'000),
                         8 * 1024 * 1024, std::nullopt, "Timeout was reached"},
        HostileReplyCase{"SlowButWithinTheDeadline",
                         Fault::drip("/echo/", std::chrono::milliseconds(20), "{}", 10),
                         8 * 1024 * 1024, 10, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpTransportTest, NonHttpSchemesAreRefused) {
  // An empty reply shows that the transport does not open local files, which a general URL client
  // might do.
  EXPECT_EQ(transport_.request_get("file:///etc/passwd"), "");
  EXPECT_THAT(log_.messages(spdlog::level::err), SizeIs(1));
}

}  // namespace
}  // namespace tolvira
