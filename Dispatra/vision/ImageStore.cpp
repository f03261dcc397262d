/*
 * Keeps an in-memory queue per image group and classification in step with the objects in the
 * bucket. At start the store is listed, the objects are sorted into queues by age and the excess
 * is deleted; after an upload the object is asked for by a head request, appended to its queue,
 * and the oldest one may be removed. The front of a queue is therefore the next to be deleted, and
 * an entry leaves a trimmed queue after the store has confirmed the deletion. Failures are logged
 * and leave the rest of the work going on.
 */
#include "ImageStore.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <sstream>

#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "VisionImage.h"

namespace Dispatra {

namespace image_store {
namespace {

// Empty segments are kept, so "a//b" gives three parts and an empty key gives one empty part.
// After the last slash the count passed to substr is larger than the rest, which substr cuts to
// the end.
std::vector<std::string> split(const std::string& key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto slash = key.find('/', start);
    parts.push_back(key.substr(start, slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

// The text goes to standard output, so the first key segment is masked and the store's own strings
// are escaped. The time is shown as whole seconds since the epoch.
std::string entry_text(const S3Object& o) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(o.LastModified.time_since_epoch());
  std::ostringstream s;
  s << "{Key:" << Logger::outside_text(mask_key(o.Key)) << " ETag:" << Logger::outside_text(o.ETag)
    << " LastModified:" << secs.count() << " Size:" << o.Size
    << " StorageClass:" << Logger::outside_text(o.StorageClass) << "}";
  return s.str();
}

std::string queue_text(const std::deque<S3Object>& q) {
  std::string s = "[";
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (i) s += ' ';
    s += entry_text(q[i]);
  }
  return s + "]";
}

// Deletes the oldest entries while the queue is too long; false when a
// delete failed (the entry stays for the next trim).
bool trim(const ObjectStore& sess, std::deque<S3Object>& q, std::size_t max_deletes) {
  // max_deletes bounds the requests made in one call: the start-up trim passes the queue length,
  // an upload passes 1.
  for (std::size_t done = 0; q.size() > kImagesPerQueue && done < max_deletes; ++done) {
    // The entry is popped after the delete succeeded. Popping it first would lose track of an
    // object that is still in the store. Stopping at the first failure avoids repeating the
    // request for the same front entry.
    if (auto st = sess.remove(q.front().Key); !st) {
      Logger::ErrorLogger.Print("Unable to delete " + Logger::outside_text(mask_key(q.front().Key)) +
                                " from bucket " + kVisionBucket + ": " + st.error().text);
      return false;
    }
    q.pop_front();
  }
  return true;
}

}  // namespace
}  // namespace image_store

std::string mask_key(const std::string& key) {
  // A key without a slash is masked whole, since the part to hide cannot be told from the rest.
  const auto slash = key.find('/');
  return slash == std::string::npos ? std::string("***") : "***" + key.substr(slash);
}

std::optional<ObjectStore> s3Connect(const Support::Result<S3Settings>& settings,
                                     const std::vector<std::string>& secrets) {
  if (!settings) {
    Logger::ErrorLogger.Print("Unable to start SFTP subsystem: " + settings.error().text);
    return std::nullopt;
  }
  ObjectStore store(settings.value(), kVisionBucket);
  // Registered before the store is handed out, so errors of the very first request are masked too.
  for (const std::string& s : secrets) store.mask_in_errors(s);
  return store;
}

std::optional<ObjectStore> s3Connect() { return s3Connect(s3_settings_from_env()); }

// Without a connection the map stays empty but is still printed. Sorting and trimming wait until
// the listings of the assets are done, because objects from different assets can land in the same
// queue.
s3Map initS3Queue(const ObjectStore* sess, const std::string& basePrefix,
                  const std::vector<std::string>& asset_ids, int page_size) {
  s3Map map;
  if (sess) {
    for (const std::string& asset : asset_ids) {
      bool cut = false;
      auto listed = sess->list(basePrefix + "/" + asset + "/", page_size, kMaxListedObjects, &cut);
      if (!listed) {
        Logger::ErrorLogger.Print(std::string("Unable to list items in bucket ") + kVisionBucket + "/" +
                                  listed.error().text);
        continue;
      }
      if (cut) {
        Logger::WarningLogger.Print("The store holds more than " + std::to_string(kMaxListedObjects) +
                                    " images of group " + Logger::outside_text(asset) +
                                    ": only the first listed are known and trimmed");
      }
      for (S3Object& o : listed.value()) {
        const auto parts = image_store::split(o.Key);
        // The queue name needs the segments at index 2 and 3. For example "k/x/Pump/Crack/a.jpg"
        // is filed under "Pump/Crack".
        if (parts.size() < 4) {
          Logger::WarningLogger.Print("Skipping stored object outside the image layout: " +
                                      Logger::outside_text(mask_key(o.Key)));
          continue;
        }
        map[parts[2] + "/" + parts[3]].push_back(std::move(o));
      }
    }
    for (auto& [name, q] : map) {
      // The store lists by key, not by age, while trimming relies on the oldest being in front.
      // The stable sort keeps objects of equal time in listing order.
      std::stable_sort(q.begin(), q.end(),
                       [](const S3Object& a, const S3Object& b) { return a.LastModified < b.LastModified; });
      // The queue length as limit lets the whole excess go at once: 14 entries lead to 4 deletes.
      image_store::trim(*sess, q, q.size());
    }
  }
  std::cout << "map[";
  bool first = true;
  for (const auto& [name, q] : map) {
    std::cout << (first ? "" : " ") << Logger::outside_text(name) << ":" << image_store::queue_text(q);
    first = false;
  }
  std::cout << "]\n";
  return map;
}

bool s3Upload(const ObjectStore* sess, const std::string& fileName, const std::string& saveName) {
  // Opened just to find out whether the file can be read, so that a local problem is reported as
  // such, even without a connection. put_file opens it again by its path.
  FILE* f = std::fopen(fileName.c_str(), "rb");
  if (!f) {
    Logger::ErrorLogger.Print("Unable to open file " + fileName + ": " + std::strerror(errno));
    return false;
  }
  std::fclose(f);
  if (!sess) {
    Logger::ErrorLogger.Print("Unable to upload " + quote_q(fileName) + ": no connection to the store");
    return false;
  }
  if (auto st = sess->put_file(saveName, fileName); !st) {
    Logger::ErrorLogger.Print("Unable to upload " + quote_q(fileName) + ": " + st.error().text);
    return false;
  }
  std::cout << "Successfully uploaded " << quote_q(fileName) << " to " << quote_q(std::string(kVisionBucket) + "/")
            << "\n";
  Logger::InfoLogger.Print("Successfully uploaded");
  return true;
}

// An upload must end up in its queue even if the head request fails, otherwise the object would
// not be trimmed later. The current time then stands in for the store's time.
S3Object getS3obj(const ObjectStore& sess, const std::string& key, const Support::Clock& clock) {
  auto h = sess.head(key);
  S3Object o;
  if (h) {
    o = std::move(h.value());
  } else {
    Logger::ErrorLogger.Print("Unable to describe " + Logger::outside_text(mask_key(key)) + ": " + h.error().text);
    o.Key = key;
    o.LastModified = clock.now();
  }
  std::cout << "Newly Uploaded\n" << image_store::entry_text(o) << "\n";
  return o;
}

void update_s3_queue(s3Map& map, const ObjectStore& sess, const std::string& queue_key,
                     const std::string& object_key, const Support::Clock& clock) {
  // The first image of a group and classification creates its queue here.
  auto& q = map[queue_key];
  // Trimming a stale entry of this key would delete the copy just stored.
  q.erase(std::remove_if(q.begin(), q.end(), [&](const S3Object& o) { return o.Key == object_key; }), q.end());
  q.push_back(getS3obj(sess, object_key, clock));
  std::cout << image_store::queue_text(q) << "\n" << q.size() << "\n";
  // Appending comes first, so an eleventh image pushes out the oldest. With one delete per call,
  // an excess left by a failed delete is carried along until the start-up trim works through it.
  image_store::trim(sess, q, 1);
}

}  // namespace Dispatra
