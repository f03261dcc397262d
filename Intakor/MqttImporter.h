#pragma once
// The MQTT importer: subscribes to one topic of an outside broker at quality
// of service 0 and hands every payload, unchanged, to the payload road.
//
// Two mechanisms keep it connected: the client's own automatic reconnection
// and our stepped reconnect loop (10 s pauses, then 30 s, 60 s, 300 s and
// 3600 s). The subscription is made on every connection the client
// establishes, whoever made it: a clean-session reconnect comes back without
// it, and waiting for our loop would lose data while connected.
//
// An ssl:// broker must present a certificate that the trust store (by
// default the system's trusted roots) vouches for, issued to the host name
// used. The password is never logged.
//
// Every call into the client library that can throw is caught here: a broker
// address the library refuses outright (an unknown scheme) is reported as an
// error value, any other failure is logged and retried.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "Support_Core/Clock.h"
#include "Support_Core/Result.h"

namespace mqtt {
class async_client;
class connect_options;
}  // namespace mqtt

namespace Intakor {

// "host:port" with "tcp://" in front unless the host names a scheme; an
// empty host is 127.0.0.1.
std::string mqtt_server_uri(const std::string& host, const std::string& port);

// The system's trusted roots (Debian's ca-certificates bundle).
inline constexpr const char* kSystemTrustStore = "/etc/ssl/certs/ca-certificates.crt";

class MqttImporter {
 public:
  using Handler = std::function<void(std::string_view payload)>;

  // `trustStore`: the PEM file of the roots an ssl:// broker's certificate
  // must chain to (used when it exists).
  MqttImporter(Handler handler, Support::Sleeper& sleeper,
               std::string trustStore = kSystemTrustStore);
  // Stops the loops, disconnects and releases the client.
  ~MqttImporter();
  MqttImporter(const MqttImporter&) = delete;
  MqttImporter& operator=(const MqttImporter&) = delete;

  // The importer's task: stores the settings, connects and subscribes
  // (maintain_mqtt_connection), then waits until `stop` and returns success.
  // Returns an error at once when the client library refuses the broker
  // address itself (after the line "Failed to connect to MQTT broker. Err: "
  // with the library's error): no retry can make such an address work.
  Support::Status mqttSubscriber(const std::string& topic, const std::string& host,
                                 const std::string& port, const std::string& username,
                                 const std::string& password, std::stop_token stop = {});

  // True while the client reports a connection.
  bool connected() const;

 private:
  Support::Status maintain_mqtt_connection(std::stop_token stop);
  // The connected (or not yet connected) client; an error when none can be
  // made for the address.
  Support::Result<std::unique_ptr<mqtt::async_client>> mqttConnect();
  void reconnect(mqtt::async_client& client, std::stop_token stop);
  void connectLostHandler(mqtt::async_client& client, const std::string& cause);
  void messageSubHandler(std::string_view payload);

  Handler handler_;
  Support::Sleeper& sleeper_;
  std::string trustStore_;

  std::string gloabl_host;
  std::string gloabl_port;
  std::string gloabl_username;
  std::string gloabl_password;
  std::string gloabl_subscribe_topic;
  std::atomic<bool> gloabl_subscription_enabled{false};
  std::unique_ptr<mqtt::connect_options> options_;
  std::unique_ptr<mqtt::async_client> MQTT_CLIENT;

  std::stop_source stop_;                // ends every loop of this importer
  std::atomic<bool> reconnecting_{false};  // one reconnect loop at a time
  std::mutex lostTaskMutex_;
  std::jthread lostTask_;                // the loop started by a lost connection
};

}  // namespace Intakor
