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

constexpr std::string_view kAccess = "access";
constexpr std::string_view kRefresh = "refresh";
constexpr std::string_view kSpeech = "speech";
constexpr std::string_view kTranslation = "translation";

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
  }
  return out;
}

std::string random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("no random bytes available");
  }
  return bytes;
}

std::string sha256(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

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

HttpResponse ok(Json members) {
  Json reply = {{"result", "OK"}};
  for (auto& [key, value] : members.items()) reply[key] = value;
  return HttpResponse::json(200, reply);
}

HttpResponse err(int status, const std::string& reason) {
  return HttpResponse::json(status, {{"result", "Err"}, {"reason", reason}});
}

HttpResponse over_due() {
  return err(200, "over due.");
}

}  // namespace

AccountService::AccountService(StackServer& server, const Clock& clock, AccountOptions options)
    : clock_(clock),
      options_(std::move(options)),
      db_(options_.database),
      dummy_salt_(random_bytes(16)),
      dummy_hash_(random_bytes(32)) {
  if (options_.win_sig_code.empty()) options_.win_sig_code = build_config::kWinSigCode;
  db_.execute("PRAGMA journal_mode=WAL");
  db_.execute(
      "CREATE TABLE IF NOT EXISTS accounts ("
      " id INTEGER PRIMARY KEY, email TEXT UNIQUE NOT NULL, salt BLOB NOT NULL,"
      " password_hash BLOB NOT NULL, iterations INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS billing_records ("
      " id INTEGER PRIMARY KEY, account INTEGER NOT NULL REFERENCES accounts(id),"
      " kind TEXT NOT NULL CHECK (kind IN ('one_time', 'subscription')), name TEXT NOT NULL,"
      " status TEXT NOT NULL, total_sec REAL NOT NULL, used_sec REAL NOT NULL);"
      "CREATE TABLE IF NOT EXISTS tokens ("
      " digest BLOB PRIMARY KEY, kind TEXT NOT NULL, account INTEGER NOT NULL,"
      " expires REAL NOT NULL);"
      "CREATE TABLE IF NOT EXISTS sessions ("
      " account INTEGER NOT NULL, start REAL NOT NULL, billed_until REAL NOT NULL,"
      " PRIMARY KEY (account, start));");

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
  const std::string salt = random_bytes(16);
  const std::string hash = pbkdf2(password, salt, options_.pbkdf2_iterations);
  std::lock_guard lock(mutex_);
  Transaction transaction(db_);
  db_.prepare(
         "INSERT INTO accounts (email, salt, password_hash, iterations) VALUES (?1, ?2, ?3, ?4)"
         " ON CONFLICT(email) DO UPDATE SET salt = ?2, password_hash = ?3, iterations = ?4")
      .bind(1, email)
      .bind_blob(2, salt)
      .bind_blob(3, hash)
      .bind(4, std::int64_t{options_.pbkdf2_iterations})
      .run();
  const auto account = account_id(email);
  if (minutes > 0) {
    db_.prepare(
           "INSERT INTO billing_records (account, kind, name, status, total_sec, used_sec)"
           " VALUES (?1, 'one_time', 'Time pack', 'active', ?2, 0)")
        .bind(1, *account)
        .bind(2, minutes * 60.0)
        .run();
  }
  transaction.commit();
}

void AccountService::add_time(const std::string& email, double minutes) {
  std::lock_guard lock(mutex_);
  const auto account = account_id(email);
  if (!account) throw std::invalid_argument("no such account: " + email);
  db_.prepare(
         "INSERT INTO billing_records (account, kind, name, status, total_sec, used_sec)"
         " VALUES (?1, 'one_time', 'Time pack', 'active', ?2, 0)")
      .bind(1, *account)
      .bind(2, minutes * 60.0)
      .run();
}

void AccountService::add_subscription(const std::string& email, const std::string& name,
                                      double total_seconds) {
  std::lock_guard lock(mutex_);
  const auto account = account_id(email);
  if (!account) throw std::invalid_argument("no such account");
  db_.prepare(
         "INSERT INTO billing_records (account, kind, name, status, total_sec, used_sec)"
         " VALUES (?1, 'subscription', ?2, 'active', ?3, 0)")
      .bind(1, *account)
      .bind(2, name)
      .bind(3, total_seconds)
      .run();
}

