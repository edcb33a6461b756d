/*
 * Serves log-in, token, billing and group requests over an AccountStore, and offers the same
 * accounts to admin callers by e-mail. A log-in trades a password for a refresh and an access
 * token; the handlers for billing, service tokens and starting or stopping groups first turn the
 * access token into an account id through authenticate(). Tokens made here go through
 * issue_token() and are looked up through account_of_token(), which must hash them alike. mutex_
 * is held only to copy or replace the token lifetimes, never during hashing or a store call.
 */
#include "server/accounts/account_service.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "build_config.h"
#include "common/bounded_json.h"
#include "protocol/join_signature.h"

namespace tolvira::server {
namespace {

using Json = nlohmann::ordered_json;

// A token is stored under one of these kinds and looked up under the kind the caller expects, so
// that a refresh token, for instance, does not pass as an access token.
constexpr std::string_view kAccess = "access";
constexpr std::string_view kRefresh = "refresh";
constexpr std::string_view kSpeech = "speech";
constexpr std::string_view kTranslation = "translation";

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The bytes are read as unsigned char because a negative char would index before kDigits. The
  // high half comes first: 0x3F gives "3f".
  for (unsigned char byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
  }
  return out;
}

std::string random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  // A failure throws, because the buffer would otherwise go out as zeros and become a predictable
  // salt or token.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("no random bytes available");
  }
  return bytes;
}

// Returns the 32 raw bytes, not hex text. There is no salt, so the same token gives the same
// digest, which lets the digest serve as the lookup key.
std::string sha256(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

// The result depends on the password, the salt and the iteration count together, so the last two
// have to be stored with the hash to check a password later.
std::string pbkdf2(std::string_view password, std::string_view salt, int iterations) {
  std::string key(32, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(key.size()),
                        reinterpret_cast<unsigned char*>(key.data())) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return key;
}

// The request body as a JSON object; nullopt when it is not one. An empty body
// counts as an empty object.
std::optional<Json> body_object(const HttpRequest& request) {
  if (request.body.empty()) return Json::object();
  Json body = parse_bounded_json_or_discarded(request.body);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  return body;
}

std::optional<std::string> text_member(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Starts from "result": "OK" and adds the given members beside it, so a member named "result"
// would replace the OK.
HttpResponse ok(Json members) {
  Json reply = {{"result", "OK"}};
  for (auto& [key, value] : members.items()) reply[key] = value;
  return HttpResponse::json(200, reply);
}

// The HTTP status and the "Err" result are independent: several refusals go out with status 200,
// and a client has to read "result" to notice them.
HttpResponse err(int status, const std::string& reason) {
  return HttpResponse::json(status, {{"result", "Err"}, {"reason", reason}});
}

HttpResponse over_due() {
  return err(200, "over due.");
}

}  // namespace

// The dummy salt and hash have the sizes that hashed() produces, 16 and 32 bytes, so a log-in for
// an unknown e-mail gets past the size check and through the full comparison.
AccountService::AccountService(StackServer& server, const Clock& clock,
                               std::unique_ptr<AccountStore> store, AccountOptions options)
    : clock_(clock),
      store_(std::move(store)),
      options_(std::move(options)),
      dummy_salt_(random_bytes(16)),
      dummy_hash_(random_bytes(32)) {
  if (options_.win_sig_code.empty()) options_.win_sig_code = build_config::kWinSigCode;
  // Wraps a member function as a route handler. The handlers capture this, so the service must
  // stay at its address for as long as the server can call them.
  auto route = [this](auto member) {
    return [this, member](const HttpRequest& request) { return (this->*member)(request); };
  };
  server.add_route("POST", "/api/token/", route(&AccountService::login));
  server.add_route("POST", "/api/token/refresh/", route(&AccountService::refresh));
  server.add_route("GET", "/billing/billing_info/", route(&AccountService::billing_info));
  server.add_route("GET", "/billing/get_transcribe_token/",
                   route(&AccountService::transcribe_token));
  server.add_route("GET", "/billing/get_translation_token/",
                   route(&AccountService::translation_token));
  server.add_route("POST", "/billing/report_session/", route(&AccountService::report_session));
  server.add_route("POST", "/message/start/", route(&AccountService::start_group));
  server.add_route("POST", "/message/stop/", route(&AccountService::stop_group));
  server.add_route("POST", "/message/join/", route(&AccountService::join_group));
}

void AccountService::add_user(const std::string& email, const std::string& password,
                              double minutes) {
  // The store counts in seconds: 60 minutes are passed as 3600.
  store_->put_account(email, hashed(password), minutes * 60.0);
}

PasswordHash AccountService::hashed(const std::string& password) const {
  // The iteration count is kept with the hash, so accounts hashed under an earlier setting can
  // still be checked after the option changes. The salt is new on each call, so equal passwords
  // get different hashes.
  PasswordHash stored{random_bytes(16), "", options_.pbkdf2_iterations};
  stored.hash = pbkdf2(password, stored.salt, stored.iterations);
  return stored;
}

void AccountService::set_password(const std::string& email, const std::string& password) {
  // Called only for its exception. put_account also creates accounts, as add_user relies on, so
  // without this check a mistyped e-mail would create one. The 0 below is the listening time to
  // add.
  existing_account(email);
  store_->put_account(email, hashed(password), 0);
}

bool AccountService::delete_user(const std::string& email) {
  return store_->delete_account(email);
}

std::int64_t AccountService::revoke(const std::string& email) {
  const std::int64_t account = existing_account(email);
  // Refresh tokens go first. In the other order, a refresh request arriving between the two
  // deletions could obtain a new access token that outlives the call.
  const std::int64_t ended = store_->delete_tokens(account, kRefresh);
  store_->delete_tokens(account, kAccess);
  return ended;
}

bool AccountService::has_user(const std::string& email) {
  return store_->account(email).has_value();
}

std::vector<AccountSummary> AccountService::users() {
  // A sign-in is counted by its refresh token, since access tokens are renewed many times during
  // one sign-in.
  return store_->accounts(kRefresh, clock_.now());
}

void AccountService::add_time(const std::string& email, double minutes) {
  store_->add_record(existing_account(email), AccountStore::RecordKind::one_time, "Time pack",
                     minutes * 60.0);
}

void AccountService::add_subscription(const std::string& email, const std::string& name,
                                      double total_seconds) {
  store_->add_record(existing_account(email), AccountStore::RecordKind::subscription, name,
                     total_seconds);
}

void AccountService::use_time(const std::string& email, double used_seconds) {
  store_->charge(existing_account(email), used_seconds);
}

AccountBilling AccountService::billing(const std::string& email) {
  return store_->billing(existing_account(email));
}

void AccountService::set_token_lifetimes(const TokenLifetimes& lifetimes) {
  std::lock_guard lock(mutex_);
  // Affects tokens issued from now on. Those already issued keep the expiry time that was computed
  // when they were stored.
  options_.lifetimes = lifetimes;
}

TokenLifetimes AccountService::lifetimes() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so callers go on to the store without holding the lock.
  return options_.lifetimes;
}

