// The road benchmark's probe: feeds readings to the intake program over MQTT
// and records, with one monotonic clock, when each message of the road
// reaches the bus. It takes no decisions about latency: the driver script
// (run-road-bench) matches the recorded messages afterwards.
//
// Feeding: one reading per intake period. The first reading goes out at
// start; each later one right after a SensorValues message is seen, so every
// period averages exactly one reading (a fallback timer of three periods
// keeps the road fed if a period is lost). Reading k carries the value k on
// the marker sensor, which no feature step changes, so the marker comes out
// unchanged in the feed, the bands and the band records.
//
// Bus yardstick: once per reading (when its SensorValues message is seen,
// or half a period on if that is later) the probe publishes a numbered
// message on a private channel and stamps its arrival on its own
// subscription: the bus's own PUBLISH-to-subscriber time in the same run.
//
// Output, one line per event: "<tag> <monotonic ns> <payload>", payloads
// deciphered (line breaks turned into blanks). Tags: SensorValues, feed,
// bands, bandsRaw, Analytics, sync, ping_sent, ping, window_start,
// window_end, end.
//
// The measured window: after the first Analytics message, `--warmup`
// SensorValues messages pass, then "window_start"; after `--periods` more,
// "window_end" and the probe ends. `--periods 0` feeds until SIGTERM/SIGINT
// (the training run). `--timeout-s` bounds the whole run (status 3).

#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "SafeRedis_Core/SafeRedis.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::atomic<bool> g_stop_signal{false};
extern "C" void on_signal(int) { g_stop_signal.store(true); }

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

struct Options {
  std::string redis = "127.0.0.1:5005";
  std::string mqtt = "tcp://127.0.0.1:1883";
  std::string topic = "bench/road";
  std::vector<std::string> sensors;
  std::string marker;
  int period_ms = 1000;
  long periods = 300;
  long warmup = 5;
  long timeout_s = 3600;
  std::string out;
  std::string crypto = "None";
};

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, sep);) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--redis") o.redis = v;
    else if (k == "--mqtt") o.mqtt = v;
    else if (k == "--topic") o.topic = v;
    else if (k == "--sensors") o.sensors = split(v, ',');
    else if (k == "--marker") o.marker = v;
    else if (k == "--period-ms") o.period_ms = std::atoi(v.c_str());
    else if (k == "--periods") o.periods = std::atol(v.c_str());
    else if (k == "--warmup") o.warmup = std::atol(v.c_str());
    else if (k == "--timeout-s") o.timeout_s = std::atol(v.c_str());
    else if (k == "--out") o.out = v;
    else if (k == "--crypto") o.crypto = v;
    else return std::nullopt;
  }
  if (argc % 2 == 0 || o.sensors.empty() || o.marker.empty() || o.out.empty() ||
      o.period_ms <= 0) {
    return std::nullopt;
  }
  return o;
}

// Writes event lines; several receiving tasks share it.
class Recorder {
 public:
  explicit Recorder(FILE* file) : file_(file) {}
  void write(const char* tag, long long t, std::string payload) {
    for (char& c : payload) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    std::lock_guard<std::mutex> lock(file_mutex_);
    std::fprintf(file_, "%s %lld %s\n", tag, t, payload.c_str());
  }

 private:
  FILE* file_;
  std::mutex file_mutex_;
};

// Progress shared between the receivers and the feeder.
struct Progress {
  std::mutex mutex;
  std::condition_variable changed;
  long sensor_values = 0;      // SensorValues messages seen
  bool analytics_seen = false;
  long counted = 0;            // SensorValues messages since the first Analytics
  bool window_started = false;
  bool done = false;
};

// One receiving task: `receive` waits for the next message until stopped.
using Receive = std::function<Support::Result<std::string>(std::stop_token)>;

std::jthread receiver(const char* tag, Receive receive, Recorder& rec,
                      const std::function<void(long long)>& on_message = {}) {
  return std::jthread([tag, receive = std::move(receive), &rec, on_message](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto got = receive(stop);
      const long long t = now_ns();
      if (!got) {
        if (!stop.stop_requested()) std::this_thread::sleep_for(100ms);  // reconnects next call
        continue;
      }
      rec.write(tag, t, got.value());
      if (on_message) on_message(t);
    }
  });
}

Receive plain(SafeRedis::Subscription sub) {
  return [sub](std::stop_token stop) mutable { return sub.receive(stop); };
}

Receive wrapped(const SafeRedis::RedisClient& client, const std::string& channel) {
  SafeRedis::Subscription sub = SafeRedis::Subscribe(client, channel, SafeRedis::Custom_decrypt);
  return [sub](std::stop_token stop) {
    return SafeRedis::Subscriber(sub, SafeRedis::Custom_decrypt, stop);
  };
}

// Reading k: a smooth, slightly noisy value per sensor; the marker carries k.
std::string reading(const Options& o, long k) {
  const long long stamp_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::string out = "{";
  for (std::size_t i = 0; i < o.sensors.size(); ++i) {
    double v;
    if (o.sensors[i] == o.marker) {
      v = static_cast<double>(k);
    } else {
      const double base = 20.0 + 5.0 * static_cast<double>(i % 7);
      const double wave = 3.0 * std::sin(2.0 * std::numbers::pi * static_cast<double>(k) /
                                         (20.0 + static_cast<double>(i)));
      const long long mix = static_cast<long long>(k) * 7919 + static_cast<long long>(i) * 104729;
      const double noise = 0.01 * static_cast<double>(mix % 100);
      v = base + wave + noise;
    }
    char value[64];
    std::snprintf(value, sizeof value, "%.4f", v);
    if (i) out += ',';
    out += "\"" + o.sensors[i] + "\":[{\"T\":" + std::to_string(stamp_ms) + ",\"V\":" + value + "}]";
  }
  return out + "}";
}