void AccountService::use_time(const std::string& email, double used_seconds) {
  std::lock_guard lock(mutex_);
  const auto account = account_id(email);
  if (!account) throw std::invalid_argument("no such account");
  charge(*account, used_seconds);
}

AccountBilling AccountService::billing(const std::string& email) {
  std::lock_guard lock(mutex_);
  const auto account = account_id(email);
  if (!account) throw std::invalid_argument("no such account");
  return billing_of(*account);
}

void AccountService::set_token_lifetimes(const TokenLifetimes& lifetimes) {
  std::lock_guard lock(mutex_);
  options_.lifetimes = lifetimes;
}

bool AccountService::is_valid_speech_token(std::string_view token) {
  std::lock_guard lock(mutex_);
  return account_of_token(kSpeech, token).has_value();
}

bool AccountService::is_valid_translation_token(std::string_view token) {
  std::lock_guard lock(mutex_);
  return account_of_token(kTranslation, token).has_value();
}

bool AccountService::is_valid_access_token(std::string_view token) {
  return account_of_access_token(token).has_value();
}

std::optional<std::int64_t> AccountService::account_of_access_token(std::string_view token) {
  std::lock_guard lock(mutex_);
  return account_of_token(kAccess, token);
}

std::vector<std::string> AccountService::issued_tokens() const {
  std::lock_guard lock(mutex_);
  return issued_tokens_;
}

std::optional<std::int64_t> AccountService::account_id(const std::string& email) {
  auto statement = db_.prepare("SELECT id FROM accounts WHERE email = ?1");
  statement.bind(1, email);
  if (!statement.step()) return std::nullopt;
  return statement.integer(0);
}

std::string AccountService::issue_token(std::string_view kind, std::int64_t account,
                                        double lifetime_seconds) {
  const std::string token = hex(random_bytes(32));
  db_.prepare("DELETE FROM tokens WHERE expires <= ?1").bind(1, clock_.now()).run();
  db_.prepare("INSERT INTO tokens (digest, kind, account, expires) VALUES (?1, ?2, ?3, ?4)")
      .bind_blob(1, sha256(token))
      .bind(2, kind)
      .bind(3, account)
      .bind(4, clock_.now() + lifetime_seconds)
      .run();
  if (options_.remember_issued_tokens) issued_tokens_.push_back(token);
  return token;
}

std::optional<std::int64_t> AccountService::account_of_token(std::string_view kind,
                                                             std::string_view token) {
  if (token.empty()) return std::nullopt;
  auto statement =
      db_.prepare("SELECT account FROM tokens WHERE digest = ?1 AND kind = ?2 AND expires > ?3");
  statement.bind_blob(1, sha256(token)).bind(2, kind).bind(3, clock_.now());
  if (!statement.step()) return std::nullopt;
  return statement.integer(0);
}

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

AccountBilling AccountService::billing_of(std::int64_t account) {
  AccountBilling billing;
  auto statement = db_.prepare(
      "SELECT kind, name, status, total_sec, used_sec FROM billing_records WHERE account = ?1"
      " ORDER BY id");
  statement.bind(1, account);
  while (statement.step()) {
    if (statement.text(0) == "one_time") {
      billing.total_sec += statement.real(3);
      billing.used_sec += statement.real(4);
    } else if (statement.text(2) == "active") {
      billing.has_subscription = true;
      billing.subscription_name = statement.text(1);
      billing.subscription_status = statement.text(2);
      billing.subscription_total = statement.real(3);
      billing.subscription_used = statement.real(4);
    }
  }
  return billing;
}

