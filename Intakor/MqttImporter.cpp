#include "MqttImporter.h"

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include <MQTTAsync.h>
#include <mqtt/async_client.h>

#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "ReconnectSchedule.h"

#if defined(__SANITIZE_THREAD__)
// Thread-sanitizer builds only. The MQTT client library is not built with the
// sanitizer, so the reference counts of its tokens change where the sanitizer
// cannot see them: a token freed by the client's send task after our wait on
// it has returned looks like a race although the count orders the two. These
// two library functions are where the client completes and drops a token.
extern "C" const char* __tsan_default_suppressions() {
  return "race:mqtt::async_client::remove_token\n"
         "race:mqtt::token::on_success\n";
}
#endif

namespace Intakor {

// What the client's handlers may touch. They hold it alive themselves, so a
// handler that comes after the importer is gone (a client left in place)
// finds `closing` set and does nothing.
struct MqttImporter::Shared {
  std::mutex mutex;  // guards everything below
  std::condition_variable_any cv;
  bool closing = false;
  int inside = 0;          // handlers running importer code now
  bool subscribe = false;  // a connection came up: subscribe on it
  bool lost = false;       // an established connection went down
  bool looping = false;    // a reconnect loop runs (one at a time)
  std::stop_source* wake = nullptr;  // cuts the loop's pause short when a connection comes up
};

using namespace std::chrono_literals;
namespace mqtt_importer {
namespace {


bool has_scheme(const std::string& host) { return host.find("://") != std::string::npos; }

// The client library keeps a ring of its last trace entries in memory, for
// its own trace output, which the program never asks for: at its default
// level an entry for every packet, so over a run the whole ring (about
// 120 KiB) is written, a tenth of the program's private memory. Only errors
// are kept, unless the library's own trace variables are set (someone
// tracing the client): a level set here would override theirs.
void keep_only_error_traces() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (std::getenv("MQTT_C_CLIENT_TRACE") != nullptr) return;
    if (std::getenv("MQTT_C_CLIENT_TRACE_LEVEL") != nullptr) return;
    MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_ERROR);
  });
}

bool is_tls(const std::string& uri) {
  return uri.rfind("ssl://", 0) == 0 || uri.rfind("mqtts://", 0) == 0 ||
         uri.rfind("wss://", 0) == 0;
}

// Subscription results are logged from the client's own task.
class SubscribeListener final : public mqtt::iaction_listener {
 public:
  void on_success(const mqtt::token&) override { Logger::Info("Subscribed successfully"); }
  void on_failure(const mqtt::token& tok) override {
    Logger::Info(std::string("Failed to subscribe: ") + "MQTT error [" +
                 std::to_string(tok.get_return_code()) + "]");
  }
};

SubscribeListener& subscribe_listener() {
  static SubscribeListener listener;
  return listener;
}

// Whether the operation has been answered. The library's failure comes
// back as an exception; answered is all that counts here.
bool answered(mqtt::token& tok) {
  try {
    return tok.try_wait();
  } catch (const std::exception&) {
    return true;
  }
}

// Waits up to `bound` for the operation's answer.
bool wait_answered(mqtt::token& tok, std::chrono::steady_clock::duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!answered(tok)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    try {
      tok.wait_for(50ms);
    } catch (const std::exception&) {
      return true;
    }
  }
  return true;
}

}  // namespace
}  // namespace mqtt_importer

void MqttImporter::guarded(const std::shared_ptr<Shared>& shared,
                           const std::function<void()>& body) {
  {
    std::lock_guard lock(shared->mutex);
    if (shared->closing) return;
    ++shared->inside;
  }
  struct Leave {
    Shared& s;
    ~Leave() {
      {
        std::lock_guard lock(s.mutex);
        --s.inside;
      }
      s.cv.notify_all();
    }
  } leave{*shared};
  try {
    body();
  } catch (const std::exception& e) {
    // The library's task must not see our exceptions.
    Logger::ErrorLogger.Println("MQTT handler failed:", Logger::outside_text(e.what()));
  }
}

std::string mqtt_server_uri(const std::string& host, const std::string& port) {
  std::string h = host.empty() ? "127.0.0.1" : host;
  std::string address = h + ":" + port;
  return mqtt_importer::has_scheme(h) ? address : "tcp://" + address;
}

MqttImporter::MqttImporter(Handler handler, Support::Sleeper& sleeper, std::string trustStore,
                           std::chrono::seconds connectTimeout)
    : handler_(std::move(handler)),
      sleeper_(sleeper),
      trustStore_(std::move(trustStore)),
      connectTimeout_(connectTimeout),
      shared_(std::make_shared<Shared>()) {}

MqttImporter::~MqttImporter() {
  stop_.request_stop();
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closing = true;
  }
  shared_->cv.notify_all();
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
  if (!MQTT_CLIENT) return;
  if (settle_client()) {
    MQTT_CLIENT.reset();
    return;
  }
  Logger::WarningLogger.Println(
      "MQTT client still busy when the importer stopped; it is left in place rather than "
      "destroyed under the client library's tasks");
  (void)MQTT_CLIENT.release();
}

