/*
 * Maps the configured importer type to a plan of flags, and that plan to a phrase naming the
 * sources. importer_sources_text asks select_importers instead of comparing the type itself, so
 * the phrase follows the same flags as the plan. Neither function keeps state between calls.
 */
#include "Configuration_Core/ImporterChoice.h"

#include "Logging_Core/OutsideText.h"

namespace Configuration {

ImporterPlan select_importers(const std::string& importerType) {
  std::string t = importerType;
  for (char& c : t) {
    // ASCII letters only, whatever the locale: "SerialMQTT" becomes "serialmqtt".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  ImporterPlan p;
  p.matched = true;
  if (t == "http") {
    p.stop = ImporterPlan::Stop::Unsupported;
  } else if (t == "redis") {
    p.counts_as_source = p.redis = true;
  } else if (t == "mqtt") {
    p.counts_as_source = p.mqtt = true;
  } else if (t == "serial") {
    p.counts_as_source = p.serial = true;
  } else if (t == "opcmqtt") {
    // No transport flag is set here, so importer_sources_text falls back to naming the type.
    p.counts_as_source = true;
  } else if (t == "off") {
    p.stop = ImporterPlan::Stop::Disabled;
  } else if (t == "serialmqtt") {
    p.counts_as_source = p.serial = p.mqtt = p.cycle_tag_mode = true;
  } else if (t == "serialredis") {
    p.counts_as_source = p.serial = p.redis = p.cycle_tag_mode = true;
  } else {
    // An empty or unknown type ends here with stop still None, so matched is what tells it from a
    // usable one.
    p.matched = false;
  }
  return p;
}

std::string importer_sources_text(const ImporterSettings& importer) {
  // Configured text, shown cut: a hostile configuration cannot fill the
  // console through it.
  auto shown = [](const std::string& text) {
    constexpr std::size_t kMostShown = 128;
    // The cut comes before the escaping, so the limit counts configured bytes and the escaped text
    // may be longer.
    std::string out = Logger::outside_text(std::string_view(text).substr(0, kMostShown));
    if (text.size() > kMostShown) out += "...";
    return out;
  };
  const ImporterPlan plan = select_importers(importer.Type);
  std::string out;
  auto add = [&](const std::string& part) { out += (out.empty() ? "" : " and ") + part; };
  if (plan.serial) add("serial port " + shown(importer.InputSerial.Port));
  if (plan.mqtt) {
    add("MQTT broker " + shown(importer.InputMQTT.Endpoint) + ":" + shown(importer.InputMQTT.Port) + ", topic " +
        shown(importer.InputMQTT.topic));
  }
  if (plan.redis) {
    add("Redis " + shown(importer.InputRedis.Endpoint) + ":" + shown(importer.InputRedis.Port) + ", topic " +
        shown(importer.InputRedis.topic));
  }
  // A type that stops the program or matches nothing has counts_as_source false and keeps the
  // empty text.
  if (out.empty() && plan.counts_as_source) out = "the " + shown(importer.Type) + " importer";
  return out;
}

}  // namespace Configuration