// Spends the subscription's time first, then the one-time records in order; what
// nothing covers is booked on the last record so the account shows it as used.
void AccountService::charge(std::int64_t account, double seconds) {
  auto statement = db_.prepare(
      "SELECT id, total_sec, used_sec FROM billing_records WHERE account = ?1 AND status = 'active'"
      " ORDER BY kind = 'one_time', id");
  statement.bind(1, account);
  std::vector<std::tuple<std::int64_t, double, double>> records;
  while (statement.step()) {
    records.emplace_back(statement.integer(0), statement.real(1), statement.real(2));
  }
  for (std::size_t i = 0; i < records.size() && seconds > 0; ++i) {
    auto [id, total, used] = records[i];
    const bool last = i + 1 == records.size();
    const double take = last ? seconds : std::min(seconds, std::max(0.0, total - used));
    if (take <= 0) continue;
    db_.prepare("UPDATE billing_records SET used_sec = used_sec + ?1 WHERE id = ?2")
        .bind(1, take)
        .bind(2, id)
        .run();
    seconds -= take;
  }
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
  std::optional<std::int64_t> account;
  std::string salt = dummy_salt_;
  std::string stored = dummy_hash_;
  int iterations = options_.pbkdf2_iterations;
  {
    std::lock_guard lock(mutex_);
    auto statement =
        db_.prepare("SELECT id, salt, password_hash, iterations FROM accounts WHERE email = ?1");
    statement.bind(1, *email);
    if (statement.step()) {
      account = statement.integer(0);
      salt = statement.text(1);
      stored = statement.text(2);
      iterations = static_cast<int>(statement.integer(3));
    }
  }
  const std::string computed = pbkdf2(*password, salt, iterations);
  const bool matches = stored.size() == computed.size() &&
                       CRYPTO_memcmp(stored.data(), computed.data(), stored.size()) == 0;
  if (account && matches) {
    std::lock_guard lock(mutex_);
    const std::string refresh = issue_token(kRefresh, *account, options_.lifetimes.refresh_seconds);
    const std::string access = issue_token(kAccess, *account, options_.lifetimes.access_seconds);
    return HttpResponse::json(200, {{"refresh", refresh}, {"access", access}});
  }
  return HttpResponse::json(401,
                            {{"detail", "No active account found with the given credentials"}});
}

HttpResponse AccountService::refresh(const HttpRequest& request) {
  const auto body = body_object(request);
  const auto refresh = body ? text_member(*body, "refresh") : std::nullopt;
  if (!refresh)
    return HttpResponse::json(400, {{"refresh", Json::array({"This field is required."})}});
  std::lock_guard lock(mutex_);
  const auto account = account_of_token(kRefresh, *refresh);
  if (!account) {
    return HttpResponse::json(
        401, {{"detail", "Token is invalid or expired"}, {"code", "token_not_valid"}});
  }
  return HttpResponse::json(
      200, {{"access", issue_token(kAccess, *account, options_.lifetimes.access_seconds)}});
}

HttpResponse AccountService::billing_info(const HttpRequest& request) {
  std::lock_guard lock(mutex_);
  HttpResponse refusal;
  const auto account = authenticate(request, refusal);
  if (!account) return refusal;
  const AccountBilling billing = billing_of(*account);
  Json record = {{"total_sec", billing.total_sec}, {"used_sec", billing.used_sec}};
  if (billing.has_subscription) {
    record["subs"] = {{"total", billing.subscription_total},
                      {"used", billing.subscription_used},
                      {"status", billing.subscription_status},
                      {"name", billing.subscription_name}};
  }
  return ok({{"billing", record}});
}

HttpResponse AccountService::transcribe_token(const HttpRequest& request) {
  std::unique_lock lock(mutex_);
  HttpResponse refusal;
  const auto account = authenticate(request, refusal);
  if (!account) return refusal;
  const auto body = body_object(request);
  if (!body) return err(400, "invalid request.");
  if (const auto start = body->find("session_start"); start != body->end() && !start->is_number()) {
    return err(400, "invalid session_start.");
  }
  if (!options_.unmetered && billing_of(*account).remaining_sec() <= 0) return over_due();
  if (options_.cloud_speech_token) {
    lock.unlock();  // the cloud's token endpoint may take a while
    const auto token = options_.cloud_speech_token();
    if (!token) return err(503, "speech service unavailable.");
    return ok({{"token", *token}, {"region", options_.speech_region}});
  }
  return ok({{"token", issue_token(kSpeech, *account, options_.lifetimes.speech_seconds)},
             {"region", options_.speech_region}});
}

