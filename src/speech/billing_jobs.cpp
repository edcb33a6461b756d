/*
 * Caches one speech token with its region and fetch time, and registers the two jobs that keep a
 * session paid for. schedule() puts lambdas bound to this object into the registry; the refresh
 * job goes through retrieve_service_token() and hands the held token on, while the report job
 * reads only the clock and sends the times. mutex_ guards just the cached values, so requests and
 * callbacks run without it.
 */
#include "speech/billing_jobs.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/translator_logger.h"
#include "service/http_request.h"
#include "storage/local_config.h"

namespace tolvira {

BillingJobs::BillingJobs(SessionServices& services, JobRegistry& jobs, const Clock& clock,
                         Stop stop, TokenRefreshed token_refreshed)
    : services_(services),
      jobs_(jobs),
      clock_(clock),
      stop_(std::move(stop)),
      token_refreshed_(std::move(token_refreshed)) {}

bool BillingJobs::retrieve_service_token(double session_start) {
  {
    std::lock_guard lock(mutex_);
    // Only a zero start may reuse the cache; any other value goes on to a request, even when the
    // token is fresh.
    if (session_start == 0 && service_token_ && !service_token_->empty() &&
        clock_.now() - last_token_time_ < TOKEN_UPDATE_DURATION) {
      return true;
    }
  }
  const TranscribeTokenReply reply = services_.request_transcribe_token(session_start);
  if (!reply.success) return false;
  std::lock_guard lock(mutex_);
  // The age counts from the reply's arrival, not from the request. A failed reply has already
  // returned, leaving the earlier token, region and time in place.
  last_token_time_ = clock_.now();
  service_token_ = reply.token;
  service_region_ = reply.region;
  return true;
}

std::optional<std::string> BillingJobs::service_token() const {
  std::lock_guard lock(mutex_);
  return service_token_;
}

std::optional<std::string> BillingJobs::service_region() const {
  std::lock_guard lock(mutex_);
  return service_region_;
}

void BillingJobs::schedule(double start) {
  // The registry keeps `this`, so the object must stay alive until clear() has run and any job
  // already under way has ended.
  jobs_.every(UPDATE_TOKEN_INTERVAL_SECONDS, SCHED_TAG_UPDATE_TOKEN,
              [this] { update_auth_token_periodic(); });
  jobs_.every(REPORT_SESSION_INTERVAL_SECONDS, SCHED_TAG_REPORT_SESSION,
              [this, start] { report_session(start); });
}

void BillingJobs::clear() {
  jobs_.clear(SCHED_TAG_REPORT_SESSION);
  jobs_.clear(SCHED_TAG_UPDATE_TOKEN);
}

void BillingJobs::update_auth_token_periodic() {
  try {
    if (retrieve_service_token()) {
      // A token kept from the cache also counts as success, so token_refreshed_ can receive the
      // same token on several ticks.
      const std::optional<std::string> token = service_token();
      if (token) token_refreshed_(*token);
    }
  } catch (const FeeError&) {
    stop_(REASON_TIME_USED_UP);
  } catch (const TokenError&) {
    stop_(REASON_TOKEN_EXPIRED);
  } catch (const std::exception& error) {
    get_logger()->error("{}", error.what());
  }
}

void BillingJobs::report_session(double start) {
  try {
    nlohmann::ordered_json session = nlohmann::ordered_json::object();
    session["start"] = start;
    session["current"] = clock_.now();
    services_.report_session(session);
  } catch (const FeeError&) {
    stop_(REASON_TIME_USED_UP);
  } catch (const TokenError&) {
    stop_(REASON_TOKEN_EXPIRED);
  } catch (const std::exception& error) {
    get_logger()->error("{}", error.what());
  }
}

}  // namespace tolvira