bool AccountService::is_valid_speech_token(std::string_view token) {
  return account_of_token(kSpeech, token).has_value();
}

bool AccountService::is_valid_translation_token(std::string_view token) {
  return account_of_token(kTranslation, token).has_value();
}

bool AccountService::is_valid_access_token(std::string_view token) {
  return account_of_access_token(token).has_value();
}

std::optional<std::int64_t> AccountService::account_of_access_token(std::string_view token) {
  return account_of_token(kAccess, token);
}

std::int64_t AccountService::existing_account(const std::string& email) {
  const auto account = store_->account(email);
  if (!account) throw std::invalid_argument("no such account: " + email);
  return account->id;
}

std::string AccountService::issue_token(std::string_view kind, std::int64_t account,
                                        double lifetime_seconds) {
  // 32 random bytes become 64 hex digits. The caller gets the only readable copy, so a lost token
  // cannot be recovered, only replaced.
  const std::string token = hex(random_bytes(32));
  const double now = clock_.now();
  // The digest is taken over the hex text, not the raw bytes, so that account_of_token can hash
  // the string a client sends as it is. With now at 1000 and a lifetime of 300, the expiry is
  // 1300.
  store_->put_token(sha256(token), kind, account, now + lifetime_seconds, now);
  return token;
}

std::optional<std::int64_t> AccountService::account_of_token(std::string_view kind,
                                                             std::string_view token) {
  // A missing token arrives here as an empty string and is refused without a store lookup. Callers
  // get the same nullopt for it as for a token the store does not accept.
  if (token.empty()) return std::nullopt;
  return store_->token_account(sha256(token), kind, clock_.now());
}

// When this returns nullopt, refusal holds the complete reply and the handler must return it at
// once. On success refusal is left untouched.
std::optional<std::int64_t> AccountService::authenticate(const HttpRequest& request,
                                                         HttpResponse& refusal) {
  const std::string token = request.bearer_token();
  if (token.empty()) {
    refusal =
        HttpResponse::json(401, {{"detail", "Authentication credentials were not provided."}});
    return std::nullopt;
  }
  auto account = account_of_token(kAccess, token);
  if (!account) {
    refusal = HttpResponse::json(
        401, {{"detail", "Given token not valid for any token type"},
              {"code", "token_not_valid"},
              {"messages", Json::array({Json{{"token_class", "AccessToken"},
                                             {"token_type", "access"},
                                             {"message", "Token is invalid or expired"}}})}});
  }
  return account;
}

