// The web service seam: what courier needs of Kelvane's service, one POST at
// a time. The one real client (libcurl) lives in this folder and is the only
// code that includes curl; the pipeline's tests use a recording fake.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace webservice {

// The message of every post that got no response at all.
inline constexpr char kConnectionFailure[] =
    "There was a problem when connecting to Kelvane. Try again later.";

// The outcome of one post, in the order the pipeline reads it.
struct PostResult {
  int status_code = 0;
  // The response body as text, or kConnectionFailure. A body whose reading
  // broke off holds what arrived before the break.
  std::string message;
  // True unless status_code is 201 and the whole body was read.
  bool failed = true;
};

// One post of a batch: its body, and the key of the patient it concerns (the
// Kelvane ID).
struct Post {
  std::string_view body;
  std::string_view key;
};

class Client {
 public:
  virtual ~Client() = default;
  // Posts data as the body to the client's endpoint with its headers and
  // waits for the outcome. A response of any status is a result; no response
  // at all is status_code 503 with kConnectionFailure. The error is set only
  // when the endpoint does not parse as a URL; the caller then ends the
  // process (FatalErr).
  virtual base::Result<PostResult> DoPost(std::string_view data) = 0;
  // Posts every one of posts and sets (*results)[i] to the outcome of
  // posts[i], as DoPost gives it. Posts with equal keys are sent in the order
  // given, never two at once. The error is DoPost's: then nothing was posted.
  // This one posts one at a time.
  virtual base::Error DoPosts(std::span<const Post> posts, std::vector<PostResult>* results) {
    results->clear();
    for (const Post& post : posts) {
      base::Result<PostResult> r = DoPost(post.body);
      if (!r.err.ok()) return r.err;
      results->push_back(std::move(r.value));
    }
    return base::Error();
  }
};

// The client for one run: posts to url with headers (name to value, as
// configured), reusing its connection from post to post.
std::unique_ptr<Client> NewClient(const std::string& url,
                                  const std::map<std::string, std::string>& headers);

}  // namespace webservice
