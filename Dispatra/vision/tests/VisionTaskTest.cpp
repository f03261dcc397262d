// The vision road in-process against a real redis-server and a real
// s3rver: results become stored images, cvSync records and cvAsync alerts;
// bad results and store failures drop only themselves; the queues keep the
// ten newest images per group and classification.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "SafeRedis_Core/SafeRedis.h"
#include "TestImages.h"
#include "VisionImage.h"
#include "VisionTask.h"
#include "support/ManualClock.h"
#include "support/RedisServer.h"
#include "support/S3Server.h"
#include "support/TempDir.h"

namespace Dispatra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Publishes inspection results as JSON on the vision channel and watches what the listener, on its
// own thread, makes of them: objects in the store and records on the sync and async channels.
// Redis pub/sub keeps nothing for late subscribers, so the fixture subscribes to both output
// channels first, starts the listener, and sends only once the listener has subscribed. Results
// are expected to be handled in order, so the record of a later good result shows that earlier bad
// ones are finished. The severity rules are checked apart, with no server.
const char* kApiKey = "APIKEY-secret-0123";

TEST(VisionSeverity, BoundariesAndPassesAsATable) {
  // Each upper bound belongs to the graver level: 0.1 is still critical, 0.2 high, 0.3 medium and
  // 0.49 low, while 0.4901 is already info. NaN, which compares false with any number, ends as
  // info too. Status is matched by exact case, so fail and FAIL raise no alert.
  const struct {
    const char* status;
    double normal;
    const char* severity;  // "" no alert
  } cases[] = {{"Fail", 0.05, "critical"}, {"Fail", 0.1, "critical"}, {"Fail", 0.2, "high"},
               {"Fail", 0.3, "medium"},    {"Fail", 0.49, "low"},     {"Fail", 0.4901, "info"},
               {"Fail", std::nan(""), "info"}, {"fail", 0.0, ""},     {"FAIL", 0.0, ""},
               {"Pass", 0.0, ""}};
  for (const auto& c : cases) {
    ComputerVisionOutput r;
    r.Status = c.status;
    r.NormalConfidence = c.normal;
    const Severity s = getAsyncSeverity(r);
    EXPECT_EQ(s.alert, *c.severity != 0) << c.status << " " << c.normal;
    EXPECT_EQ(s.severity, c.severity) << c.status << " " << c.normal;
  }
  ComputerVisionOutput r;
  r.Status = "Fail";
  r.NormalConfidence = 0.05;
  r.Confidence = 0.875;
  r.ImageID = "img7";
  r.Classification = "Scratch";
  // The first percentage is the complement of NormalConfidence, (1 - 0.05) x 100 = 95.00; the
  // second is Confidence itself, 0.875 x 100 = 87.50.
  EXPECT_EQ(getAsyncSeverity(r).text,
            "NonNormal Product classification detected (95.00%).  Error classification img7 - Scratch (87.50%)");
  // Components become parts of the object key, where a separator or a dot name could lead to
  // another folder. Two literals are split because a hex escape takes every hex digit that
  // follows: unbroken, \xae would swallow the first e of exe and \x9c the b.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a\nb", "a\x7f", "gpj\xe2\x80\xae" "exe", "a\xe2\x81\xa6",
                          "a\xd8\x9c" "b"}) {
    EXPECT_FALSE(valid_key_component(bad)) << bad;
  }
  for (const char* good : {"Line 1", "scratch.v2", "...x", "Ünï"}) EXPECT_TRUE(valid_key_component(good)) << good;
}

class VisionRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    SafeRedis::set_process_values("QUORVEX_580", "aa:bb:cc:dd:ee:ff_CV", kApiKey);
    config.General.APIkey = kApiKey;
    config.General.Device = "cam-1";
    config.General.Default_LAT = 52.5;
    config.General.Default_LON = -1.25;
    config.General.Location_Name = "Hall 2";
    // GroupID 4 in a result finds this source and takes its rank 3; the alert test sends 99, which
    // matches no source and gets rank 1.
    Configuration::Image_source src;
    src.ID = 4;
    src.AssetID = "Line";
    src.Rank = 3;
    config.ComputerVision.ImageSources = {src};
  }
  void TearDown() override { stop_listener(); }

  // Can be called again after stop_listener: the context is filled anew and emplace drops the old
  // subscriptions. A wrong key_id makes uploads fail while Redis still works.
  void start_listener(std::string key_id = "S3RVER") {
    ctx.bus = SafeRedis::RedisClient(redis.address());
    ctx.config = &config;
    ctx.device_id = "aa:bb:cc:dd:ee:ff_CV";
    ctx.clock = &clock;
    ctx.sleeper = &clock;
    ctx.root = root.path().string() + "/";
    ctx.list_page_size = 4;
    const std::string endpoint = s3.endpoint();
    // The listener calls this on its own thread after start_listener has returned, so the endpoint
    // and key are captured by value, and the count it raises is atomic.
    ctx.settings = [this, endpoint, key_id]() -> Support::Result<S3Settings> {
      ++settings_reads;
      return S3Settings{endpoint, "us-west-2", key_id, "S3RVER"};
    };
    auto s = ctx.bus.subscribe(kSyncChannel);
    auto a = ctx.bus.subscribe(kAsyncChannel);
    ASSERT_TRUE(s && a);
    sync.emplace(std::move(s.value()));
    async.emplace(std::move(a.value()));
    listener = std::jthread([this](std::stop_token st) { computerVisionListenerS3(ctx, st); });
    ASSERT_TRUE(redis.wait_for_subscribers(kVisionChannel));
  }
  void stop_listener() {
    // Not joinable means never started or already joined, so a test may stop the listener itself
    // and TearDown can still call this.
    if (!listener.joinable()) return;
    listener.request_stop();
    listener.join();
  }
  // An empty image leaves the B64ImgData field out altogether. Texts are pasted in without JSON
  // escaping, so an argument holding a quote or a backslash would change or break the message.
  static std::string result(const std::string& id, const std::string& status, double normal,
                            const std::string& image, const std::string& group = "Line",
                            const std::string& cls = "Scratch", int group_id = 4) {
    return R"({"ImageID":")" + id + R"(","ShiftID":"S1","GroupID":)" + std::to_string(group_id) +
           R"(,"GroupName":")" + group + R"(","InspectionCount":12,"Classification":")" + cls +
           R"(","Confidence":0.875,"QualityScore":0.97,"NormalConfidence":)" + std::to_string(normal) +
           R"(,"Status":")" + status + R"(")" + (image.empty() ? "" : R"(,"B64ImgData":")" + image + "\"") + "}";
  }
  void send(const std::string& payload) {
    SafeRedis::Publish(ctx.bus, kVisionChannel, payload, SafeRedis::Custom_encrypt);
  }
  std::string next(SafeRedis::Subscription& sub) {
    auto m = sub.receive_for(20s);
    return m ? m.value() : std::string("(none)");
  }
  // Shows only that nothing came within 300 ms, and takes the message if one did; the tests
  // therefore first wait for something that marks the handling as done.
  bool quiet(SafeRedis::Subscription& sub) { return !sub.receive_for(300ms); }
  void store_old(const std::string& key, int age_s) {
    const auto f = s3.object_file(key);
    // Stored through the server, then aged through its file time.
    ObjectStore store({s3.endpoint(), "us-west-2", "S3RVER", "S3RVER"}, kVisionBucket);
    const auto img = root.write("old.jpeg", "x");
    ASSERT_TRUE(store.put_file(key, img.string()));
    // The server may answer before its object file is in place.
    ASSERT_TRUE(TestSupport::wait_for([&] { return std::filesystem::exists(f); }, 30s)) << f;
    // A larger age is an earlier modification time: age 100 gives 1699999900 and is older than age
    // 88 with 1699999912.
    const timeval t[2] = {{1700000000 - age_s, 0}, {1700000000 - age_s, 0}};
    ASSERT_EQ(::utimes(f.c_str(), t), 0) << f;
  }
  // The listener reads the store settings at its start and again before
  // the receive that follows a failed upload: the read after `before` reads
  // marks the end of the failed result's handling (its staging file
  // removed, whatever it was to publish published).
  bool handled_after_failed_upload(int before) {
    return TestSupport::wait_for([&] { return settings_reads.load() > before; }, 60s);
  }
  bool staging_empty() const {
    const auto d = root.path() / kStagingDir;
    return !fs::exists(d) || fs::is_empty(d);
  }

  TestSupport::RedisServer redis;
  TestSupport::S3Server s3;
  TestSupport::TempDir root{"qvx-vision"};
  // The golden message's edge_datetime is this instant, with the 89 ms written as .089. The same
  // object is the listener's sleeper and records its pauses.
  TestSupport::ManualClock clock{std::chrono::sys_days(std::chrono::year(2026) / 3 / 4) + 5h + 6min + 7s + 89ms};
  Configuration::ConfigStruct config;
  VisionContext ctx;
  std::optional<SafeRedis::Subscription> sync, async;
  std::atomic<int> settings_reads{0};
  // Declared after the servers, the context and the counter, so its destructor, which stops and
  // joins the thread, runs before theirs.
  std::jthread listener;
  const std::string jpeg64 = TestImages::base64(TestImages::jpeg(64, 48));
};

