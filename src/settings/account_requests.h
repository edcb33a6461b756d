// The two account-service calls the Account tab makes (log in, billing), behind
// a small interface so the tab can be driven without a network in tests. The
// program uses ServiceAccountRequests, which forwards to the service client.
#pragma once

#include <string>

#include "service/http_request.h"

namespace tolvira {

class AccountRequests {
 public:
  virtual ~AccountRequests() = default;

  // The login endpoint's reply text, unchanged; "" when no reply arrived.
  virtual std::string login(const std::string& email, const std::string& password) = 0;

  // On "OK" (true, billing record), the record then stored; otherwise false.
  // Throws TokenError when the service refused the refresh token (the stored
  // token pair is then already cleared), and parse or lookup failures.
  virtual BillingResult request_billing() = 0;
};

// The program's AccountRequests: forwards to the service client.
class ServiceAccountRequests final : public AccountRequests {
 public:
  // `client` must outlive this object.
  explicit ServiceAccountRequests(ServiceClient& client) : client_(client) {}

  std::string login(const std::string& email, const std::string& password) override;
  BillingResult request_billing() override;

 private:
  ServiceClient& client_;
};

}  // namespace tolvira
