// The web service client on libcurl, with the settings NewClient takes from
// the process (proxies) and from its fixed limits made explicit, so that
// tests can give their own.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "webservice/client.h"
#include "webservice/proxy_rules.h"
#include "webservice/retry_rules.h"

namespace webservice {

struct ClientOptions {
  // Read from the process environment by NewClient.
  ProxyEnv proxy_env;
  // Name resolution, connection and TLS handshake together, per connection
  // (libcurl cannot limit the handshake on its own).
  std::chrono::milliseconds connect_timeout{30'000};
  // The longest one request may take in all, its connection included; zero
  // for no limit. A request that has had no answer by then has no response.
  std::chrono::milliseconds response_timeout{0};
  // A kept-alive connection idle longer than this is closed instead of being
  // reused.
  std::chrono::seconds idle_timeout{90};
  // A file of PEM certificates to trust instead of the system's roots; empty
  // for the system's roots.
  std::string ca_file;
  // The window of DoPosts: posts in flight at once, each on a connection of
  // its own over HTTP/1.1, or multiplexed over one where the server speaks
  // HTTP/2. Below 1 counts as 1.
  int max_in_flight = kDefaultMaxInFlight;
  // When a post that the service certainly did not take goes again.
  RetrySettings retry;
};

// The client NewClient makes, with options instead of the defaults.
std::unique_ptr<Client> NewCurlClient(const std::string& url,
                                      const std::map<std::string, std::string>& headers,
                                      const ClientOptions& options);

}  // namespace webservice
