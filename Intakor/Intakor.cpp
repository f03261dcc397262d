/*
 * Starts intake and wires its tasks together. Importer tasks hand raw payloads to one PayloadRoad,
 * which is given the preprocessor queue and a callback for direct publishing; the preprocess task
 * works between that queue and the pipeline queue, and the calling thread publishes from the
 * pipeline. The shared state sits in one static Program. Order matters in run: the log comes
 * first, then bus, configuration and checks, and the road must exist before an importer starts.
 */
#include "Intakor.h"

#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "Bus.h"
#include "IntakeSettings.h"
#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "Logging_Core/Stop.h"
#include "MqttImporter.h"
#include "PayloadRoad.h"
#include "PreProcessorQueue.h"
#include "Preprocess.h"
#include "Queue_Core/SafeQueue.h"
#include "RedisImporter.h"
#include "SerialImporter.h"
#include "Support_Core/Exit.h"

namespace Intakor {

namespace intakor {
namespace {

// Process-wide state, made once at start and never torn down (the process
// ends through _Exit, with its tasks still running).
struct Program {
  PreProcessorQueue data_preprocessor_queue{100};
  // The capacity matches kMaxCatchUpPeriods, which limits how many messages a late drain may owe;
  // change the two together.
  Queue::SafeQueue<SensorValuesMessage> data_pipeline_queue{100};
  RedisTarget bus;
  // Serves only the direct publishing callback; pub_redis makes its own client from the bus
  // target.
  SafeRedis::RedisClient REDIS_CLIENT;
  IntakeSettings settings;
  std::vector<std::string> SENSOR_ID_LIST;
  std::unique_ptr<PayloadRoad> road;
  std::unique_ptr<MqttImporter> mqtt;
  // A jthread joins when destroyed, and these tasks are given no stop token, so an ordinary
  // teardown would wait on loops that nothing ends.
  std::vector<std::jthread> tasks;
};

void start_serial_importer(Program& p) {
  const auto& in = p.settings.InputSerial;
  Logger::Info("Given configuration from config - Port: ", Logger::outside_text(in.Port),
               " Baud: ", in.BaudRate, " Parity: ", Logger::outside_text(in.Parity),
               " Data Bits: ", in.DataBits, " Stop Bits: ", in.StopBits, " Read Timout: ",
               in.ReadTimeoutMs);
  SerialConfiguration config = getSerialConfiguration(in.Port, in.BaudRate, in.Parity, in.DataBits,
                                                      in.StopBits, in.ReadTimeoutMs);
  for (const auto& w : config.warnings) Logger::WarningLogger.Print(w);
  // The task keeps this bare pointer for good. It stays valid because Program is static and the
  // road is made once, before the importers start.
  PayloadRoad* road = p.road.get();
  // The settings are copied into the task, and the importer itself lives on the task's own stack.
  p.tasks.emplace_back([settings = config.settings, road] {
    SerialImporter importer(settings,
                            [road](const std::string& line) { road->data_validationa_n_insertation(line); },
                            Support::real_sleeper());
    importer.start_serial();
  });
}

void start_mqtt_importer(Program& p) {
  PayloadRoad* road = p.road.get();
  p.mqtt = std::make_unique<MqttImporter>(
      [road](std::string_view payload) { road->data_validationa_n_insertation(payload); },
      Support::real_sleeper());
  // Program owns this importer, so it outlives the task function that uses it.
  MqttImporter* mqtt = p.mqtt.get();
  const auto in = p.settings.InputMQTT;
  p.tasks.emplace_back([mqtt, in] {
    Support::Status st =
        mqtt->mqttSubscriber(in.topic, in.Endpoint, in.Port, in.Username, in.Password);
    // It returns only when the address can never work: a configuration error,
    // ended like an unsupported importer type.
    if (!st.ok()) {
      Logger::ErrorLogger.Println(
          "[-] Invalid MQTT broker address in config (Importer.InputMQTT Endpoint and Port):",
          Logger::outside_text(st.error().text) + ".",
          "Please correct it in config.json and restart");
      // Ends the whole process from the importer's task, although the publisher is running on
      // another thread.
      Support::exit_now(1);
    }
  });
}

void start_redis_importer(Program& p) {
  const auto& in = p.settings.InputRedis;
  // The fields are filled by position, with the password before the username. Both are strings, so
  // swapping them would still compile. A DB setting of "DB3" becomes database 3.
  RedisTarget target{in.Endpoint + ":" + in.Port, parse_db_number(in.DB), in.Password, in.Username};
  PayloadRoad* road = p.road.get();
  p.tasks.emplace_back([target, topic = in.topic, road] {
    sub_redis(target, topic,
              [road](const std::string& payload) { road->data_validationa_n_insertation(payload); },
              Support::real_sleeper());
  });
}

}  // namespace
}  // namespace intakor

bool help_requested(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    // A null entry is read as empty text, because building a string_view from a null pointer is
    // undefined.
    const std::string_view arg = argv[i] ? argv[i] : "";
    if (arg == "-h" || arg == "-help" || arg == "--h" || arg == "--help") return true;
  }
  return false;
}

