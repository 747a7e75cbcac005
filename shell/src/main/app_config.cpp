/*
 * Builds the policy as a single header value in which only connect-src varies: the page itself,
 * the development server on request, then the service hosts, space-separated.
 */
#include "main/app_config.h"

namespace kd::shell {

std::string content_security_policy(bool dev_server) {
  std::string connect = "'self'";
  if (dev_server) connect += " http://localhost:1420 ws://localhost:1420";
  for (auto host : kServiceHosts) connect += " " + std::string(host);
  return "default-src 'self'; base-uri 'self'; object-src 'none'; form-action 'self'; "
         "script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
         "font-src 'self' data:; frame-src data: blob:; connect-src " +
         connect;
}

}  // namespace kd::shell