TEST_F(VisionRoad, APassGivesOneGoldenSyncMessageAndAFailAlsoItsAlert) {
  start_listener();
  send(result("img1", "Pass", 0.95, jpeg64));
  // Compared as a whole, so field order and number form count as well: QualityScore 0.97 goes out
  // as 97, while Confidence stays 0.875.
  EXPECT_EQ(next(*sync),
            R"({"apikey":null,"feedid":null,"identifier":{"device_id":"aa:bb:cc:dd:ee:ff_CV"},)"
            R"("channel_definition_id":"Fq6Hy1Ns+Bv8Kt3Wx0Cm5Lr+Gd2Pj9Sz4Ea7Uo1Ti6Y=","feed":[{)"
            R"("usecase_id":"CV","device_id":"aa:bb:cc:dd:ee:ff_CV","host_device_id":"cam-1",)"
            R"("group_name":"Line","group_id":4,"rank":3,"latitude":52.5,"longitude":-1.25,)"
            R"("location_name":"Hall 2","edge_datetime":"2026-03-04T05:06:07.089Z","image_id":"img1",)"
            R"("image_name":"img1.jpeg","image_path":"APIKEY-secret-0123/cam-1/Line/Scratch",)"
            R"("inspection_count":12,"quality_score":97,"shift_id":"S1","classification":"Scratch",)"
            R"("confidence":0.875,"status":"Pass"}]})");
  EXPECT_TRUE(quiet(*async));
  const auto stored = s3.keys();
  ASSERT_EQ(stored, std::vector<std::string>{"APIKEY-secret-0123/cam-1/Line/Scratch/img1.jpeg"});
  std::ifstream f(s3.object_file(stored[0]), std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(TestImages::jpeg_size(bytes), std::make_pair(64, 48));
  EXPECT_TRUE(staging_empty());

  send(result("img2", "Fail", 0.05, jpeg64, "Line", "Scratch", 99));
  const std::string s = next(*sync);
  EXPECT_NE(s.find(R"("group_id":99,"rank":1,)"), std::string::npos) << s;
  const std::string a = next(*async);
  EXPECT_NE(a.find(R"("channel_definition_id":"Gm2Wr7Kd/Xs9Tp4Bn6Vc1Lh8Qz3Jf5Ya0Me/Ru7Di4I=")"), std::string::npos);
  EXPECT_NE(a.find(R"("group_id":99,"rank":1,)"), std::string::npos) << a;
  // The raw strings need the delimiter x: the text holds )" after 87.50%, where a plain raw string
  // would end.
  EXPECT_NE(a.find(R"x("shift_id":"S1","message_type":"QVXAlert","num_value":97,"text_value":"NonNormal )x"
                   R"x(Product classification detected (95.00%).  Error classification img2 - Scratch (87.50%)",)x"
                   R"x("text_json":"","current_value":0.05,"type":"img2","severity":"critical"}]})x"),
            std::string::npos)
      << a;
}