int run(const Options& o) {
  FILE* file = std::fopen(o.out.c_str(), "w");
  if (!file) {
    std::cerr << "road-probe: cannot write " << o.out << "\n";
    return 2;
  }
  static char buffer[1 << 20];
  std::setvbuf(file, buffer, _IOFBF, sizeof buffer);
  Recorder rec(file);

  const char* api_key = std::getenv("api_key");
  SafeRedis::set_process_values(o.crypto, SafeRedis::deviceMAC(), api_key ? api_key : "");
  SafeRedis::RedisClient client(o.redis);

  Progress progress;
  const std::string ping_channel = "qvx_bench_ping";
  std::vector<std::jthread> tasks;
  auto plain_sub = [&](const std::string& channel) -> std::optional<SafeRedis::Subscription> {
    auto sub = client.subscribe(channel);
    if (!sub) {
      std::cerr << "road-probe: cannot subscribe to " << channel << ": " << sub.error().text << "\n";
      return std::nullopt;
    }
    return sub.value();
  };
  auto sensor_values = plain_sub("SensorValues");
  auto sync = plain_sub("APM_SYNC_JSON");
  auto ping = plain_sub(ping_channel);
  if (!sensor_values || !sync || !ping) return 2;

  tasks.push_back(receiver("SensorValues", plain(*sensor_values), rec, [&](long long t) {
    std::lock_guard<std::mutex> lock(progress.mutex);
    ++progress.sensor_values;
    if (progress.analytics_seen && o.periods > 0) {
      ++progress.counted;
      if (!progress.window_started && progress.counted >= o.warmup) {
        progress.window_started = true;
        rec.write("window_start", t, "");
      } else if (progress.window_started && progress.counted >= o.warmup + o.periods) {
        rec.write("window_end", t, "");
        progress.done = true;
      }
    }
    progress.changed.notify_all();
  }));
  tasks.push_back(receiver("feed", wrapped(client, "featrix_data_feed"), rec));
  tasks.push_back(receiver("bands", wrapped(client, "Cognira_Output"), rec));
  tasks.push_back(receiver("bandsRaw", wrapped(client, "Cognira_Output_RAW"), rec));
  tasks.push_back(receiver("Analytics", wrapped(client, "Analytics"), rec, [&](long long) {
    std::lock_guard<std::mutex> lock(progress.mutex);
    progress.analytics_seen = true;
  }));
  tasks.push_back(receiver("sync", plain(*sync), rec));
  tasks.push_back(receiver("ping", plain(*ping), rec));

  std::unique_ptr<mqtt::async_client> mqtt_client;
  try {
    mqtt_client = std::make_unique<mqtt::async_client>(o.mqtt, "qvx-road-probe");
    mqtt::connect_options options;
    options.set_clean_session(true);
    options.set_keep_alive_interval(20);
    options.set_automatic_reconnect(true);
    if (!mqtt_client->connect(options)->wait_for(10s)) {
      std::cerr << "road-probe: no MQTT connection to " << o.mqtt << "\n";
      return 2;
    }
  } catch (const mqtt::exception& e) {
    std::cerr << "road-probe: MQTT: " << e.what() << "\n";
    return 2;
  }

  const auto period = std::chrono::milliseconds(o.period_ms);
  const auto deadline = Clock::now() + std::chrono::seconds(o.timeout_s);
  long k = 0;
  int status = 0;
  while (!g_stop_signal.load()) {
    if (Clock::now() > deadline) {
      std::cerr << "road-probe: the run did not finish within " << o.timeout_s << " s\n";
      status = 3;
      break;
    }
    ++k;
    long seen;
    {
      std::lock_guard<std::mutex> lock(progress.mutex);
      seen = progress.sensor_values;
    }
    try {
      mqtt_client->publish(o.topic, reading(o, k), 0, false)->wait_for(5s);
    } catch (const mqtt::exception& e) {
      std::cerr << "road-probe: MQTT publish: " << e.what() << "\n";
    }
    // The next reading follows the SensorValues message that carries this
    // one; half a period on (or at that message, when sooner) the yardstick.
    std::unique_lock<std::mutex> lock(progress.mutex);
    auto moved = [&] {
      return progress.sensor_values != seen || progress.done || g_stop_signal.load();
    };
    progress.changed.wait_for(lock, period / 2, moved);
    lock.unlock();
    rec.write("ping_sent", now_ns(), std::to_string(k));
    if (auto sent = client.publish(ping_channel, std::to_string(k)); !sent) {
      std::cerr << "road-probe: ping: " << sent.error().text << "\n";
    }
    lock.lock();
    progress.changed.wait_for(lock, 3 * period, moved);
    if (progress.done) break;
  }
  rec.write("end", now_ns(), std::to_string(k));
  try {
    mqtt_client->disconnect()->wait_for(5s);
  } catch (const mqtt::exception&) {
    // ending anyway
  }
  for (auto& task : tasks) task.request_stop();
  tasks.clear();
  std::fclose(file);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::cerr << "usage: road-probe --sensors ID,ID,... --marker ID --out FILE [--redis HOST:PORT]\n"
                 "  [--mqtt tcp://HOST:PORT] [--topic T] [--period-ms N] [--periods N]\n"
                 "  [--warmup N] [--timeout-s N] [--crypto VALUE]\n";
    return 2;
  }
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  return run(*options);
}
