/*
 * Builds alert records, wraps them in a SecurityEnvelope and encodes them to JSON text. The two
 * score alerts stop there and hand the text back, while the monitoring and event alerts go on
 * through encode_routed and publish. Those two read the network switch once and pass the value
 * along, so the chosen device and the envelope form agree. They also dereference ctx_.output
 * without a test, so it must be set before either is called.
 */
#include "SecurityAlerts.h"

#include <cmath>
#include <cstdio>

#include "DecimalText.h"
#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "SafeRedis_Core/BusCipher.h"
#include "SafeRedis_Core/BusWrapper.h"
#include "SecurityEnvelope.h"

namespace Dispatra {

namespace security_alerts {
namespace {

// Both score alerts return this before building a record, and it neither logs nor publishes, so
// reporting the error is left to the caller.
Support::Error not_finite_score(double v) {
  return Support::Error::failure("security score " + two_decimals(v) +
                                 " is not a finite number: no alert made");
}

}  // namespace
}  // namespace security_alerts

// The clock and output pointers in the context are borrowed: both must outlive this object.
SecurityAlerts::SecurityAlerts(AlertContext context) : ctx_(std::move(context)) {}

// Holds what the two score alerts have in common, so they differ in their text alone. The sensor
// and number fields keep the defaults of asyncMsg.
asyncMsg SecurityAlerts::score_record(std::string text_value) const {
  asyncMsg r;
  r.device_id = ctx_.device_mac;
  r.edge_datetime = getEdgeDateTime(ctx_.clock->now());
  r.use_case_id = kUseCaseSecurity;
  r.message_type = "QVXAlert";
  r.text_value = std::move(text_value);
  r.group_id = 1;
  r.group_name = "Security";
  r.rank = 1;
  r.severity = "Low";
  return r;
}

Support::Result<std::string> SecurityAlerts::alertAbnormalPayload(double healthscore) const {
  // The score travels inside text_value, not as a JSON number, so the encoder's own number check
  // would not catch an infinity or NaN. Without this test it would go out as words.
  if (!std::isfinite(healthscore)) return security_alerts::not_finite_score(healthscore);
  const asyncMsg r =
      score_record("Device is behaving abnormally! Security score: " + two_decimals(healthscore));
  SecurityEnvelope e;
  e.device_id = ctx_.device_mac;
  // deviceId stays unset, so this alert has the ordinary envelope whatever the network switch
  // says.
  return encode_envelope(e, {r}, 4);
}

Support::Result<std::string> SecurityAlerts::alertAbnormalPayload_Alg2(const std::string& name,
                                                                        double healthscore) const {
  if (!std::isfinite(healthscore)) return security_alerts::not_finite_score(healthscore);
  const asyncMsg r = score_record("Group " + name + " is behaving abnormally! Security score: " +
                                  two_decimals(healthscore));
  SecurityEnvelope e;
  e.device_id = ctx_.device_mac;
  return encode_envelope(e, {r});
}

// Ids after the first are ignored. With ids {"A", "B"}, network mode gives "A"; with the mode off,
// or with an empty list, the result is device_mac_address.
std::string SecurityAlerts::chosen_device(bool network, const std::vector<std::string>& ids) const {
  if (network && !ids.empty()) return ids.front();
  return ctx_.device_mac_address;
}

// `device` matters in network mode alone. Otherwise the envelope carries device_mac, which may
// differ from the device_mac_address that chosen_device gave the record.
Support::Result<std::string> SecurityAlerts::encode_routed(bool network, const std::string& device,
                                                           const std::vector<asyncMsg>& records) const {
  SecurityEnvelope e;
  if (network) {
    // Setting deviceId is what makes the encoder nest the message under "data"; the same id is
    // then repeated in the identifier.
    e.deviceId = device;
    e.device_id = device;
  } else {
    e.device_id = ctx_.device_mac;
  }
  return encode_envelope(e, records);
}

// `what` names the kind of alert in the stop message and does not affect what is sent.
Support::Status SecurityAlerts::publish(const std::string& text, const char* what) const {
  if (Support::Status st = ctx_.output->publish(text, kAlertChannel); !st) {
    ctx_.output->stop(std::string("Failed to publish the ") + what + " on " + kAlertChannel + ": " +
                      st.error().text);
    return st;  // reached only when the stop function returns (tests)
  }
  return {};
}

Support::Result<std::string> SecurityAlerts::alertAbnormalPayload_Monitoring(
    const std::string& title, const std::string& msg, const std::string& tag,
    const std::string& severity, const std::string& sensorType, double lastup, double Uptime,
    double Downtime, double lastdown, const std::vector<std::string>& optionalDeviceID) const {
  // Calling an empty std::function would throw, so it is tested first; a context without a switch
  // counts as network mode off.
  const bool network = ctx_.network && ctx_.network();
  const std::string device = chosen_device(network, optionalDeviceID);
  asyncMsg r;
  r.device_id = device;
  r.edge_datetime = getEdgeDateTime(ctx_.clock->now());
  r.use_case_id = kUseCaseSecurity;
  r.sensor_id = sensorType;
  r.sensor_name = title;
  // lastup, Uptime, Downtime and lastdown land in current_value, upper_value, lower_value and
  // number_value. They are written as JSON numbers, so a value that is not finite fails in the
  // encoding below and needs no test here.
  r.current_value = lastup;
  r.upper_value = Uptime;
  r.lower_value = Downtime;
  r.message_type = "QVXAlert";
  r.number_value = lastdown;
  r.text_value = msg;
  r.group_id = 2;
  r.group_name = "Monitoring";
  r.rank = 1;
  r.type = tag;
  r.severity = severity;
  auto text = encode_routed(network, device, {r});
  if (!text) {
    Logger::ErrorLogger.Print("Monitoring alert \"" + Logger::outside_text(title) +
                              "\" not sent: " + text.error().text);
    return text;
  }
  // Publishing comes before the trigger: an alert that could not be encoded or published leaves
  // the key untouched.
  if (Support::Status st = publish(text.value(), "monitoring alert"); !st) return st.error();
  raise_trigger();
  return text;
}

void SecurityAlerts::raise_trigger() const {
  // Read by the storage trigger through the same wrapper, so the window
  // fires on an enciphered bus too.
  const Support::Status raised = ctx_.output->retried([this] {
    // The batch is built inside the lambda, so each attempt starts with a fresh one holding a
    // single Set, and asks for the client anew.
    SafeRedis::WriteBatch batch;
    batch.Set(kTriggerKey, "yes", 0, SafeRedis::Custom_encrypt);
    return batch.send(ctx_.output->client());
  });
  // The alert itself is out; only the stored window waits for a later
  // alert, so the program goes on.
  if (!raised && trigger_warnings_.first(kTriggerKey, raised.error().text)) {
    Logger::WarningLogger.Print("The storage trigger " + std::string(kTriggerKey) + " was not raised (" +
                                Logger::outside_text(raised.error().text) +
                                "): the stored window waits for an alert that raises it");
  }
}

Support::Result<std::string> SecurityAlerts::alertAbnormalPayload_MonitoringSensors(
    const std::string& title, const std::string& msg, const std::string& tag,
    const std::string& severity, const std::string& sensorType, double lastup, double Uptime,
    double Downtime, double lastdown, const std::vector<std::string>& optionalDeviceID) const {
  return alertAbnormalPayload_Monitoring(title, msg, tag, severity, sensorType, lastup, Uptime,
                                         Downtime, lastdown, optionalDeviceID);
}

// The chosen device goes into the envelope alone; the device_id inside each record stays as the
// caller set it. An empty list is still published, with a null feed, and one number without a JSON
// form holds back the whole batch.
Support::Result<std::string> SecurityAlerts::alertAbnormalPayload_Network_Normara(
    const std::vector<asyncMsg>& asyncMessages, const std::vector<std::string>& optionalDeviceID) const {
  const bool network = ctx_.network && ctx_.network();
  auto text = encode_routed(network, chosen_device(network, optionalDeviceID), asyncMessages);
  if (!text) {
    Logger::ErrorLogger.Print("Security event alert not sent: " + text.error().text);
    return text;
  }
  if (Support::Status st = publish(text.value(), "security event alert"); !st) return st.error();
  return text;
}

}  // namespace Dispatra
