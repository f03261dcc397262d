#pragma once
// The inspection image store: the connection from the settings, the queue
// s3Map that mirrors the ten newest images per "GroupName/Classification",
// the upload, the head request that turns an upload into a queue entry, and
// the trimming at start and after each upload. Progress goes to standard
// output with the first key segment (the API key) masked; failures go to
// the error logger and never end the program.

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ObjectStore.h"
#include "Support_Core/Clock.h"

namespace Dispatra {

inline constexpr const char* kVisionBucket = "computervision";
inline constexpr std::size_t kImagesPerQueue = 10;

using s3Map = std::map<std::string, std::deque<S3Object>>;

// The connection from the QUORVEX_S3_* settings; nothing is sent yet. On
// failure logs "Unable to start SFTP subsystem: " and the missing setting.
// `secrets` (the API key) are masked in every error of the store.
std::optional<ObjectStore> s3Connect();
std::optional<ObjectStore> s3Connect(const Support::Result<S3Settings>& settings,
                                     const std::vector<std::string>& secrets = {});

// Lists every page under basePrefix/<asset>/ for each asset id (up to
// kMaxListedObjects each, with a warning beyond), files each
// object under parts[2]/parts[3] of its key, sorts each queue oldest first
// and deletes the oldest beyond ten. A failed listing logs and leaves that
// group empty; a failed delete logs and keeps its entry. Prints the map.
s3Map initS3Queue(const ObjectStore* sess, const std::string& basePrefix,
                  const std::vector<std::string>& asset_ids, int page_size = 0);

// PUT of `fileName` under `saveName`; prints and logs the outcome.
bool s3Upload(const ObjectStore* sess, const std::string& fileName, const std::string& saveName);

// The entry of `key` after its upload; when the head request fails, the key
// with `now` and size 0, so the image is still trimmed in its turn.
S3Object getS3obj(const ObjectStore& sess, const std::string& key, const Support::Clock& clock);

// Enters the new object's entry at the end of queue `queue_key` (an entry
// of the same key already there is taken out first: the image was sent
// again and replaced in the store, so it is now the newest, never held
// twice), prints the queue and its length, and deletes that queue's oldest
// image when it holds more than ten (one at most).
void update_s3_queue(s3Map& map, const ObjectStore& sess, const std::string& queue_key,
                     const std::string& object_key, const Support::Clock& clock);

// `key` with its first "/"-separated segment replaced by "***".
std::string mask_key(const std::string& key);

}  // namespace Dispatra
