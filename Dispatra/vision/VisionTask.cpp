#include "VisionTask.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "DecimalText.h"
#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "SafeRedis_Core/BusCipher.h"
#include "SafeRedis_Core/BusWrapper.h"
#include "DroppedImages.h"
#include "VisionImage.h"
#include "Logging_Core/Throttle.h"

namespace Dispatra {

namespace vision_task {
namespace {

template <class Record>
void publish(const VisionContext& ctx, const char* channel, const char* definition, Record record) {
  MQTTMsg<Record> msg{ctx.device_id, definition, {std::move(record)}};
  auto json = encode(msg);
  if (!json) {
    Logger::ErrorLogger.Print(std::string("Failed to encode the message for ") + channel + ". Err: " +
                              json.error().text);
    return;
  }
  SafeRedis::Publish_UnSafe(ctx.bus, channel, json.value());
}

std::string bounded(const std::string& text, std::size_t n) {
  if (text.size() <= n) return Logger::outside_text(text);
  return Logger::outside_text(text.substr(0, n)) + "... (" + std::to_string(text.size()) + " bytes)";
}

// base64 -> JPEG -> JPEG at quality 75 in the staging file; its path, or
// empty after saying why not (an image that does not decode as `drops`
// says it).
std::string ToFile(const VisionContext& ctx, const ComputerVisionOutput& r, DroppedImages& drops) {
  auto bytes = decode_base64(r.B64ImgData);
  Support::Result<std::vector<unsigned char>> image =
      bytes ? reencode_jpeg(bytes.value()) : Support::Result<std::vector<unsigned char>>(bytes.error());
  if (!image) {
    const auto lines = drops.dropped(r.ImageID, r.GroupName, image.error().text, ctx.clock->steady_now());
    if (lines.said) Logger::WarningLogger.Print(*lines.said);
    if (lines.logged) Logger::ErrorLogger.Print(*lines.logged);
    return {};
  }
  const std::string path = ctx.root + kStagingFile;
  if (auto st = write_staging_file(path, image.value()); !st) {
    Logger::ErrorLogger.Print("Error creating file in path: " + path + " (" + st.error().text + ")");
    return {};
  }
  return path;
}

}  // namespace
}  // namespace vision_task

Severity getAsyncSeverity(const ComputerVisionOutput& r) {
  Severity s;
  if (r.Status != "Fail") return s;
  s.alert = true;
  const double c = 1 - r.NormalConfidence;
  s.severity = c >= 0.9 ? "critical" : c >= 0.77 ? "high" : c >= 0.64 ? "medium" : c >= 0.51 ? "low" : "info";
  s.text = "NonNormal Product classification detected (" + two_decimals(c * 100) + "%).  Error classification " +
           r.ImageID + " - " + r.Classification + " (" + two_decimals(r.Confidence * 100) + "%)";
  return s;
}

int getRank(const Configuration::ConfigStruct& config, int g_id) {
  for (const auto& src : config.ComputerVision.ImageSources)
    if (src.ID == g_id) return src.Rank;
  Logger::ErrorLogger.Print("group id not found so rank could not be determined");
  return 1;
}

bool valid_key_component(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Direction controls too: a key that reads as another in a listing.
  if (Logger::has_control_characters(name)) return false;
  return name.find_first_of("/\\") == std::string::npos;
}

namespace vision_task {
namespace {

cvSync sync_record(const ComputerVisionOutput& r, const Configuration::ConfigStruct& config,
                   const std::string& device_id, std::chrono::system_clock::time_point now, int rank) {
  cvSync s;
  s.device_id = device_id;
  s.host_device_id = config.General.Device;
  s.group_name = r.GroupName;
  s.group_id = r.GroupID;
  s.rank = rank;
  s.latitude = config.General.Default_LAT;
  s.longitude = config.General.Default_LON;
  s.location_name = config.General.Location_Name;
  s.edge_datetime = getEdgeDateTime(now);
  s.image_id = r.ImageID;
  s.image_name = r.ImageID + ".jpeg";
  s.image_path = config.General.APIkey + "/" + config.General.Device + "/" + r.GroupName + "/" + r.Classification;
  s.inspection_count = r.InspectionCount;
  s.quality_score = r.QualityScore * 100;
  s.shift_id = r.ShiftID;
  s.classification = r.Classification;
  s.confidence = r.Confidence;
  s.status = r.Status;
  return s;
}

cvAsync async_record(const ComputerVisionOutput& r, const Severity& sev,
                     const Configuration::ConfigStruct& config, const std::string& device_id,
                     std::chrono::system_clock::time_point now, int rank) {
  cvAsync a;
  a.device_id = device_id;
  a.host_device_id = config.General.Device;
  a.group_name = r.GroupName;
  a.group_id = r.GroupID;
  a.rank = rank;
  a.latitude = config.General.Default_LAT;
  a.longitude = config.General.Default_LON;
  a.location_name = config.General.Location_Name;
  a.edge_datetime = getEdgeDateTime(now);
  a.shift_id = r.ShiftID;
  a.num_value = r.QualityScore * 100;
  a.text_value = sev.text;
  a.current_value = r.NormalConfidence;
  a.type = r.ImageID;
  a.severity = sev.severity;
  return a;
}

// Whether the result's messages stay within kMaxPublishedBytes: asked before
// the image is stored, so a result that could not be told about is not
// stored either. The widest rank stands in for the one looked up later.
bool records_fit(const ComputerVisionOutput& r, const Severity& sev, const Configuration::ConfigStruct& config,
                 const std::string& device_id, std::chrono::system_clock::time_point now) {
  const int widest = std::numeric_limits<int>::min();
  auto sync = encode(MQTTMsg<cvSync>{device_id, CV_SYNC_CHANNEL_DEFINITION_ID,
                                     {sync_record(r, config, device_id, now, widest)}});
  if (!sync || sync.value().size() > kMaxPublishedBytes) return false;
  if (!sev.alert) return true;
  auto alert = encode(MQTTMsg<cvAsync>{device_id, CV_ASYNC_CHANNEL_DEFINITION_ID,
                                       {async_record(r, sev, config, device_id, now, widest)}});
  return alert && alert.value().size() <= kMaxPublishedBytes;
}

}  // namespace
}  // namespace vision_task

cvSync make_cv_sync(const ComputerVisionOutput& r, const Configuration::ConfigStruct& config,
                    const std::string& device_id, std::chrono::system_clock::time_point now) {
  return vision_task::sync_record(r, config, device_id, now, getRank(config, r.GroupID));
}

cvAsync make_cv_async(const ComputerVisionOutput& r, const Severity& sev,
                      const Configuration::ConfigStruct& config, const std::string& device_id,
                      std::chrono::system_clock::time_point now) {
  return vision_task::async_record(r, sev, config, device_id, now, getRank(config, r.GroupID));
}

void computerVisionListenerS3(const VisionContext& ctx, std::stop_token stop) {
  const auto& config = *ctx.config;
  SafeRedis::Subscription sub = SafeRedis::Subscribe(ctx.bus, kVisionChannel, SafeRedis::Custom_decrypt);
  const std::vector<std::string> secrets{config.General.APIkey};
  std::optional<ObjectStore> store = s3Connect(ctx.settings(), secrets);
  bool reconnect = !store;

  const bool configured_ok = valid_key_component(config.General.APIkey) && valid_key_component(config.General.Device);
  if (!configured_ok)
    Logger::ErrorLogger.Print(
        "General.APIkey or General.Device cannot stand in an object key (empty, \".\", \"..\", \"/\" or a "
        "control character): no image can be stored");
  const std::string basePrefix = config.General.APIkey + "/" + config.General.Device;
  std::vector<std::string> assets;
  for (const auto& src : config.ComputerVision.ImageSources) assets.push_back(src.AssetID);
  s3Map map = initS3Queue(configured_ok && store ? &*store : nullptr, basePrefix, assets, ctx.list_page_size);
  const std::string staging = ctx.root + kStagingDir;
  Logger::WarningThrottle refused;
  DroppedImages drops;

  while (!stop.stop_requested()) {
    Logger::InfoLogger.Print("Waiting on CV Module to send data...");
    if (reconnect) store = s3Connect(ctx.settings(), secrets);
    auto got = SafeRedis::Subscriber(sub, SafeRedis::Custom_decrypt, stop);
    if (stop.stop_requested()) return;
    if (!got) {
      Logger::ErrorLogger.Print("Failed to receive ComputerVision redis data. Err: " +
                                Logger::outside_text(got.error().text));
      if (!ctx.sleeper->sleep_for(kReceiveBackOffVision, stop)) return;
      continue;
    }
    Logger::InfoLogger.Print("Received from CV. Storing within struct...");
    Dropped dropped;
    auto decoded = decode_cv(got.value(), &dropped);
    if (!decoded && dropped.values > 0) {
      if (const auto pass = refused.admit(ctx.clock->steady_now()); pass.write) {
        Logger::WarningLogger.Print("Refused an inspection result for a number out of range: " +
                                    Logger::outside_text(dropped.first) + pass.suffix());
      }
      continue;
    }
    if (!decoded) {
      Logger::ErrorLogger.Print(vision_task::bounded(got.value(), 2048));
      Logger::ErrorLogger.Print("Failed to parse ComputerVision redis data. Err: " +
                                Logger::outside_text(decoded.error().text));
      continue;
    }
    Logger::InfoLogger.Print("Stored CV data");
    const ComputerVisionOutput& r = decoded.value();
    if (!valid_key_component(r.GroupName) || !valid_key_component(r.Classification) ||
        !valid_key_component(r.ImageID)) {
      Logger::ErrorLogger.Print(
          "Dropping result: GroupName, Classification or ImageID cannot stand in an object key: " +
          vision_task::bounded(r.GroupName, 100) + " / " + vision_task::bounded(r.Classification, 100) + " / " +
          vision_task::bounded(r.ImageID, 100));
      continue;
    }
    if (!configured_ok) {
      Logger::ErrorLogger.Print("Unable to upload: no valid object key prefix configured");
      continue;
    }
    const Severity sev = getAsyncSeverity(r);
    if (!vision_task::records_fit(r, sev, config, ctx.device_id, ctx.clock->now())) {
      Logger::ErrorLogger.Print("Dropping result " + vision_task::bounded(r.ImageID, 100) +
                                ": its records would pass " + std::to_string(kMaxPublishedBytes) + " bytes");
      continue;
    }
    const std::string queue_key = r.GroupName + "/" + r.Classification;
    const std::string object_key = basePrefix + "/" + queue_key + "/" + r.ImageID + ".jpeg";
    const std::string file = vision_task::ToFile(ctx, r, drops);
    bool uploaded = false;
    if (!file.empty()) {
      uploaded = s3Upload(store ? &*store : nullptr, file, object_key);
      reconnect = !uploaded;
    }
    empty_folder(staging);
    if (!uploaded) continue;
    update_s3_queue(map, *store, queue_key, object_key, *ctx.clock);
    vision_task::publish(ctx, kSyncChannel, CV_SYNC_CHANNEL_DEFINITION_ID,
                         make_cv_sync(r, config, ctx.device_id, ctx.clock->now()));
    Logger::InfoLogger.Print("Processed CV data");
    if (sev.alert) {
      vision_task::publish(ctx, kAsyncChannel, CV_ASYNC_CHANNEL_DEFINITION_ID,
              make_cv_async(r, sev, config, ctx.device_id, ctx.clock->now()));
      Logger::InfoLogger.Print("Generated CV Alert data");
    }
  }
}

}  // namespace Dispatra
