// The send pipeline (menu option 1): every valid record of every CSV file in
// outgoing is posted to the web service as one JSON document.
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

  // Posts the row and logs the outcome, the posted text in the Data column.
  base::Error RowValid(FileRun& file, std::vector<std::string>& fields) override {
    BodyMain body;
    const std::vector<std::string>& names = file.layout.Names();
    for (size_t p = 0; p < names.size(); ++p) body.Fields.emplace(names[p], std::move(fields[p]));
    std::string data = MarshalBodyMain(body);

    auto [result, err] = DoPost(data);
    if (!err.ok()) return err;
    out_.PrintLine(std::to_string(result.status_code) + kStatusSeparator + result.message);
    if (result.failed) file.fileSuccess = false;
    out_.AddExportDetail(
        result.failed ? workspace::TransmitErrorName : workspace::SuccessName,
        {file.name, std::to_string(file.rowNum), std::move(result.message), std::move(data)});
    return {};
  }

  void EndFile(FileRun&) override {}

 private:
  // Posts data and waits for the outcome: a response of any status is a
  // result (failed unless 201), no response at all is status 503 with
  // webservice::kConnectionFailure. The error, set only when the endpoint
  // does not parse as a URL (or there is no client), ends the run.
  base::Result<webservice::PostResult> DoPost(std::string_view data) {
    if (client_ == nullptr) {
      return {{},
              base::Error("no web service client to post with", base::ErrorKind::kInvalidArgument)};
    }
    return client_->DoPost(data);
  }

  webservice::Client* client_;
  RunOutput& out_;
};

}  // namespace

RunError csvExporter::TryExportFiles() {
  RunOutput out(*DefaultExport, *DefaultExport->console);
  SendPolicy policy(DefaultExport->client.get(), out);
  return RunPipeline(*this, policy, out);
}

void csvExporter::ExportFiles() { EndOnRunError(TryExportFiles()); }

}  // namespace defaultexport::csv