HttpResponse AccountService::translation_token(const HttpRequest& request) {
  std::unique_lock lock(mutex_);
  HttpResponse refusal;
  const auto account = authenticate(request, refusal);
  if (!account) return refusal;
  if (!options_.unmetered && billing_of(*account).remaining_sec() <= 0) return over_due();
  if (options_.cloud_translation_token) {
    lock.unlock();
    const auto token = options_.cloud_translation_token();
    if (!token) return err(503, "translation service unavailable.");
    return ok({{"token", *token}});
  }
  return ok(
      {{"token", issue_token(kTranslation, *account, options_.lifetimes.translation_seconds)}});
}

HttpResponse AccountService::report_session(const HttpRequest& request) {
  std::lock_guard lock(mutex_);
  HttpResponse refusal;
  const auto account = authenticate(request, refusal);
  if (!account) return refusal;
  const auto body = body_object(request);
  const Json* session = nullptr;
  if (body) {
    const auto it = body->find("session");
    if (it != body->end() && it->is_object()) session = &*it;
  }
  if (session == nullptr || !session->contains("start") || !session->contains("current") ||
      !(*session)["start"].is_number() || !(*session)["current"].is_number()) {
    return err(400, "invalid session.");
  }
  const double start = (*session)["start"].get<double>();
  const double current = (*session)["current"].get<double>();
  if (!std::isfinite(start) || !std::isfinite(current)) return err(400, "invalid session.");

  Transaction transaction(db_);
  double billed_until = start;
  auto previous =
      db_.prepare("SELECT billed_until FROM sessions WHERE account = ?1 AND start = ?2");
  previous.bind(1, *account).bind(2, start);
  if (previous.step()) billed_until = previous.real(0);
  // Only time not reported before is billed, so repeated reports of one session
  // add up to its length.
  if (current > billed_until) {
    if (!options_.unmetered) charge(*account, current - billed_until);
    billed_until = current;
  }
  db_.prepare(
         "INSERT INTO sessions (account, start, billed_until) VALUES (?1, ?2, ?3)"
         " ON CONFLICT(account, start) DO UPDATE SET billed_until = ?3")
      .bind(1, *account)
      .bind(2, start)
      .bind(3, billed_until)
      .run();
  transaction.commit();
  if (!options_.unmetered && billing_of(*account).remaining_sec() <= 0) return over_due();
  return ok(Json::object());
}

std::optional<std::int64_t> AccountService::authenticate_locked(const HttpRequest& request,
                                                                HttpResponse& refusal) {
  std::lock_guard lock(mutex_);
  return authenticate(request, refusal);
}

HttpResponse AccountService::start_group(const HttpRequest& request) {
  HttpResponse refusal;
  const auto account = authenticate_locked(request, refusal);
  if (!account) return refusal;
  if (channels_ == nullptr) return err(200, "Internal error.");
  return ok(channels_->open(std::to_string(*account)));
}

// Publishes the stop command into the group and ends the channel.
HttpResponse AccountService::stop_group(const HttpRequest& request) {
  HttpResponse refusal;
  const auto account = authenticate_locked(request, refusal);
  if (!account) return refusal;
  if (channels_ == nullptr) return err(200, "Internal error.");
  const auto body = body_object(request);
  const auto group = body ? text_member(*body, "group") : std::nullopt;
  if (!group) return err(400, "invalid request.");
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
    signed_members[name] = *it;
  }
  std::string expected;
  try {
    expected = sign_join_request(signed_members, options_.win_sig_code);
  } catch (const std::exception&) {
    return err(400, "invalid request.");
  }
  if (!signature || signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
    return err(403, "invalid signature.");
  }
  if (channels_ == nullptr) return err(200, "Internal error.");
  const auto group = text_member(*body, "group");
  const auto code = text_member(*body, "code");
  const auto user = text_member(*body, "user_id");
  if (!group || !code || !user) return err(400, "invalid request.");
  return HttpResponse::json(200, channels_->join(*group, *code, *user));
}

}  // namespace tolvira::server