std::string usage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -h\n"
         "    \tPrints this text and ends, without reading the configuration or connecting\n"
         "Intakor takes no other switch and ignores any other argument. It runs in the agent\n"
         "root and takes its settings from there:\n"
         "  config/config.json: Importer.Type chooses the source (mqtt, redis, serial,\n"
         "    serialmqtt, serialredis, opcmqtt, or off) and Importer.InputMQTT, InputRedis\n"
         "    and InputSerial say how to reach it; Channels and the root-cause groups of\n"
         "    Health_groups name the sensors kept; AI_general.AiFeedRate is the feed period\n"
         "    in milliseconds; Outlane.TessaryExporter.Mode 1 sends each payload's readings\n"
         "    unaveraged on Raw_Output instead of averaging them\n"
         "  the environment: QVX_BUS_ADDRESS (host:port of the internal bus, default\n"
         "    127.0.0.1:5005), QVX_BUS_USERNAME and QVX_BUS_PASSWORD\n"
         "Its log is data/logs/quorvex_Intakor_log.txt.\n";
}

void run() {
  // Static storage lets the tasks go on using p, and lets the preprocess lambda name it without a
  // capture.
  static intakor::Program p;

  // 1. The queues are made with the program state; the log comes first so
  //    every later step can report.
  Logger::Intialization("Intakor_log.txt", 1, 1);

  // 2. The internal bus client: nothing is sent yet.
  BusSettings bus = bus_settings_from_environment();
  // Database 0 is fixed for the internal bus; only the address and the credentials come from the
  // environment.
  p.bus = RedisTarget{bus.address, 0, bus.password, bus.username};
  p.REDIS_CLIENT = connect_redis(p.bus);

  // 3-4. Configuration and whitelist.
  Configuration::Intialization("config.json");
  p.settings = from_configuration(Configuration::Configuration);
  p.SENSOR_ID_LIST = set_sensor_id_list(p.settings);

  Logger::Info("Importer build number - ", BUILD_NUMBER);

  // 6. Importer selection.
  ImporterPlan plan = select_importers(p.settings.ImporterType);
  if (plan.matched) Logger::Info("Importer type - ", Logger::outside_text(p.settings.ImporterType));
  if (plan.stop == ImporterPlan::Stop::Unsupported) {
    Logger::WarningLogger.Println("[-] Unsupported Importer type in config. Currently in config: ",
                                  Logger::outside_text(p.settings.ImporterType));
    Support::exit_now(1);
  }
  // Switching the importer off is a valid choice and ends with status 0, unlike the unsupported
  // type above.
  if (plan.stop == ImporterPlan::Stop::Disabled) {
    Logger::WarningLogger.Print("[-] Importer disabled from config.");
    Support::exit_now(0);
  }
  // Checked after the "off" exit, so a disabled importer with a feed rate of 0 still ends with
  // status 0, and before the first task starts.
  if (auto st = check_settings(p.settings); !st) Logger::stop_program(1, st.error().text);

  // The client and target are copied into the callback, so it does not depend on later changes to
  // p.
  SafeRedis::RedisClient raw_client = p.REDIS_CLIENT;
  RedisTarget raw_target = p.bus;
  p.road = std::make_unique<PayloadRoad>(
      ChannelIndex(p.settings.Channels), p.SENSOR_ID_LIST, p.settings.TessaryExporterMode == 1,
      p.data_preprocessor_queue,
      [raw_client, raw_target](const std::string& channel, const std::string& text) {
        // Holds the calling task until the bus answers, then makes a single publish attempt.
        direct_pub(raw_client, raw_target, channel, text, Support::real_sleeper());
      });
  // The three tests are independent, so a plan may start more than one importer, all feeding the
  // same road.
  if (plan.serial) intakor::start_serial_importer(p);
  if (plan.mqtt) intakor::start_mqtt_importer(p);
  if (plan.redis) intakor::start_redis_importer(p);

  // 7. Pre-processing.
  PreprocessOptions options;
  options.must_have_cycle_time = plan.cycle_tag_mode;
  options.cycleTagNames = p.settings.CycleTagNames;
  options.sensorIdList = p.SENSOR_ID_LIST;
  options.feedRate = std::chrono::milliseconds(p.settings.AiFeedRate);
  // The options are captured by value because the local variable belongs to run, while the queues
  // are reached through the static p.
  p.tasks.emplace_back([options] {
    preprocess(options, p.data_preprocessor_queue, p.data_pipeline_queue, Support::system_clock(),
               Support::real_sleeper());
  });

  // 8. Nothing to read from is a configuration error, not a success.
  if (!plan.counts_as_source) {
    // The preprocess task is already running here; exit_now ends the process without waiting for
    // it.
    Logger::ErrorLogger.Print(no_importer_line(p.settings.ImporterType));
    Support::exit_now(1);
  }

  // 9. Publish for the rest of the process's life.
  pub_redis(p.bus, p.data_pipeline_queue, Support::real_sleeper());
  // run is declared [[noreturn]], so reaching its closing brace would be undefined behaviour; this
  // call closes that path.
  Support::exit_now(1);  // pub_redis never returns without a stop request
}

}  // namespace Intakor
