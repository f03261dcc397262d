/*
 * Collects the scores and penalty rows of one group and turns them into the JSON text of an
 * analysis cycle. Rows wait in temp until TransferTable shares a health change among them and
 * moves them to processed, where they stay until a classification exists. ToJsonString then builds
 * the table from them, writes the object and clears the cycle's values, so calling it consumes
 * state. The member functions lock mu, and the helpers ending in _locked expect it to be held
 * already. analytics_payload joins the objects of several groups into one array.
 */
#include "rootcause/output/AnalyticsOutput.h"

#include <optional>

#include "Logging_Core/Logger.h"
#include "Support_Core/JsonWriter.h"
#include "Support_Core/NumberText.h"

namespace Analyra {

namespace analytics_output {
namespace {

// A cell that does not parse counts as 0, so it adds nothing to the total and does not stop the
// output.
double parse_double_or_zero(const std::string& text) { return Support::parse_f64(text).value_or(0.0); }

float parse_float_or_zero(const std::string& text) {
  auto v = Support::parse_f32(text);
  return v ? v.value() : 0.0f;
}

}  // namespace
}  // namespace analytics_output

AnalyticsOutput::AnalyticsOutput(std::int32_t group_id, bool root_cause_enabled) : GroupID(group_id) {
  RootCause.enabled = root_cause_enabled;
}

bool AnalyticsOutput::enabled() const {
  std::lock_guard lock(mu);
  return RootCause.enabled;
}

// Rows are dropped silently while root cause is disabled, which keeps temp empty for such a group.
void AnalyticsOutput::Appendtemp(PenaltyRow row) {
  std::lock_guard lock(mu);
  if (RootCause.enabled) RootCause.temp.push_back(std::move(row));
}

void AnalyticsOutput::SetAbnormalChannelsSingle(const std::string& name) {
  std::lock_guard lock(mu);
  AbnormalChannels.push_back(name);
}

void AnalyticsOutput::ResetAbnornalChannel() {
  std::lock_guard lock(mu);
  AbnormalChannels.clear();
}

std::size_t AnalyticsOutput::GetProccessedLength() const {
  std::lock_guard lock(mu);
  return RootCause.processed.size();
}

// Splits newH - prevH over the waiting rows in proportion to their last cell. With a change from
// 100 to 90 and cells 1 and 3, the total is 4 and the rows become -2.5 and -7.5.
void AnalyticsOutput::TransferTable(float newH, float prevH) {
  std::lock_guard lock(mu);
  if (!RootCause.enabled) return;
  const float diff = newH - prevH;
  if (diff != 0.0f) {
    float tot = 0;
    // The sum needs its own pass, because the next loop overwrites the cells it is built from.
    for (const auto& row : RootCause.temp) tot += analytics_output::parse_float_or_zero(row.at(5));
    for (auto& row : RootCause.temp) {
      const float value = analytics_output::parse_float_or_zero(row.at(5));
      row[5] = Support::format_f3(diff * value / tot);
      RootCause.processed.push_back(std::move(row));
    }
    // Caps the rows that wait for a classification by erasing from the front, so the newest stay.
    if (RootCause.processed.size() > kMaxProcessedRows) {
      const auto excess = RootCause.processed.size() - kMaxProcessedRows;
      RootCause.processed.erase(RootCause.processed.begin(),
                                RootCause.processed.begin() + static_cast<std::ptrdiff_t>(excess));
      // The warning appears once per object; the resets do not clear this flag.
      if (!cap_warned_) {
        cap_warned_ = true;
        Logger::WarningLogOnly.Print("group " + std::to_string(GroupID) + ": more than " +
                                     std::to_string(kMaxProcessedRows) +
                                     " penalty rows wait for a classification; the oldest are dropped");
      }
    }
  }
  // This runs for an unchanged score too, so rows of this step cannot take a share of a later
  // change.
  RootCause.temp.clear();
}

void AnalyticsOutput::SetResults(float health_score, float dtm, float rl, float duty_rate) {
  std::lock_guard lock(mu);
  HealthScore = health_score;
  DTM = dtm;
  RL = rl;
  DutyRate = duty_rate;
}

void AnalyticsOutput::SetRootCause(const RootCauseResult& result) {
  std::lock_guard lock(mu);
  RootCause.Classification = result.Classification;
  RootCause.Confidence = result.Confidence;
  RootCause.TroubleshootingSeps = result.TroubleshootingSteps;
  RootCause.IsIgnored = result.IsIgnored;
}

// A classification that is not empty is what lets ToJsonString release the waiting rows, so
// setting "Unknown" sends them out without a real result. With no rows waiting nothing changes.
bool AnalyticsOutput::MarkUnknownIfRowsWaiting() {
  std::lock_guard lock(mu);
  if (RootCause.processed.empty()) return false;
  RootCause.Classification = "Unknown";
  RootCause.Confidence = 1;
  return true;
}

std::string penalty_table_text(const std::vector<PenaltyRow>& rows) {
  Support::JsonWriter w;
  w.begin_object().key("data").begin_array();
  for (const auto& row : rows) {
    w.begin_array();
    for (const auto& cell : row) w.string(cell);
    w.end_array();
  }
  w.end_array();
  w.key("formatting").begin_object().key("last_row_color").string("#ff5566").end_object();
  w.key("headers").begin_array();
  // Headers and the types below match the six cells of a row by position, so the three must change
  // together.
  for (const char* h : {"Timestamp", "Channel Name", "Lower Bound", "Value", "Upper Bound",
                        "Penalty to Health Score"}) {
    w.string(h);
  }
  w.end_array().key("type").begin_array();
  for (const char* t : {"date", "string", "float", "float", "float", "float"}) w.string(t);
  w.end_array().end_object();
  // Only strings go in: the writer cannot fail here.
  return w.finish().value_or("");
}

Support::Result<std::string> AnalyticsOutput::ToJsonString(int print_threshold, std::ostream* console) {
  std::lock_guard lock(mu);
  if (!RootCause.Classification.empty()) {
    RootCause.JsonText = std::move(RootCause.processed);
    // A moved-from vector has no guaranteed content; clear makes it empty for the next rows.
    RootCause.processed.clear();
    double tot = 0;
    // The total adds the cell texts already formatted, so it agrees with the rows shown above it.
    for (const auto& row : RootCause.JsonText) tot += analytics_output::parse_double_or_zero(row.at(5));
    RootCause.JsonText.push_back({"Total", "", "", "", "", Support::format_f3(tot)});
    RootCause.JsonTextString = penalty_table_text(RootCause.JsonText);
  }
  // Printing has to come before the reset below, which empties the fields it shows.
  if (console != nullptr && print_threshold >= 2 && !RootCause.Classification.empty()) {
    print_locked(*console);
  }
  Support::JsonWriter w;
  w.begin_object();
  w.key("GroupId").integer(GroupID);
  w.key("HealthScore").number_f32(HealthScore);
  w.key("DTM").number_f32(DTM);
  w.key("RL").number_f32(RL);
  w.key("DutyRate").number_f32(DutyRate);
  w.key("AbnormalChannels");
  if (AbnormalChannels.empty()) {
    w.null();
  } else {
    w.begin_array();
    for (const auto& name : AbnormalChannels) w.string(name);
    w.end_array();
  }
  w.key("RootCause").begin_object();
  w.key("Classification").string(RootCause.Classification);
  w.key("Confidence").number_f32(RootCause.Confidence);
  w.key("TroubleshootingSteps").string(RootCause.TroubleshootingSeps);
  // The table is itself JSON but goes in as a string, so a reader parses it a second time. It is
  // empty without a classification.
  w.key("JsonText").string(RootCause.JsonTextString);
  w.key("IsIgnored").integer(RootCause.IsIgnored);
  w.end_object().end_object();
  auto text = w.finish();
  RootCause.JsonText.clear();
  // The reset comes before the error check, so a failed conversion also uses up the cycle. Reset()
  // would lock mu again, hence the helper.
  reset_locked();
  RootCause.TroubleshootingSeps.clear();
  RootCause.IsIgnored = 0;
  if (!text) {
    return Support::Error::failure("group " + std::to_string(GroupID) + ": " + text.error().text);
  }
  return text;
}

void AnalyticsOutput::Reset() {
  std::lock_guard lock(mu);
  reset_locked();
}

// Leaves temp and processed alone, so waiting rows outlive a reset. The steps and IsIgnored are
// not cleared here either; ToJsonString does that itself.
void AnalyticsOutput::reset_locked() {
  HealthScore = 0;
  DTM = 0;
  RL = 0;
  DutyRate = 0;
  RootCause.Classification.clear();
  RootCause.Confidence = 0;
  RootCause.JsonText.clear();
  AbnormalChannels.clear();
  RootCause.JsonTextString.clear();
}

void AnalyticsOutput::print_locked(std::ostream& out) const {
  std::string channels = "[";
  for (std::size_t i = 0; i < AbnormalChannels.size(); ++i) {
    if (i) channels += ' ';
    channels += AbnormalChannels[i];
  }
  channels += ']';
  out << "\n"
      << "GroupID " << GroupID << "\n"
      << "HealthScore " << HealthScore << "\n"
      << "Days to Next Maintenance " << DTM << "\n"
      << "Remaining Life " << RL << "\n"
      << "Abnormal Channels " << channels << "\n"
      << "Root Cause - Classification " << RootCause.Classification << "\n"
      << "Root Cause - Confidence " << RootCause.Confidence << "\n"
      << "IsIgnored " << RootCause.IsIgnored << "\n"
      << "Root Cause - Troubleshooting Steps " << RootCause.TroubleshootingSeps << "\n"
      << "\n";
}

// Returns a copy made under the lock, which later changes do not touch.
RootCauseFields AnalyticsOutput::root_cause() const {
  std::lock_guard lock(mu);
  return RootCause;
}

std::vector<std::string> AnalyticsOutput::abnormal_channels() const {
  std::lock_guard lock(mu);
  return AbnormalChannels;
}

Support::Result<std::string> analytics_payload(OutputList& output, int print_threshold,
                                               std::ostream* console) {
  return analytics_payload(output, std::vector<bool>(output.size(), true), print_threshold, console);
}

Support::Result<std::string> analytics_payload(OutputList& output, const std::vector<bool>& include,
                                               int print_threshold, std::ostream* console) {
  std::string text = "[";
  std::optional<Support::Error> error;
  for (std::size_t i = 0; i < output.size(); ++i) {
    // A group left out is not converted and so keeps its state for a later call. A mask shorter
    // than the list leaves out the rest.
    if (i >= include.size() || !include[i]) continue;
    auto one = output[i].ToJsonString(print_threshold, console);
    if (!one) {
      // Keeps the first error but goes on, so the other included groups are still converted and
      // reset. The text gathered so far is then discarded.
      if (!error) error = one.error();
      continue;
    }
    text += one.value();
    text += ',';
  }
  if (error) return *error;
  // With no group included the text is just "[", nothing is removed, and the result is "[]".
  if (text.back() == ',') text.pop_back();
  text += ']';
  return text;
}

}  // namespace Analyra
