// The session's billing side: the speech token cache and the two periodic
// jobs of a running session, the token refresh and the session report. A job
// whose request is answered "over due." or with a refused token ends the
// session through the stop function with the matching reason.
//
// Threads. Any; the jobs on the job runner. The token cache's lock is a leaf
// and is never held while the network, the job registry or a given function
// is called.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "speech/periodic_executor.h"
#include "speech/session_services.h"

namespace tolvira {

inline constexpr const char* SCHED_TAG_UPDATE_TOKEN = "update_token";
inline constexpr const char* SCHED_TAG_REPORT_SESSION = "report_session";
inline constexpr int UPDATE_TOKEN_INTERVAL_SECONDS = 30;
inline constexpr int REPORT_SESSION_INTERVAL_SECONDS = 5;

// Reasons handed to the listeners when a job stops the session.
inline constexpr const char* REASON_TIME_USED_UP = "The time has been used up";
inline constexpr const char* REASON_TOKEN_EXPIRED = "Token expired, please login again";

class BillingJobs {
 public:
  // Ends the session with a reason (a job's request was refused).
  using Stop = std::function<void(const std::string& reason)>;
  // Receives the token after each successful refresh.
  using TokenRefreshed = std::function<void(const std::string& token)>;

  BillingJobs(SessionServices& services, JobRegistry& jobs, const Clock& clock, Stop stop,
              TokenRefreshed token_refreshed);

  BillingJobs(const BillingJobs&) = delete;
  BillingJobs& operator=(const BillingJobs&) = delete;

  // Whether a usable speech token is now held. With `session_start` 0 a token
  // younger than TOKEN_UPDATE_DURATION is kept without a request. FeeError and
  // TokenError reach the caller.
  bool retrieve_service_token(double session_start = 0);
  std::optional<std::string> service_token() const;
  std::optional<std::string> service_region() const;

  // Registers both jobs of the session that began at `start`.
  void schedule(double start);
  // Removes both jobs; never call it under a lock a job takes.
  void clear();

  // The token-refresh job.
  void update_auth_token_periodic();
  // The session-report job; also sent once more after a stop.
  void report_session(double start);

 private:
  SessionServices& services_;
  JobRegistry& jobs_;
  const Clock& clock_;
  Stop stop_;
  TokenRefreshed token_refreshed_;

  mutable std::mutex mutex_;
  double last_token_time_ = 0.0;
  std::optional<std::string> service_token_;
  std::optional<std::string> service_region_;
};

}  // namespace tolvira
