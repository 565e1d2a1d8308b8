// The send pipeline (menu option 1): every valid record of every CSV file in
// outgoing is posted to the web service as one JSON document.
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "defaultexport/body_main.h"
#include "defaultexport/csv/exporter.h"
#include "defaultexport/csv/pipeline.h"
#include "webservice/client.h"

namespace defaultexport::csv {
namespace {

// Between the status code and the message of the line printed for a post.
constexpr char kStatusSeparator[] = " :  ";

class SendPolicy final : public PipelinePolicy {
 public:
  // Posts through client (the process's one, posting to the configured
  // endpoint with the configured headers; null only in tests that post
  // nothing); reports through out. Both must outlive the policy.
  SendPolicy(webservice::Client* client, RunOutput& out) : client_(client), out_(out) {}

  AgeRule RowAgeRule() const override { return AgeRule::kWhenValueGiven; }

  bool BeginFile(FileRun&) override { return true; }
  void RowFailed(FileRun&) override {}

  // Posts the batch's rows, several at once as the client allows; each
  // outcome waits for its row's RowValid.
  void BeginBatch(FileRun& file, std::span<ValidRow> rows) override {
    const std::vector<std::string>& names = file.layout.Names();
    bodies_.resize(rows.size());
    posts_.clear();
    for (size_t i = 0; i < rows.size(); ++i) {
      BodyMain body;
      std::vector<std::string>& fields = *rows[i].fields;
      for (size_t p = 0; p < names.size(); ++p) body.Fields.emplace(names[p], fields[p]);
      bodies_[i] = MarshalBodyMain(body);
      posts_.push_back({bodies_[i], rows[i].kelvane_id});
    }
    next_ = 0;
    batch_err_ = client_ == nullptr ? base::Error("no web service client to post with",
                                                  base::ErrorKind::kInvalidArgument)
                                    : client_->DoPosts(posts_, &results_);
  }

  // Logs the outcome of the row's post, the posted text in the Data column.
  base::Error RowValid(FileRun& file, std::vector<std::string>&) override {
    // A client that could not post at all fails at the batch's first row,
    // where posting one by one would have failed.
    if (!batch_err_.ok()) return batch_err_;
    webservice::PostResult& result = results_[next_];
    std::string& data = bodies_[next_];
    ++next_;
    out_.PrintLine(std::to_string(result.status_code) + kStatusSeparator + result.message);
    if (result.failed) file.fileSuccess = false;
    out_.AddExportDetail(
        result.failed ? workspace::TransmitErrorName : workspace::SuccessName,
        {file.name, std::to_string(file.rowNum), std::move(result.message), std::move(data)});
    return {};
  }

  void EndFile(FileRun&) override {}

 private:
  webservice::Client* client_;
  RunOutput& out_;
  // The batch in flight: its bodies, its posts, their outcomes, and the one
  // RowValid reports next.
  std::vector<std::string> bodies_;
  std::vector<webservice::Post> posts_;
  std::vector<webservice::PostResult> results_;
  size_t next_ = 0;
  base::Error batch_err_;
};

}  // namespace

RunError csvExporter::TryExportFiles() {
  RunOutput out(*DefaultExport, *DefaultExport->console);
  SendPolicy policy(DefaultExport->client.get(), out);
  return RunPipeline(*this, policy, out);
}

void csvExporter::ExportFiles() { EndOnRunError(TryExportFiles()); }

}  // namespace defaultexport::csv