// PBKDF2 runs without the service's lock, so a burst of log-ins does not stall
// the other requests. An unknown e-mail is checked against a dummy hash with
// the same work, so the time of the answer does not tell whether an account
// exists.
HttpResponse AccountService::login(const HttpRequest& request) {
  const auto body = body_object(request);
  const auto email = body ? text_member(*body, "email") : std::nullopt;
  const auto password = body ? text_member(*body, "password") : std::nullopt;
  if (!email || !password) {
    return HttpResponse::json(400, {{"detail", "email and password are required."}});
  }
  const auto account = store_->account(*email);
  // A known account is checked with its own salt and iteration count, which may differ from the
  // current option.
  const PasswordHash stored =
      account ? account->password
              : PasswordHash{dummy_salt_, dummy_hash_, options_.pbkdf2_iterations};
  const std::string computed = pbkdf2(*password, stored.salt, stored.iterations);
  // CRYPTO_memcmp reads computed.size() bytes from both sides, so the sizes are compared first.
  // Its running time does not depend on where the bytes differ, unlike that of an ordinary
  // comparison.
  const bool matches = stored.hash.size() == computed.size() &&
                       CRYPTO_memcmp(stored.hash.data(), computed.data(), computed.size()) == 0;
  if (account && matches) {
    // One copy serves both tokens, so a change of lifetimes in between cannot give the pair mixed
    // settings.
    const TokenLifetimes lifetimes = this->lifetimes();
    const std::string refresh = issue_token(kRefresh, account->id, lifetimes.refresh_seconds);
    const std::string access = issue_token(kAccess, account->id, lifetimes.access_seconds);
    return HttpResponse::json(200, {{"refresh", refresh}, {"access", access}});
  }
  // A wrong password and an unknown e-mail end in this same reply, so its text does not tell them
  // apart either.
  return HttpResponse::json(401,
                            {{"detail", "No active account found with the given credentials"}});
}

HttpResponse AccountService::refresh(const HttpRequest& request) {
  const auto body = body_object(request);
  const auto refresh = body ? text_member(*body, "refresh") : std::nullopt;
  if (!refresh)
    return HttpResponse::json(400, {{"refresh", Json::array({"This field is required."})}});
  const auto account = account_of_token(kRefresh, *refresh);
  if (!account) {
    return HttpResponse::json(
        401, {{"detail", "Token is invalid or expired"}, {"code", "token_not_valid"}});
  }
  // Only a new access token is issued. The refresh token is neither replaced nor extended, so the
  // client keeps using it until it expires and then has to log in again.
  return HttpResponse::json(
      200, {{"access", issue_token(kAccess, *account, lifetimes().access_seconds)}});
}

HttpResponse AccountService::billing_info(const HttpRequest& request) {
  HttpResponse refusal;
  const auto account = authenticate(request, refusal);
  if (!account) return refusal;
  const AccountBilling billing = store_->billing(*account);
  Json record = {{"total_sec", billing.total_sec}, {"used_sec", billing.used_sec}};
  // "subs" is left out entirely when there is no subscription, so clients must test for the member
  // instead of expecting zeros.
  if (billing.has_subscription) {
    record["subs"] = {{"total", billing.subscription_total},
                      {"used", billing.subscription_used},
                      {"status", billing.subscription_status},
                      {"name", billing.subscription_name}};
  }
  return ok({{"billing", record}});
}

HttpResponse AccountService::transcribe_token(const HttpRequest& request) {
  HttpResponse refusal;
  const auto account = authenticate(request, refusal);
  if (!account) return refusal;
  const auto body = body_object(request);
  if (!body) return err(400, "invalid request.");
  // session_start is optional and only its type is checked; the value plays no part in the token.
  // An empty body therefore passes.
  if (const auto start = body->find("session_start"); start != body->end() && !start->is_number()) {
    return err(400, "invalid session_start.");
  }
  // Exactly zero seconds left already counts as used up. An unmetered stack skips the balance
  // lookup altogether.
  if (!options_.unmetered && store_->billing(*account).remaining_sec() <= 0) return over_due();
  // A cloud token is passed through and not stored here, so is_valid_speech_token() does not
  // recognise it; it is meant for the cloud service.
  if (options_.cloud_speech_token) {
    const auto token = options_.cloud_speech_token();
    if (!token) return err(503, "speech service unavailable.");
    return ok({{"token", *token}, {"region", options_.speech_region}});
  }
  return ok({{"token", issue_token(kSpeech, *account, lifetimes().speech_seconds)},
             {"region", options_.speech_region}});
}

