#include "webservice/client.h"

#include <utility>

namespace webservice {

base::Error Client::DoPosts(std::span<const Post> posts, std::vector<PostResult>* results) {
  results->assign(posts.size(), PostResult{});
  for (size_t i = 0; i < posts.size(); ++i) {
    base::Result<PostResult> r = DoPost(posts[i].body);
    if (!r.err.ok()) return std::move(r.err);
    (*results)[i] = std::move(r.value);
  }
  return {};
}

base::Error Client::StartPosts(std::span<const Post> posts, std::vector<PostResult>* results) {
  batch_size_ = 0;
  if (base::Error err = DoPosts(posts, results); !err.ok()) return err;
  batch_size_ = posts.size();
  return {};
}

size_t Client::ContinuePosts(bool) { return batch_size_; }

ConnectionCheck Client::CheckConnection() {
  return {false, "this web service client cannot check a connection"};
}

}  // namespace webservice
