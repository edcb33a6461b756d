// Hub mode: the stack's channels on a Web PubSub hub. A loopback stand-in of
// the hub's REST endpoint checks each send-to-group call as the service does
// (HS256 bearer token signed with the access key, audience = the request's
// URL, not expired; text body) and records what it accepted.
#include "server/messaging/messaging_hub.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/bounded_json.h"
#include "protocol/access_token.h"
#include "protocol/webpubsub_protocol.h"
#include "support/running_stack.h"
#include "support/temp_dir.h"
#include "support/test_store.h"

namespace tolvira {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using Json = nlohmann::ordered_json;

// The text is used as it stands, both in the connection string and as the HMAC key. Its trailing
// "==" also requires the connection string parser to keep equals signs that belong to a value.
constexpr const char* kKey = "c2VjcmV0IGFjY2VzcyBrZXkgb2YgdGhlIGh1Yg==";
constexpr const char* kHub = "captions";

// The REST endpoint of a hub, on 127.0.0.1, one request per connection.
class HubStandIn {
 public:
  struct Accepted {
    std::string group;
    std::string body;
  };

  // Port 0 lets the system pick a free port. The acceptor is bound and listening once constructed,
  // so endpoint() is valid even before the thread reaches its first accept. The thread starts in
  // the body, when all the members it uses exist.
  HubStandIn() : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { run(); });
  }
  // The flag is set before the waking connection is made. In the other order the thread could
  // accept that connection, see no stop, and wait for a request that is not coming while join()
  // waits for the thread.
  ~HubStandIn() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    // Wakes the blocking accept.
    beast::error_code ignored;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  std::string endpoint() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // Answer the next calls with this status whatever they hold.
  void answer_next_with(int status) {
    std::lock_guard lock(mutex_);
    forced_status_ = status;
  }
  // Returns a copy made under the lock, so a test can index it while the thread goes on recording.
  std::vector<Accepted> accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  std::vector<std::string> refusals() const {
    std::lock_guard lock(mutex_);
    return refusals_;
  }

 private:
  // Why the service would refuse the call, "" when it accepts it.
  std::string check(const http::request<http::string_body>& request, std::string& group) const {
    const std::string target(request.target());
    const std::string prefix = std::string("/api/hubs/") + kHub + "/groups/";
    const std::string suffix = "/:send?api-version=2022-11-01";
    if (request.method() != http::verb::post) return "not a POST";
    if (!target.starts_with(prefix) || !target.ends_with(suffix)) return "not a group send";
    // Cuts out what lies between prefix and suffix and undoes the URL escaping, so tests compare
    // the plain group name.
    group = webpubsub::url_decode(
        target.substr(prefix.size(), target.size() - prefix.size() - suffix.size()));
    const std::string authorization(request[http::field::authorization]);
    if (!authorization.starts_with("Bearer ")) return "no bearer token";
    const std::string token = authorization.substr(7);
    // The last dot separates the signature from what was signed. In "h.p.s" first is 1 and last is
    // 3, which gives header "h", payload "p" and signature "s", with "h.p" as the signed text. One
    // dot makes both positions equal, and no dot gives npos.
    const auto last = token.rfind('.');
    const auto first = token.find('.');
    if (first == std::string::npos || first == last) return "not a JWT";
    const auto signature = webpubsub::base64url_decode(token.substr(last + 1));
    // The signature is compared before the header and payload are parsed, so a token signed with
    // another key is reported as "bad signature" whatever its claims say.
    if (!signature || *signature != webpubsub::hmac_sha256(kKey, token.substr(0, last))) {
      return "bad signature";
    }
    const auto header = webpubsub::base64url_decode(token.substr(0, first));
    const auto payload = webpubsub::base64url_decode(token.substr(first + 1, last - first - 1));
    if (!header || parse_bounded_json(*header).value("alg", "") != "HS256") return "not HS256";
    // A payload that cannot be decoded becomes an empty object, which then fails the audience test
    // below.
    const Json claims = parse_bounded_json(payload.value_or("{}"));
    // The audience is the whole URL with path and query, so a token made for one group does not
    // pass for another.
    if (claims.value("aud", "") != endpoint() + target) return "wrong audience";
    const double now = SystemClock().now();
    // A token without an expiry is refused too, and one that expires exactly now counts as
    // expired.
    if (!claims.contains("exp") || claims.at("exp").get<double>() <= now) return "expired";
    if (request[http::field::content_type] != "text/plain") return "not text";
    // Text that does not parse gives a discarded value, which is not an object, so it ends in the
    // same refusal without an exception. The content type above is compared exactly, so an added
    // charset would be refused.
    if (!parse_bounded_json_or_discarded(request.body()).is_object()) return "body not an object";
    return "";
  }

  void run() {
    for (;;) {
      tcp::socket socket(io_);
      beast::error_code error;
      acceptor_.accept(socket, error);
      {
        std::lock_guard lock(mutex_);
        // Read after each accept and before its error is looked at, so the loop ends whether or
        // not the waking connection succeeded.
        if (stopping_) return;
      }
      if (error) continue;
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(socket, buffer, request, error);
      if (error) continue;
      std::string group;
      std::string why;
      try {
        // Parsing a malformed token or reading a claim of the wrong type can throw. The catch
        // turns that into a refusal reason, since an exception leaving the thread function would
        // end the whole test program.
        why = check(request, group);
      } catch (const std::exception& failure) {
        why = failure.what();
      }
      int status = why.empty() ? 202 : 401;
      {
        // The call is recorded before the response is written, so once a sender has its answer the
        // test finds the call in one of the lists.
        std::lock_guard lock(mutex_);
        if (forced_status_ != 0) status = forced_status_;
        if (status == 202) {
          accepted_.push_back({group, request.body()});
        } else {
          // "forced" means that the call itself passed every test and only the set status refused
          // it. A call that also failed a test keeps its own reason.
          refusals_.push_back(why.empty() ? "forced" : why);
        }
      }
      // 11 stands for HTTP/1.1. Keep-alive is off because the loop reads one request from a
      // connection and then drops the socket.
      http::response<http::string_body> response{static_cast<http::status>(status), 11};
      response.keep_alive(false);
      response.prepare_payload();
      http::write(socket, response, error);
    }
  }

  net::io_context io_;
  tcp::acceptor acceptor_;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  int forced_status_ = 0;
  std::vector<Accepted> accepted_;
  std::vector<std::string> refusals_;
  std::thread thread_;
};

