#include "defaultexport/default_export.h"

namespace defaultexport {

base::Result<webservice::PostResult> DefaultExport::DoPost(std::string_view data) {
  if (client == nullptr) return {{}, base::Error("no web service client to post with")};
  return client->DoPost(data);
}

}  // namespace defaultexport
