// The web service seam: what courier needs of Kelvane's service, posts one at
// a time or a batch of them with up to a window in flight at once. The one
// real client (libcurl) lives in this folder and is the only code that
// includes curl; the pipeline's tests use a recording fake.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "webservice/retry_rules.h"

namespace webservice {

// The message of every post that got no response at all.
inline constexpr char kConnectionFailure[] =
    "There was a problem when connecting to Kelvane. Try again later.";

// Begins the message of a post whose answer broke off before its end,
// followed by why in parentheses, ": " and what did arrive.
inline constexpr char kCutShortAnswer[] = "The answer from Kelvane was cut short";

// Posts in flight at once when nothing else is configured.
inline constexpr int kDefaultMaxInFlight = 4;

// One post of a batch: its body, the key of the patient it concerns (the
// Kelvane ID), and its idempotency key, if any. The views must stay valid
// until the batch has returned.
struct Post {
  std::string_view body = {};
  std::string_view key = {};
  // Sent as the Idempotency-Key header when not empty, so that a service
  // that knows the header can drop a repeat of the post.
  std::string_view idempotency_key = {};
};

// The outcome of one post, in the order the pipeline reads it.
struct PostResult {
  int status_code = 0;
  // The response body as text, or kConnectionFailure. A body whose reading
  // broke off gives kCutShortAnswer, the cause in parentheses, ": " and what
  // arrived before the break.
  std::string message;
  // True unless status_code is 201 and the whole body was read.
  bool failed = true;
  // Why there was no response, or why the answer broke off, in the HTTP
  // layer's words ("SSL certificate problem: ..."); empty when the answer
  // came whole. It may name the host, never the headers or the body.
  std::string cause;
  // The tries it took: more than 1 only when the client tries posts again
  // (ClientLimits::retry) and the first tries certainly did not reach the
  // service.
  int attempts = 1;
};

// What a check of the endpoint found, without posting anything.
struct ConnectionCheck {
  // True when the endpoint's host accepted a connection: over TLS, a
  // handshake with a certificate trusted as a post would require it.
  bool reachable = false;
  // Why not, in the HTTP layer's words ("Could not resolve host: ...", "SSL
  // certificate problem: ..."); empty when reachable.
  std::string cause;
};

class Client {
 public:
  virtual ~Client() = default;

  // Connects to the client's endpoint as a post would (proxy, trusted roots,
  // time limit), then closes the connection, sending no request. A client
  // that cannot check says so as the cause.
  virtual ConnectionCheck CheckConnection();

  // Posts data as the body to the client's endpoint with its headers and
  // waits for the outcome. A response of any status is a result; no response
  // at all is status_code 503 with kConnectionFailure. The error is set only
  // when the endpoint does not parse as a URL; the caller then ends the
  // process (FatalErr).
  virtual base::Result<PostResult> DoPost(std::string_view data) = 0;

  // Posts every one of posts, up to the client's window at once, and sets
  // (*results)[i] to the outcome of posts[i], exactly as DoPost would give
  // it; results ends up holding one entry per post. Posts with equal keys are
  // never in flight together and are sent in the order given (a post whose
  // key is in flight waits until that post is answered; later posts of other
  // keys may go ahead of it). The error is DoPost's (an endpoint that does
  // not parse): then nothing was posted. This one posts one at a time
  // through DoPost and stops at its first error.
  virtual base::Error DoPosts(std::span<const Post> posts, std::vector<PostResult>* results);

  // The same batch in steps, so that a caller can take each outcome as soon
  // as it and those of the posts before it are in, while later posts are
  // still under way. StartPosts begins the batch: results ends up holding one
  // entry per post, and the error is DoPosts's (nothing was posted then).
  // Each ContinuePosts lets the batch go on and returns how many posts from
  // the first on have their outcomes in *results: with wait false it does
  // what can be done at once and never waits; with wait true it first waits
  // until the network has something for the batch, or a second has passed.
  // Once every post has its outcome the batch is over; posts and *results
  // must stay as they are until then. A batch started while another is
  // under way ends that one, its posts in flight abandoned. This one posts
  // the whole batch through DoPosts in StartPosts.
  virtual base::Error StartPosts(std::span<const Post> posts, std::vector<PostResult>* results);
  virtual size_t ContinuePosts(bool wait);

 private:
  // The number of posts of the batch StartPosts began.
  size_t batch_size_ = 0;
};

// How long and how many: the limits a client is made with.
struct ClientLimits {
  // Posts of a batch in flight at once (1: strictly one at a time; below 1
  // counts as 1).
  int max_in_flight = kDefaultMaxInFlight;
  // The longest one request may take, from its start to the end of its
  // answer; a request still unanswered then has no response (503). Zero for
  // no limit.
  std::chrono::seconds response_timeout{0};
  // When a post that the service certainly did not take (no connection made;
  // answered 429 or 503) goes again, and after how long; by default never.
  RetrySettings retry;
};

// The client for one run: posts to url with headers (name to value, as
// configured), reusing its connections from post to post, within limits.
std::unique_ptr<Client> NewClient(const std::string& url,
                                  const std::map<std::string, std::string>& headers,
                                  const ClientLimits& limits = {});

}  // namespace webservice