TEST(HubConnectionString, ReadsTheServicesFormAndRefusesTheRest) {
  struct Case {
    const char* text;
    const char* endpoint;  // nullptr: refused
  };
  // The accepted forms show that key names and the scheme ignore case, that spaces around parts
  // and a final slash are dropped, and that Port replaces a port already in the endpoint: 1234
  // with Port=99 gives 99.
  const std::vector<Case> cases = {
      {"Endpoint=https://res.webpubsub.azure.com;AccessKey=a2V5=;Version=1.0;",
       "https://res.webpubsub.azure.com"},
      {" endpoint = HTTPS://res.webpubsub.azure.com/ ; accesskey=a2V5= ",
       "https://res.webpubsub.azure.com"},
      {"Endpoint=http://127.0.0.1;Port=8080;AccessKey=a2V5=;Version=1.0;", "http://127.0.0.1:8080"},
      {"Endpoint=http://localhost:1234;Port=99;AccessKey=a2V5=", "http://localhost:99"},
      {"AccessKey=a2V5=;Version=1.0;", nullptr},
      {"Endpoint=https://res.webpubsub.azure.com;Version=1.0;", nullptr},
      {"Endpoint=https://res.webpubsub.azure.com;AccessKey=;", nullptr},
      {"Endpoint=ftp://res;AccessKey=a2V5=", nullptr},
      {"Endpoint=https://;AccessKey=a2V5=", nullptr},
      {"Endpoint=https://a b;AccessKey=a2V5=", nullptr},
      {"Endpoint=https://res;AccessKey=a2V5=;Port=99999", nullptr},
      {"Endpoint=https://res;AccessKey=a2V5=;garbage", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.endpoint) {
      const auto connection = server::parse_connection_string(c.text);
      EXPECT_EQ(connection.endpoint, c.endpoint);
      EXPECT_EQ(connection.access_key, "a2V5=");
    } else {
      try {
        server::parse_connection_string(c.text);
        ADD_FAILURE() << "accepted";
      } catch (const server::ConnectionStringError& error) {
        // The error text must not repeat the access key, which several of the refused strings
        // contain. Another exception type is not caught here and fails the test.
        EXPECT_EQ(std::string(error.what()).find("a2V5"), std::string::npos) << error.what();
      }
    }
  }
  EXPECT_THROW(server::parse_connection_string(std::string(5000, 'x')),
               server::ConnectionStringError);
  // An empty name, a leading digit, a hyphen and a slash are each refused; the accepted name below
  // has letters, an underscore and a digit that is not first.
  for (const char* bad : {"", "1hub", "hub-name", "hub/x"}) {
    EXPECT_FALSE(server::valid_hub_name(bad)) << bad;
  }
  EXPECT_TRUE(server::valid_hub_name("Captions_2"));
}

