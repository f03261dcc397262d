#pragma once
// The alert messages of the security use case, each returned as its
// encoded bytes: the security-score and group alerts (published by their
// callers), the monitoring alert and the event alert, which are published
// here on QVXAlert_JSON of the output server in plain.
//
// A number that has no JSON form makes the builder return an error and
// send nothing (and leave QVX alone); the program goes on.

#include <functional>
#include <string>
#include <vector>

#include "OutputClient.h"
#include "OutsideKeys.h"
#include "Records.h"
#include "Support_Core/Clock.h"
#include "Support_Core/Result.h"

namespace Dispatra {

inline constexpr const char* kAlertChannel = "QVXAlert_JSON";
// The key that tells the storage mode an alert was raised; written and read
// through the bus wrapper.
inline constexpr const char* kTriggerKey = "QVX";
inline constexpr const char* kUseCaseSecurity = "security";

struct AlertContext {
  // The device id of the host probes: the identifier of every ordinary
  // envelope and the record's device id of the score alerts.
  std::string device_mac;
  // The library's device id: the record's device id of a monitoring alert
  // that names no other device.
  std::string device_mac_address;
  // The network-mode switch, read at every call.
  std::function<bool()> network;
  Support::Clock* clock = &Support::system_clock();
  // Where the monitoring and event alerts go.
  const OutputClient* output = nullptr;
};

class SecurityAlerts {
 public:
  explicit SecurityAlerts(AlertContext context);

  // The security-score alert, indented with four blanks a level:
  // "Device is behaving abnormally! Security score: " + the score with two
  // decimals. The error: a score that is not finite.
  Support::Result<std::string> alertAbnormalPayload(double healthscore) const;

  // The group alert, compact: "Group " + name + " is behaving abnormally!
  // Security score: " + the score with two decimals; group 1 "Security"
  // whatever group it names. The error: a score that is not finite.
  Support::Result<std::string> alertAbnormalPayload_Alg2(const std::string& name,
                                                          double healthscore) const;

  // The monitoring alert: built, published on QVXAlert_JSON, then QVX set to
  // "yes" through the wrapper, retried as the publish is; a set that fails
  // for good is warned about once per cause, and the alert stands. In network mode
  // the first of `optionalDeviceID` (when given) is the device it speaks
  // for. A failed publish (after one more try on a fresh connection) ends
  // the process. The error, already logged: a value that is not finite.
  Support::Result<std::string> alertAbnormalPayload_Monitoring(
      const std::string& title, const std::string& msg, const std::string& tag,
      const std::string& severity, const std::string& sensorType, double lastup, double Uptime,
      double Downtime, double lastdown, const std::vector<std::string>& optionalDeviceID = {}) const;

  // The same operation under the name the sensor state machine uses.
  Support::Result<std::string> alertAbnormalPayload_MonitoringSensors(
      const std::string& title, const std::string& msg, const std::string& tag,
      const std::string& severity, const std::string& sensorType, double lastup, double Uptime,
      double Downtime, double lastdown, const std::vector<std::string>& optionalDeviceID = {}) const;

  // The caller's records, unchanged, in the envelope of the network rule,
  // published on QVXAlert_JSON; QVX is not touched. Errors as above.
  Support::Result<std::string> alertAbnormalPayload_Network_Normara(
      const std::vector<asyncMsg>& asyncMessages,
      const std::vector<std::string>& optionalDeviceID = {}) const;

 private:
  // The device a network-mode message speaks for: the first given id in
  // network mode, else the library's device id. `network` is the switch as
  // read for this call.
  std::string chosen_device(bool network, const std::vector<std::string>& ids) const;
  Support::Result<std::string> encode_routed(bool network, const std::string& device,
                                             const std::vector<asyncMsg>& records) const;
  asyncMsg score_record(std::string text_value) const;
  Support::Status publish(const std::string& text, const char* what) const;
  void raise_trigger() const;

  AlertContext ctx_;
  mutable KeyWarnings trigger_warnings_;
};

}  // namespace Dispatra