// Most of the bad results carry Fail with NormalConfidence 0.0, so one that slipped through would
// raise a critical alert and break the quiet check on async. QualityScore 1e307 times 100 exceeds
// the largest double, about 1.8e308, and becomes infinity.
TEST_F(VisionRoad, BadResultsAreDroppedAndTheNextGoodOneGoesThrough) {
  start_listener();
  const std::string png64 = TestImages::base64(TestImages::png());
  send(result("p1", "Fail", 0.0, png64));
  send(result("b1", "Fail", 0.0, "not*base64"));
  send(result("m1", "Fail", 0.0, ""));
  send(result("..", "Fail", 0.0, jpeg64));
  send(result("t1", "Fail", 0.0, jpeg64, "..", "x"));
  send(result("t2", "Fail", 0.0, jpeg64, "Line", "a/../../b"));
  send("{not json");
  // Cut in its scan data: it would decode with a grey lower part.
  auto cut = TestImages::jpeg(64, 48);
  cut.resize(cut.size() * 4 / 5);
  send(result("cut", "Fail", 0.0, TestImages::base64(cut)));
  // A score that cannot be one (x 100 it has no JSON form), and a result
  // whose records could not be sent within the output limit.
  send(R"({"ImageID":"q1","GroupName":"Line","Classification":"Scratch","QualityScore":1e307,)"
       R"("Status":"Fail","B64ImgData":")" + jpeg64 + R"("})");
  send(result(std::string(kMaxPublishedBytes, 'i'), "Pass", 0.9, jpeg64));
  send(result("ok", "Pass", 0.9, jpeg64));
  const std::string s = next(*sync);
  EXPECT_NE(s.find(R"("image_id":"ok")"), std::string::npos) << s;
  EXPECT_TRUE(quiet(*async));
  EXPECT_TRUE(quiet(*sync));
  EXPECT_EQ(s3.keys(), std::vector<std::string>{"APIKEY-secret-0123/cam-1/Line/Scratch/ok.jpeg"});
  EXPECT_TRUE(staging_empty());
}

// An image sent again under its ImageID replaces the stored copy: its entry
// moves to the newest place, so the trim that follows takes another image,
// never the copy just stored.
TEST_F(VisionRoad, AnImageSentAgainIsTheNewestAndHeldOnce) {
  start_listener();
  const std::string prefix = "APIKEY-secret-0123/cam-1/Line/Scratch/";
  std::vector<std::string> ids = {"dup"};
  for (int i = 1; i <= 9; ++i) ids.push_back("o" + std::to_string(i));
  // The second dup makes eleven sends but ten objects, so nothing is trimmed yet. Had its entry
  // kept the first place, o10 would push out dup; moved to the end, it leaves o1 as the oldest.
  ids.push_back("dup");
  for (const auto& id : ids) {
    send(result(id, "Pass", 0.9, jpeg64));
    ASSERT_NE(next(*sync).find(R"("image_id":")" + id + R"(")"), std::string::npos) << id;
  }
  std::vector<std::string> expected;
  for (const auto& id : ids) expected.push_back(prefix + id + ".jpeg");
  expected.pop_back();
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(s3.keys(), expected);

  send(result("o10", "Pass", 0.9, jpeg64));
  ASSERT_NE(next(*sync), "(none)");
  auto keys = s3.keys();
  EXPECT_EQ(keys.size(), 10u);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), prefix + "o1.jpeg"), 0);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), prefix + "dup.jpeg"), 1);
}