class MessagingHubTest : public ::testing::Test {
 protected:
  MessagingHubTest() {
    server::HubOptions options;
    options.connection = server::parse_connection_string("Endpoint=" + stand_in_.endpoint() +
                                                         ";AccessKey=" + kKey + ";Version=1.0;");
    options.hub = kHub;
    options.timeout_seconds = 5;
    // The log callback locks because lines can come from the stack's threads while it serves a
    // request, as well as from the test thread.
    backend_ = std::make_unique<server::HubMessagingBackend>(clock_, options,
                                                             [this](const std::string& line) {
                                                               std::lock_guard lock(log_mutex_);
                                                               log_.push_back(line);
                                                             });
    registry_ = std::make_unique<server::ChannelRegistry>(*backend_, server::ChannelOptions{});
    // The accounts get a plain pointer and the fixture keeps ownership, so the pointer has to be
    // withdrawn before the registry goes away.
    stack_.stack.accounts().set_channels(registry_.get());
    stack_.stack.accounts().add_user("host@example.com", "host password", 10);
    const Json tokens = Json::parse(host_service_.login("host@example.com", "host password"));
    host_store_.storage().save_token(tokens.at("access").get<std::string>(),
                                     tokens.at("refresh").get<std::string>());
  }
  // The registry and backend are declared after the stack and so are destroyed before it. Stopping
  // the stack first ends its use of them; then the pointer is cleared.
  ~MessagingHubTest() override {
    stack_.stack.stop();
    stack_.stack.accounts().set_channels(nullptr);
  }
  // The claims of a client access URL the stack handed out, checked as the hub checks them.
  std::optional<webpubsub::AccessClaims> claims_of(const std::string& url) const {
    const std::string prefix =
        "ws" + stand_in_.endpoint().substr(4) + "/client/hubs/" + kHub + "?access_token=";
    if (!url.starts_with(prefix)) return std::nullopt;
    return webpubsub::verify_access_token(webpubsub::url_decode(url.substr(prefix.size())), kKey,
                                          backend_->client_audience(), clock_.now());
  }

  SystemClock clock_;
  HubStandIn stand_in_;
  testing::TempDir dir_;
  testing::RunningStack stack_{clock_, dir_.path()};
  std::unique_ptr<server::HubMessagingBackend> backend_;
  std::unique_ptr<server::ChannelRegistry> registry_;
  testing::TestStore host_store_;
  testing::TestStore follower_store_;
  ServiceClient host_service_{host_store_.storage(), clock_, stack_.endpoints()};
  ServiceClient follower_service_{follower_store_.storage(), clock_, stack_.endpoints()};
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

TEST_F(MessagingHubTest, ChannelsGetHubURLsAndTheCommandsGoThroughTheRestApi) {
  const Json opened = host_service_.request_start_group();
  const std::string group = opened.at("message_group").get<std::string>();
  const auto host = claims_of(opened.at("access_token").at("url").get<std::string>());
  ASSERT_TRUE(host);
  EXPECT_TRUE(host->may_send(group));
  EXPECT_TRUE(host->may_join(group));
  EXPECT_GT(host->expires, clock_.now());

  const std::string channel_id = opened.at("channel_id").dump();
  // The code may be a JSON string or a number. Calling dump() on a string would keep its quotation
  // marks, so a string is read with get instead.
  const std::string code = opened.at("code").is_string() ? opened.at("code").get<std::string>()
                                                         : opened.at("code").dump();
  const Json joined = follower_service_.request_join_group("win123456", channel_id, code);
  ASSERT_EQ(joined.at("result"), "OK");
  const auto follower = claims_of(joined.at("access_token").at("url").get<std::string>());
  ASSERT_TRUE(follower);
  EXPECT_EQ(follower->user_id, "win123456");
  EXPECT_TRUE(follower->may_join(group));
  // The difference between the two roles: the host may send to the group and join it, the follower
  // may only join.
  EXPECT_FALSE(follower->may_send(group));
  // A token signed with another key, or for another hub, is not the hub's.
  EXPECT_FALSE(
      webpubsub::verify_access_token(webpubsub::sign_access_token(*follower, "another key"), kKey,
                                     backend_->client_audience(), clock_.now()));

  // The hub refuses the join command: the join is refused as an internal
  // error, and the same follower can join once the hub is back.
  stand_in_.answer_next_with(500);
  EXPECT_EQ(follower_service_.request_join_group("win654321", channel_id, code),
            (Json{{"result", "Err"}, {"reason", "Internal error."}}));
  stand_in_.answer_next_with(0);

  host_service_.request_stop_group(group);
  const auto accepted = stand_in_.accepted();
  // The one refusal is the forced 500, so the second follower's join command was well formed and
  // signed correctly. The accepted calls are therefore the first follower's join and the stop.
  EXPECT_EQ(stand_in_.refusals(), std::vector<std::string>{"forced"});
  ASSERT_EQ(accepted.size(), 2u);
  EXPECT_EQ(accepted[0].group, group);
  // The body is compared as text, so key order and the space after each colon and comma count as
  // well as the values.
  EXPECT_EQ(accepted[0].body, R"({"type": "cmd", "sub_type": "join_group", "group": ")" + group +
                                  R"(", "user_id": "win123456"})");
  EXPECT_EQ(accepted[1].group, group);
  EXPECT_EQ(accepted[1].body,
            R"({"type": "cmd", "sub_type": "stop_group", "group": ")" + group + R"("})");
}

