// The send pipeline (menu option 1): every valid record of every CSV file in
// outgoing is posted to the web service as one JSON document.
#include <string>
#include <utility>
#include <vector>

#include "defaultexport/body_main.h"
#include "defaultexport/csv/exporter.h"
#include "defaultexport/csv/pipeline.h"
#include "loghelper/loghelper.h"

namespace defaultexport::csv {
namespace {

// Between the status code and the message of the line printed for a post.
constexpr char kStatusSeparator[] = " :  ";

class SendPolicy final : public PipelinePolicy {
 public:
  const PipelineTexts& texts() const override { return kPipelineTexts; }
  AgeRule ageRule() const override { return AgeRule::kWhenValueGiven; }

  bool BeginFile(FileRun&) override { return true; }
  void RowFailed(FileRun&) override {}

  // Posts the row and logs the outcome, the posted text in the Data column.
  void RowValid(FileRun& file, std::vector<std::string>& fields) override {
    BodyMain body;
    const std::vector<std::string>& names = file.layout.names();
    for (size_t p = 0; p < names.size(); ++p) body.Fields.emplace(names[p], std::move(fields[p]));
    std::string data = MarshalBodyMain(body);

    auto [result, err] = file.context->DoPost(data);
    loghelper::FatalErr(err);
    PrintLine(std::to_string(result.status_code) + kStatusSeparator + result.message);
    if (result.failed) file.fileSuccess = false;
    file.context->AddExportDetail(
        result.failed ? TransmitErrorName : SuccessName,
        {file.name, std::to_string(file.rowNum), std::move(result.message), std::move(data)});
  }

  void EndFile(FileRun&) override {}
};

}  // namespace

void csvExporter::ExportFiles() {
  SendPolicy policy;
  RunPipeline(*this, policy);
}

}  // namespace defaultexport::csv
