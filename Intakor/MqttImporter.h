#pragma once
// The MQTT importer: subscribes to one topic of an outside broker at quality
// of service 0 and hands every payload, unchanged, to the payload road.
//
// One mechanism keeps it connected: our stepped reconnect loop (a connect at
// once, then 10 s pauses, then 30 s, 60 s, 300 s and 3600 s), after a failed
// first connect and after every lost connection. The client's own automatic
// reconnection stays off: its attempts would overlap ours, and one connect
// started while another is under way frees what that one is still reading.
// The subscription is made on every connection: a clean-session reconnect
// comes back without it.
//
// An ssl:// broker must present a certificate that the trust store (by
// default the system's trusted roots) vouches for, issued to the host name
// used. The password is never logged.
//
// Every call into the client library that can throw is caught here: a broker
// address the library refuses outright (an unknown scheme) is reported as an
// error value, any other failure is logged and retried.
//
// The client library runs its handlers on tasks of its own while it holds
// its one global lock; a call into the library from there lets go of that
// lock for the rest of the handler. So the handlers only note what happened
// and wake the importer's worker task, which makes the calls (subscribing,
// the reconnect loop after a lost connection). Our own connects never
// overlap: a pass whose connect is still under way waits for that one
// instead of starting another.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Support_Core/Clock.h"
#include "Support_Core/Result.h"

namespace mqtt {
class async_client;
class connect_options;
class token;
}  // namespace mqtt

namespace Intakor {

// "host:port" with "tcp://" in front unless the host names a scheme; an
// empty host is 127.0.0.1.
std::string mqtt_server_uri(const std::string& host, const std::string& port);

// The system's trusted roots (Debian's ca-certificates bundle).
inline constexpr const char* kSystemTrustStore = "/etc/ssl/certs/ca-certificates.crt";

// How long one connect may take, the network dial included.
inline constexpr std::chrono::seconds kMqttConnectTimeout{30};

// How long the release of a client waits, beyond the connect's own
// time-outs, for each operation still under way (a subscription, the
// disconnect, a handler running our code).
inline constexpr std::chrono::seconds kMqttReleaseWait{10};

class MqttImporter {
 public:
  using Handler = std::function<void(std::string_view payload)>;

  // `trustStore`: the PEM file of the roots an ssl:// broker's certificate
  // must chain to (used when it exists). `connectTimeout`: the connect
  // time-out of the client.
  MqttImporter(Handler handler, Support::Sleeper& sleeper,
               std::string trustStore = kSystemTrustStore,
               std::chrono::seconds connectTimeout = kMqttConnectTimeout);
  // Stops the loops, then gives the client back only once nothing of it is
  // under way: no handler runs our code, the last connect has completed or
  // failed (the library tries it twice, once per protocol version, so this
  // waits up to twice the connect time-out and kMqttReleaseWait), every
  // subscription asked for has been answered, and a disconnect has been
  // answered (which also ends the client's own reconnecting). Should one of
  // them not come within its bound, the client is left in place, its memory
  // not given back, with the warning "MQTT client still busy ...": a client
  // destroyed under its library's tasks corrupts the process's memory.
  // Call only once mqttSubscriber has returned.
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
  struct Shared;  // what the client's handlers touch; they hold it alive
  using TokenPtr = std::shared_ptr<mqtt::token>;

  Support::Status maintain_mqtt_connection(std::stop_token stop);
  // The client, connected or not yet connected; an error when none can be
  // made for the address.
  Support::Result<std::unique_ptr<mqtt::async_client>> mqttConnect(std::stop_token stop);
  // Our connect still under way (or answered without a wait having seen
  // it), else a new one. Throws as the library does.
  TokenPtr start_connect(mqtt::async_client& client);
  // Waits up to `bound` for the connect's answer: true when it came,
  // throwing the library's error when it failed.
  bool wait_connect(const TokenPtr& tok, std::chrono::milliseconds bound);
  // The stepped loop until the client is connected or `stop`. Holds the
  // loop slot: the caller has taken it (take_loop()).
  void reconnect(mqtt::async_client& client, std::stop_token stop);
  bool take_loop();
  void give_loop();
  // The worker task: the subscription after every connection, the
  // reconnect loop after every lost one.
  void work(std::stop_token stop);
  void subscribe(mqtt::async_client& client);
  // Runs `body` on behalf of a client handler unless the importer is
  // closing; the release of the client waits for every such body to end.
  static void guarded(const std::shared_ptr<Shared>& shared, const std::function<void()>& body);
  void connectLostHandler(const std::string& cause);
  void messageSubHandler(std::string_view payload);
  // Waits, within the bounds of the destructor, until nothing of the
  // client is under way; false when something still is.
  bool settle_client();

  Handler handler_;
  Support::Sleeper& sleeper_;
  std::string trustStore_;
  std::chrono::seconds connectTimeout_;

  std::string gloabl_host;
  std::string gloabl_port;
  std::string gloabl_username;
  std::string gloabl_password;
  std::string gloabl_subscribe_topic;
  bool gloabl_subscription_enabled = false;  // written before the client exists
  std::unique_ptr<mqtt::connect_options> options_;
  std::unique_ptr<mqtt::async_client> MQTT_CLIENT;

  std::shared_ptr<Shared> shared_;
  std::stop_source stop_;  // ends every loop of this importer

  std::mutex tokensMutex_;         // guards the three below
  TokenPtr connectToken_;          // the latest connect we asked for
  bool connectSeen_ = false;       // a wait has seen its answer
  std::vector<TokenPtr> subscribeTokens_;  // asked for, maybe not yet answered

  std::jthread worker_;  // last: it ends before anything above goes
};

}  // namespace Intakor