bool MqttImporter::settle_client() {
  bool quiet = true;
  {
    std::unique_lock lock(shared_->mutex);
    quiet = shared_->cv.wait_for(lock, kMqttReleaseWait, [this] { return shared_->inside == 0; });
  }
  TokenPtr connect;
  std::vector<TokenPtr> subscriptions;
  {
    std::lock_guard lock(tokensMutex_);
    connect = connectToken_;
    subscriptions = subscribeTokens_;
  }
  // The library gives a connect the time-out once per protocol version it
  // tries, and notices the time-out only every few seconds.
  if (connect) quiet = mqtt_importer::wait_answered(*connect, 2 * connectTimeout_ + kMqttReleaseWait) && quiet;
  for (const auto& tok : subscriptions) quiet = mqtt_importer::wait_answered(*tok, kMqttReleaseWait) && quiet;
  try {
    // Refused by the library when there is no connection to end.
    TokenPtr disconnect = MQTT_CLIENT->disconnect();
    quiet = mqtt_importer::wait_answered(*disconnect, kMqttReleaseWait) && quiet;
  } catch (const std::exception&) {
    // Not connected: nothing to answer.
  }
  return quiet;
}

bool MqttImporter::connected() const { return MQTT_CLIENT && MQTT_CLIENT->is_connected(); }

Support::Status MqttImporter::mqttSubscriber(const std::string& topic, const std::string& host,
                                             const std::string& port, const std::string& username,
                                             const std::string& password, std::stop_token stop) {
  gloabl_subscribe_topic = topic;
  gloabl_host = host;
  gloabl_port = port;
  gloabl_username = username;
  gloabl_password = password;
  gloabl_subscription_enabled = true;

  // One token for both: the caller's stop and our own destructor's.
  std::stop_callback forward(stop, [this] { stop_.request_stop(); });
  if (auto st = maintain_mqtt_connection(stop_.get_token()); !st.ok()) return st;

  // Messages arrive through the handler; this task only waits.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop_.get_token(), [] { return false; });
  return {};
}

Support::Status MqttImporter::maintain_mqtt_connection(std::stop_token stop) {
  auto client = mqttConnect(stop);
  if (!client.ok()) return client.error();
  MQTT_CLIENT = std::move(client).value();
  // From here the worker makes the subscription of every connection.
  worker_ = std::jthread([this](std::stop_token st) { work(st); });
  if (stop.stop_requested()) return {};
  if (MQTT_CLIENT->is_connected()) {
    Logger::Info("MQTT Connected Successfully");
    return {};
  }
  if (gloabl_subscription_enabled) {
    Logger::Info(std::string("Failed to subscribe: ") + "not connected to the broker");
  }
  if (!take_loop()) return {};  // a lost connection's loop runs already
  reconnect(*MQTT_CLIENT, stop);
  give_loop();
  return {};
}

Support::Result<std::unique_ptr<mqtt::async_client>> MqttImporter::mqttConnect(
    std::stop_token stop) {
  std::string uri = mqtt_server_uri(gloabl_host, gloabl_port);
  std::unique_ptr<mqtt::async_client> client;
  mqtt_importer::keep_only_error_traces();
  try {
    // No client id: with a clean session the broker assigns one. The
    // library checks the address here and refuses a scheme it does not know.
    client = std::make_unique<mqtt::async_client>(uri, "");
  } catch (const std::exception& e) {
    Logger::WarningLogger.Println("Failed to connect to MQTT broker. Err: ",
                                  Logger::outside_text(e.what()));
    return Support::Error::failure("broker address " + uri + ": " + e.what());
  }

  options_ = std::make_unique<mqtt::connect_options>();
  options_->set_clean_session(true);
  // No automatic reconnection by the client: its attempts would overlap our
  // loop's connects, and a connect replaces the TLS settings a connect under
  // way is still reading (observed: a use after free in the library's task).
  // Our loop alone reconnects, after a lost connection too.
  options_->set_connect_timeout(static_cast<int>(connectTimeout_.count()));
  options_->set_keep_alive_interval(30);
  if (!gloabl_username.empty()) {
    options_->set_user_name(gloabl_username);
    if (!gloabl_password.empty()) options_->set_password(gloabl_password);
  }
  if (mqtt_importer::is_tls(uri)) {
    mqtt::ssl_options ssl;
    ssl.set_enable_server_cert_auth(true);
    ssl.set_verify(true);  // the certificate must name the host we dialled
    std::error_code ec;
    if (std::filesystem::exists(trustStore_, ec)) ssl.set_trust_store(trustStore_);
    options_->set_ssl(std::move(ssl));
  }

  // The handlers run on the library's tasks under its lock: they only note
  // what happened (see the header).
  std::shared_ptr<Shared> shared = shared_;
  client->set_connected_handler([shared](const std::string&) {
    guarded(shared, [&] {
      std::lock_guard lock(shared->mutex);
      shared->subscribe = true;
      if (shared->wake) shared->wake->request_stop();
      shared->cv.notify_all();
    });
  });
  client->set_connection_lost_handler([this, shared](const std::string& cause) {
    guarded(shared, [&] { connectLostHandler(cause); });
  });
  client->set_message_callback([this, shared](mqtt::const_message_ptr message) {
    guarded(shared, [&] { messageSubHandler(message->get_payload()); });
  });

  try {
    // Bounded by the connect time-out; a stop leaves it under way, for the
    // release to wait out.
    TokenPtr tok = start_connect(*client);
    while (!wait_connect(tok, 100ms)) {
      if (stop.stop_requested()) break;
    }
  } catch (const std::exception& e) {
    Logger::WarningLogger.Println("Failed to connect to MQTT broker. Err: ",
                                  Logger::outside_text(e.what()));
  }
  return client;
}

