#include "MqttImporter.h"

#include <filesystem>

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

namespace {

using namespace std::chrono_literals;

bool has_scheme(const std::string& host) { return host.find("://") != std::string::npos; }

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

}  // namespace

std::string mqtt_server_uri(const std::string& host, const std::string& port) {
  std::string h = host.empty() ? "127.0.0.1" : host;
  std::string address = h + ":" + port;
  return has_scheme(h) ? address : "tcp://" + address;
}

MqttImporter::MqttImporter(Handler handler, Support::Sleeper& sleeper, std::string trustStore)
    : handler_(std::move(handler)), sleeper_(sleeper), trustStore_(std::move(trustStore)) {}

MqttImporter::~MqttImporter() {
  stop_.request_stop();
  {
    std::lock_guard lock(lostTaskMutex_);
    if (lostTask_.joinable()) lostTask_.join();
  }
  if (MQTT_CLIENT) {
    // The client refuses to change its callbacks while a connect is under
    // way; the handlers check stop_ instead and do nothing from here on.
    try {
      if (MQTT_CLIENT->is_connected()) MQTT_CLIENT->disconnect()->wait_for(2s);
    } catch (const std::exception&) {
      // Going away anyway.
    }
    MQTT_CLIENT.reset();
  }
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
  if (!MQTT_CLIENT) {
    auto client = mqttConnect();
    if (!client.ok()) return client.error();
    MQTT_CLIENT = std::move(client).value();
    // The subscription itself is made by the connected handler of every
    // connection; without a connection there is none to make.
    if (gloabl_subscription_enabled && !MQTT_CLIENT->is_connected()) {
      Logger::Info(std::string("Failed to subscribe: ") + "not connected to the broker");
    }
    if (MQTT_CLIENT->is_connected()) {
      Logger::Info("MQTT Connected Successfully");
      return {};
    }
  }
  if (reconnecting_.exchange(true)) return {};  // a loop is already running
  reconnect(*MQTT_CLIENT, stop);
  reconnecting_ = false;
  return {};
}

Support::Result<std::unique_ptr<mqtt::async_client>> MqttImporter::mqttConnect() {
  std::string uri = mqtt_server_uri(gloabl_host, gloabl_port);
  std::unique_ptr<mqtt::async_client> client;
  try {
    // No client id: with a clean session the broker assigns one. The
    // library checks the address here and refuses a scheme it does not know.
    client = std::make_unique<mqtt::async_client>(uri, "");
  } catch (const std::exception& e) {
    Logger::WarningLogger.Println("Failed to connect to MQTT broker. Err: ",
                                  Logger::outside_text(e.what()));
    return Support::Error::failure("broker address " + uri + ": " + e.what());
  }
  mqtt::async_client* raw = client.get();

  options_ = std::make_unique<mqtt::connect_options>();
  options_->set_clean_session(true);
  options_->set_automatic_reconnect(1, 600);
  options_->set_connect_timeout(30);
  options_->set_keep_alive_interval(30);
  if (!gloabl_username.empty()) {
    options_->set_user_name(gloabl_username);
    if (!gloabl_password.empty()) options_->set_password(gloabl_password);
  }
  if (is_tls(uri)) {
    mqtt::ssl_options ssl;
    ssl.set_enable_server_cert_auth(true);
    ssl.set_verify(true);  // the certificate must name the host we dialled
    std::error_code ec;
    if (std::filesystem::exists(trustStore_, ec)) ssl.set_trust_store(trustStore_);
    options_->set_ssl(std::move(ssl));
  }

  client->set_connected_handler([this, raw](const std::string&) {
    if (!gloabl_subscription_enabled || stop_.stop_requested()) return;
    try {
      raw->subscribe(gloabl_subscribe_topic, 0, nullptr, subscribe_listener());
    } catch (const std::exception& e) {
      Logger::Info(std::string("Failed to subscribe: ") + Logger::outside_text(e.what()));
    }
  });
  // The handler is handed the client itself: a connection lost right after
  // the first connect can be reported before MQTT_CLIENT is set.
  client->set_connection_lost_handler(
      [this, raw](const std::string& cause) { connectLostHandler(*raw, cause); });
  client->set_message_callback([this](mqtt::const_message_ptr message) {
    if (!stop_.stop_requested()) messageSubHandler(message->get_payload());
  });

  try {
    // Bounded by the connect time-out.
    client->connect(*options_)->wait();
  } catch (const std::exception& e) {
    Logger::WarningLogger.Println("Failed to connect to MQTT broker. Err: ",
                                  Logger::outside_text(e.what()));
  }
  return client;
}

void MqttImporter::reconnect(mqtt::async_client& client, std::stop_token stop) {
  int pass = 0;
  std::chrono::seconds pause = kMqttFirstPause;
  while (!stop.stop_requested()) {
    bool attempt_failed = false;
    if (!client.is_connected()) {
      try {
        client.connect(*options_)->wait_for(500ms);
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
    if (!sleeper_.sleep_for(pause, stop)) return;
    ++pass;
  }
  if (stop.stop_requested()) return;
  // The connected handler has renewed (or is renewing) the subscription.
  Logger::Info("MQTT Connection Restored");
}

void MqttImporter::connectLostHandler(mqtt::async_client& client, const std::string& cause) {
  Logger::WarningLogger.Println("MQTT Connection Err: ", Logger::outside_text(cause),
                                " Reconnecting...");
  if (stop_.stop_requested() || reconnecting_.exchange(true)) return;
  // Not on the client's own task: it must stay free to reconnect by itself.
  std::lock_guard lock(lostTaskMutex_);
  if (stop_.stop_requested()) {  // the importer is going away meanwhile
    reconnecting_ = false;
    return;
  }
  if (lostTask_.joinable()) lostTask_.join();
  lostTask_ = std::jthread([this, &client] {
    reconnect(client, stop_.get_token());
    reconnecting_ = false;
  });
}

void MqttImporter::messageSubHandler(std::string_view payload) { handler_(payload); }

}  // namespace Intakor