HttpResponse AccountService::translation_token(const HttpRequest& request) {
  HttpResponse refusal;
  const auto account = authenticate(request, refusal);
  if (!account) return refusal;
  // The same balance rule as for speech tokens, so an account without time left gets neither kind.
  if (!options_.unmetered && store_->billing(*account).remaining_sec() <= 0) return over_due();
  if (options_.cloud_translation_token) {
    const auto token = options_.cloud_translation_token();
    if (!token) return err(503, "translation service unavailable.");
    return ok({{"token", *token}});
  }
  return ok({{"token", issue_token(kTranslation, *account, lifetimes().translation_seconds)}});
}

HttpResponse AccountService::report_session(const HttpRequest& request) {
  HttpResponse refusal;
  const auto account = authenticate(request, refusal);
  if (!account) return refusal;
  const auto body = body_object(request);
  // Points into body, so body must stay alive and unchanged until start and current have been
  // read.
  const Json* session = nullptr;
  if (body) {
    const auto it = body->find("session");
    if (it != body->end() && it->is_object()) session = &*it;
  }
  // contains() has to come before the [] lookups: on a const JSON object, [] with a missing key is
  // undefined behaviour, not an exception.
  if (session == nullptr || !session->contains("start") || !session->contains("current") ||
      !(*session)["start"].is_number() || !(*session)["current"].is_number()) {
    return err(400, "invalid session.");
  }
  const double start = (*session)["start"].get<double>();
  const double current = (*session)["current"].get<double>();
  // NaN would make later comparisons on the times false, so values that are not finite are stopped
  // before the store sees them.
  if (!std::isfinite(start) || !std::isfinite(current)) return err(400, "invalid session.");

  // The report is stored before the balance is read, so the report that uses up the last of the
  // time is itself answered with "over due.". An unmetered stack still records the session, with
  // the last argument false.
  store_->report_session(*account, start, current, !options_.unmetered);
  if (!options_.unmetered && store_->billing(*account).remaining_sec() <= 0) return over_due();
  return ok(Json::object());
}

HttpResponse AccountService::start_group(const HttpRequest& request) {
  HttpResponse refusal;
  const auto account = authenticate(request, refusal);
  if (!account) return refusal;
  if (channels_ == nullptr) return err(200, "Internal error.");
  // The account id in decimal names the owner of the channel. stop_group must build the same
  // string, or the owner could not be matched.
  return ok(channels_->open(std::to_string(*account)));
}

// Publishes the stop command into the group and ends the channel.
HttpResponse AccountService::stop_group(const HttpRequest& request) {
  HttpResponse refusal;
  const auto account = authenticate(request, refusal);
  if (!account) return refusal;
  if (channels_ == nullptr) return err(200, "Internal error.");
  const auto body = body_object(request);
  const auto group = body ? text_member(*body, "group") : std::nullopt;
  if (!group) return err(400, "invalid request.");
  // The owner's id goes along with the group name, so the registry can tell whose group is to be
  // stopped. A false result is reported with status 200.
  if (!channels_->stop(std::to_string(*account), *group)) return err(200, "no active group found.");
  return ok(Json::object());
}

// Join requests carry no bearer token; their signature is checked instead.
HttpResponse AccountService::join_group(const HttpRequest& request) {
  const auto body = body_object(request);
  if (!body) return err(400, "invalid request.");
  const auto signature = text_member(*body, "sig");
  Json signed_members = Json::object();
  for (const char* name : {"group", "code", "user_id", "platform"}) {
    const auto it = body->find(name);
    if (it == body->end()) return err(400, "invalid request.");
    // The values are copied as they came, without a type check, so the signature is computed over
    // what the client sent. All four must be present, and ordered_json keeps them in the order of
    // this list.
    signed_members[name] = *it;
  }
  std::string expected;
  // Values that cannot be signed count as a malformed request, so the exception becomes a 400
  // here.
  try {
    expected = sign_join_request(signed_members, options_.win_sig_code);
  } catch (const std::exception&) {
    return err(400, "invalid request.");
  }
  // A missing signature gets the same 403 as a wrong one. The size test keeps CRYPTO_memcmp from
  // reading past a shorter signature.
  if (!signature || signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
    return err(403, "invalid signature.");
  }
  if (channels_ == nullptr) return err(200, "Internal error.");
  const auto group = text_member(*body, "group");
  const auto code = text_member(*body, "code");
  const auto user = text_member(*body, "user_id");
  // Presence was checked above, but not the type: a numeric user_id can get this far and is
  // refused here. "platform" is covered by the signature but not passed to join().
  if (!group || !code || !user) return err(400, "invalid request.");
  // The registry's reply is sent as it is, without the "result" member that ok() would add.
  return HttpResponse::json(200, channels_->join(*group, *code, *user));
}

}  // namespace tolvira::server