MqttImporter::TokenPtr MqttImporter::start_connect(mqtt::async_client& client) {
  std::lock_guard lock(tokensMutex_);
  // A second connect while one is under way would take over its place in
  // the library, and the first would never be answered. An answer no wait
  // has seen yet is handed out once more, so that its error is logged.
  if (connectToken_ && (!connectSeen_ || !mqtt_importer::answered(*connectToken_))) return connectToken_;
  connectToken_ = client.connect(*options_);
  connectSeen_ = false;
  return connectToken_;
}

bool MqttImporter::wait_connect(const TokenPtr& tok, std::chrono::milliseconds bound) {
  auto seen = [&] {
    std::lock_guard lock(tokensMutex_);
    if (tok == connectToken_) connectSeen_ = true;
  };
  try {
    if (!tok->wait_for(bound)) return false;
  } catch (...) {
    seen();
    throw;
  }
  seen();
  return true;
}

bool MqttImporter::take_loop() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->looping) return false;
  shared_->looping = true;
  return true;
}

void MqttImporter::give_loop() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->looping = false;
  }
  shared_->cv.notify_all();
}

void MqttImporter::reconnect(mqtt::async_client& client, std::stop_token stop) {
  int pass = 0;
  std::chrono::seconds pause = kMqttFirstPause;
  while (!stop.stop_requested()) {
    bool attempt_failed = false;
    if (!client.is_connected()) {
      try {
        wait_connect(start_connect(client), 500ms);
      } catch (const std::exception& e) {
        Logger::Info(std::string("Failed to reconnect to MQTT broker: ") +
                     Logger::outside_text(e.what()));
        attempt_failed = true;
      }
    }
    if (client.is_connected()) break;
    pause = mqtt_reconnect_pause(pass, pause);
    if (!attempt_failed) {
      Logger::WarningLogger.Println("MQTT Lost Connection. Will retry in next ", pause.count(),
                                    " seconds.");
    }
    // The pause ends early when a connection comes up meanwhile (the
    // client's own reconnection), so the loop sees it at once.
    std::stop_source wake;
    std::stop_callback forward(stop, [&wake] { wake.request_stop(); });
    {
      std::lock_guard lock(shared_->mutex);
      shared_->wake = &wake;
    }
    sleeper_.sleep_for(pause, wake.get_token());
    {
      std::lock_guard lock(shared_->mutex);
      shared_->wake = nullptr;
    }
    ++pass;
  }
  if (stop.stop_requested()) return;
  // The worker has renewed (or is renewing) the subscription.
  Logger::Info("MQTT Connection Restored");
}

void MqttImporter::work(std::stop_token stop) {
  std::unique_lock lock(shared_->mutex);
  while (!stop.stop_requested()) {
    shared_->cv.wait(lock, stop, [this] {
      return shared_->closing || shared_->subscribe || (shared_->lost && !shared_->looping);
    });
    if (stop.stop_requested() || shared_->closing) return;
    if (shared_->subscribe) {
      shared_->subscribe = false;
      lock.unlock();
      if (gloabl_subscription_enabled) subscribe(*MQTT_CLIENT);
      lock.lock();
      continue;
    }
    shared_->lost = false;
    shared_->looping = true;
    lock.unlock();
    reconnect(*MQTT_CLIENT, stop);
    give_loop();
    lock.lock();
  }
}

void MqttImporter::subscribe(mqtt::async_client& client) {
  try {
    TokenPtr tok = client.subscribe(gloabl_subscribe_topic, 0, nullptr, mqtt_importer::subscribe_listener());
    std::lock_guard lock(tokensMutex_);
    std::erase_if(subscribeTokens_, [](const TokenPtr& t) { return mqtt_importer::answered(*t); });
    subscribeTokens_.push_back(std::move(tok));
  } catch (const std::exception& e) {
    Logger::Info(std::string("Failed to subscribe: ") + Logger::outside_text(e.what()));
  }
}

void MqttImporter::connectLostHandler(const std::string& cause) {
  Logger::WarningLogger.Println("MQTT Connection Err: ", Logger::outside_text(cause),
                                " Reconnecting...");
  // The worker runs the loop: the client's own task must stay free to
  // reconnect by itself.
  std::lock_guard lock(shared_->mutex);
  shared_->lost = true;
  shared_->cv.notify_all();
}

void MqttImporter::messageSubHandler(std::string_view payload) { handler_(payload); }

}  // namespace Intakor