TEST_F(VisionRoad, KeepsTheTenNewestPerQueueAcrossPagesAndUploads) {
  // Ages run from 100 for old0 down to 88 for old12, so old0, old1 and old2 are the three to go:
  // 13 + 1 loose - 3 = 11 objects.
  for (int i = 0; i < 13; ++i) store_old("APIKEY-secret-0123/cam-1/Line/Scratch/old" + std::to_string(i) + ".jpeg", 100 - i);
  // The oldest object of all, yet it has no classification folder under its group, so it belongs
  // to no queue and must survive the trim.
  store_old("APIKEY-secret-0123/cam-1/Line/loose.jpeg", 500);
  start_listener();  // listing pages of 4 objects
  // The listener subscribes before it lists: wait for the trim to end.
  for (int i = 0; i < 400 && s3.keys().size() != 11u; ++i) std::this_thread::sleep_for(25ms);
  auto keys = s3.keys();
  ASSERT_EQ(keys.size(), 11u);
  for (const char* gone : {"old0", "old1", "old2"})
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "APIKEY-secret-0123/cam-1/Line/Scratch/" + std::string(gone) + ".jpeg"), 0) << gone;
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "APIKEY-secret-0123/cam-1/Line/loose.jpeg"), 1);

  send(result("new", "Pass", 0.9, jpeg64));
  ASSERT_NE(next(*sync), "(none)");
  // Read with no wait after the record, so the upload and the trim must both be complete before
  // the listener publishes.
  keys = s3.keys();
  EXPECT_EQ(keys.size(), 11u);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "APIKEY-secret-0123/cam-1/Line/Scratch/old3.jpeg"), 0);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "APIKEY-secret-0123/cam-1/Line/Scratch/new.jpeg"), 1);
}

TEST_F(VisionRoad, StoreFailuresPublishNothingAndTheRoadGoesOn) {
  start_listener("WRONGID");
  send(result("r1", "Fail", 0.0, jpeg64));
  ASSERT_TRUE(handled_after_failed_upload(1));
  EXPECT_TRUE(quiet(*sync));
  EXPECT_TRUE(quiet(*async));
  stop_listener();
  EXPECT_TRUE(staging_empty());
  EXPECT_TRUE(s3.keys().empty());

  s3.stop();
  // Taken while no listener runs, so the count stands still. The new listener's start adds one
  // read, and reads + 1 therefore waits for the one after r2's failed upload.
  const int reads = settings_reads.load();
  start_listener();  // no server at start: empty queues
  send(result("r2", "Pass", 0.9, jpeg64));
  // Handled before the server is back: a slow connection attempt could
  // otherwise still reach it and store r2.
  ASSERT_TRUE(handled_after_failed_upload(reads + 1));
  EXPECT_TRUE(quiet(*sync));
  EXPECT_TRUE(staging_empty());
  s3.start();
  send(result("r3", "Pass", 0.9, jpeg64));
  EXPECT_NE(next(*sync).find(R"("image_id":"r3")"), std::string::npos);
}

TEST_F(VisionRoad, AReceiveErrorIsFollowedByTheBackOffAndTheListenerSubscribesAgain) {
  start_listener();
  redis.restart();
  // The restart also ends the test's own subscription, so it is renewed, and the listener's is
  // awaited, before anything is sent.
  auto s = ctx.bus.subscribe(kSyncChannel);
  ASSERT_TRUE(s);
  sync.emplace(std::move(s.value()));
  ASSERT_TRUE(redis.wait_for_subscribers(kVisionChannel));
  send(result("after", "Pass", 0.9, jpeg64));
  EXPECT_NE(next(*sync).find(R"("image_id":"after")"), std::string::npos);
  // Every failed receive was followed by the pause; none went without it.
  const auto sleeps = clock.sleeps();
  ASSERT_FALSE(sleeps.empty());
  for (auto d : sleeps) EXPECT_EQ(d, kReceiveBackOffVision);
}

}  // namespace
}  // namespace Dispatra