TEST_F(MessagingHubTest, ARefusedOrUnreachableSendFailsAndTheKeyIsNeverLogged) {
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"refused", [&] { stand_in_.answer_next_with(403); }},
      {"server error", [&] { stand_in_.answer_next_with(500); }},
  };
  for (const auto& [name, arrange] : cases) {
    SCOPED_TRACE(name);
    arrange();
    // Both statuses have to surface as an exception, which is how a caller such as the join above
    // learns that its command was not delivered.
    EXPECT_THROW(backend_->publish("group one", R"({"type": "cmd"})"), std::runtime_error);
  }
  stand_in_.answer_next_with(0);
  // A group name that needs escaping in the path.
  backend_->publish("group one/ü", R"({"type": "cmd"})");
  ASSERT_EQ(stand_in_.accepted().size(), 1u);
  EXPECT_EQ(stand_in_.accepted()[0].group, "group one/ü");

  server::HubOptions wrong;
  wrong.connection =
      server::parse_connection_string("Endpoint=" + stand_in_.endpoint() + ";AccessKey=d3Jvbmc=");
  wrong.hub = kHub;
  server::HubMessagingBackend wrong_key(clock_, wrong, [this](const std::string& line) {
    std::lock_guard lock(log_mutex_);
    log_.push_back(line);
  });
  EXPECT_THROW(wrong_key.publish("g", "{}"), std::runtime_error);
  EXPECT_EQ(stand_in_.refusals().back(), "bad signature");

  // Keeps the hub name and the default timeout but points at loopback port 1, where no listener is
  // expected, so the failure comes from the connection and not from an HTTP status.
  server::HubOptions nowhere = wrong;
  nowhere.connection =
      server::parse_connection_string("Endpoint=http://127.0.0.1:1;AccessKey=" + std::string(kKey));
  server::HubMessagingBackend unreachable(clock_, nowhere, [this](const std::string& line) {
    std::lock_guard lock(log_mutex_);
    log_.push_back(line);
  });
  EXPECT_THROW(unreachable.publish("g", "{}"), std::runtime_error);

  std::lock_guard lock(log_mutex_);
  // One line for each failed send: the 403, the 500, the wrong key and the unreachable endpoint.
  // The successful send to the escaped group name adds none.
  EXPECT_EQ(log_.size(), 4u);
  for (const auto& line : log_) {
    EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    // The second key is searched for without its final "=", so it would be found even if the
    // padding had been cut off.
    EXPECT_EQ(line.find("d3Jvbmc"), std::string::npos) << line;
    EXPECT_EQ(line.find("Bearer"), std::string::npos) << line;
  }
  // A bad hub name is refused when the backend is constructed, before anything is sent.
  EXPECT_THROW(server::HubMessagingBackend(clock_, server::HubOptions{wrong.connection, "bad-hub"}),
               std::invalid_argument);
}

}  // namespace
}  // namespace tolvira
