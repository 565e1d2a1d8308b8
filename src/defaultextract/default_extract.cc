#include "defaultextract/default_extract.h"

#include <utility>

namespace defaultextract {

base::Result<std::unique_ptr<DefaultExtract>> NewDefaultExtractor(
    platform::Env* env, const workspace::Workspace& workspace) {
  // harvester never looks an ID up, yet its context opens the crosswalk as
  // courier's does: on a site where harvester runs first, this run creates
  // the key file under which every later run of either program pairs record
  // numbers.
  base::Result<crosslookup::LookupMap> lookups =
      crosslookup::OpenLookups({env, workspace.Lookup()});
  if (!lookups.err.ok()) return {nullptr, lookups.err};
  auto extract = std::make_unique<DefaultExtract>();
  extract->LookupMap = std::make_unique<crosslookup::LookupMap>(std::move(lookups.value));
  extract->env = env;
  extract->workspace = workspace;
  return {std::move(extract), base::Error()};
}

}  // namespace defaultextract
