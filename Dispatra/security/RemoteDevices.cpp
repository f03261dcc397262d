/*
 * Turns each device of a report into one message on the sync channel and one on the async channel.
 * Both subscribe functions run receive_loop on the same inbound channel; a text passes through
 * report_or_skip and decode_report, and each device then through device_metrics or device_facts,
 * encode_device and handle_output. The error lines of undecodable reports and skipped devices
 * share the bound in ctx.unreadable, which is settled before each decode and finished once the
 * loop has returned.
 */
#include "RemoteDevices.h"

#include <algorithm>
#include <cmath>
#include <ostream>

#include "InboundTasks.h"
#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "MetricRecords.h"
#include "Readers.h"
#include "SecurityEnvelope.h"
#include "SecurityOutput.h"
#include "Support_Core/JsonRead.h"
#include "Support_Core/NumberText.h"

namespace Dispatra {

namespace remote_devices {
namespace {

void write_error(const RemoteDevicesContext& ctx, const std::string& line) {
  if (ctx.error_log) {
    ctx.error_log(line);
  } else {
    Logger::ErrorLogger.Print(line);
  }
}

// A missing field is parsed as an empty text. The error names the key but leaves out the value.
Support::Result<double> number_field(const RemoteDevice& d, const std::string& key) {
  auto v = Support::parse_f64(d.field(key));
  if (!v) return Support::Error::failure(Logger::outside_text(key) + " is not a number");
  return v;
}

// Half of v with a ceiling of 100: 120 gives 60, while 200 and above give 100. There is no floor,
// so -10 gives -5.
double half_capped(double v) { return std::min(v / 10000 * 5000, 100.0); }

// Position and location name come from the site, so they are the same for each device. A missing
// ID, Hostname or OS goes through as an empty text and is no error.
MetricSource metric_source(const RemoteDevice& d, const RemoteSite& site, const std::string& edge_time,
                           std::int64_t uptime) {
  return MetricSource{.device_id = d.field("ID"),
                      .edge_datetime = edge_time,
                      .host_device_id = d.field("Hostname"),
                      .gateway_id = "",
                      .latitude = site.Default_LAT,
                      .longitude = site.Default_LON,
                      .machine_usage_time = uptime,
                      .location_name = site.Location_Name,
                      .device_os = d.field("OS")};
}

// The template serves both record types. Failure shows only in *error, which success leaves
// untouched, so the caller must pass it in empty.
std::string encode_device(const RemoteDevice& d, const char* channel_definition_id, const auto& records,
                          std::string* error) {
  SecurityEnvelope e;
  e.deviceId = d.field("ID");
  e.device_id = d.field("ID");
  e.channel_definition_id = channel_definition_id;
  e.empty_texts = false;
  auto text = encode_envelope(e, records);
  if (!text) {
    *error = text.error().text;
    return {};
  }
  return text.value();
}

// A report that does not decode: said on the console, as before, and in
// the error log; the task goes on with the next one.
std::optional<std::vector<RemoteDevice>> report_or_skip(const RemoteDevicesContext& ctx, const std::string& text) {
  // One clock reading serves both settle and admit, so they judge the same moment.
  const auto now = ctx.clock->steady_now();
  ctx.unreadable->settle(now, [&](const std::string& line) { write_error(ctx, line); });
  auto report = decode_report(text);
  if (!report) {
    // One admit covers the console and the error log together: when it refuses, neither gets the
    // line, and the report is skipped all the same.
    if (ctx.unreadable->admit(now)) {
      if (ctx.console != nullptr) *ctx.console << "Error: " << report.error().text << '\n';
      write_error(ctx, "Skipped a report on Network_Devices: " + report.error().text);
    }
    return std::nullopt;
  }
  return std::move(report.value());
}

// A device of a report that a task cannot read.
void skipped_device(const RemoteDevicesContext& ctx, const std::string& line) {
  // The caller skips the device whatever admit answers; only the line depends on it.
  if (ctx.unreadable->admit(ctx.clock->steady_now())) write_error(ctx, line);
}

}  // namespace
}  // namespace remote_devices

std::string RemoteDevice::field(const std::string& key) const {
  auto it = fields.find(key);
  // Callers cannot tell a missing key from an empty text.
  return it == fields.end() ? std::string() : it->second;
}

Support::Result<std::vector<RemoteDevice>> decode_report(std::string_view text) {
  // Checked before parsing, so an oversized text is never built into a document. A text of exactly
  // kMaxMessageBytes still passes.
  if (text.size() > kMaxMessageBytes) {
    return Support::Error::failure("report of " + std::to_string(text.size()) + " bytes is longer than " +
                                   std::to_string(kMaxMessageBytes));
  }
  auto doc = Support::read_json(text);
  if (!doc) return doc.error();
  if (!doc.value().is_object()) return Support::Error::failure("the report is not a JSON object");
  std::vector<RemoteDevice> out;
  // One bad device or value fails the entire report, even after good devices, because out is
  // returned only at the end. An empty object gives an empty list and no error.
  for (auto it = doc.value().begin(); it != doc.value().end(); ++it) {
    if (!it->is_object()) {
      return Support::Error::failure("device " + Logger::outside_text(it.key()) + " is not an object");
    }
    RemoteDevice d;
    d.address = it.key();
    for (auto f = it->begin(); f != it->end(); ++f) {
      if (!f->is_string()) {
        return Support::Error::failure("value " + Logger::outside_text(f.key()) + " of device " +
                                       Logger::outside_text(it.key()) + " is not a text");
      }
      d.fields[f.key()] = f->get<std::string>();
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::string extractPortsByMAC(const std::string& input, const std::string& macAddress) {
  // With an empty address lead would be a bare "-", and the digits after any dash would be taken
  // as a port.
  if (macAddress.empty()) return {};
  const std::string lead = macAddress + "-";
  std::string out;
  std::size_t pos = 0;
  // For input "aa-22 aa-x aa-443" and address "aa" the result is "22, 443": the middle occurrence
  // has no digits and adds nothing. The match is literal, so "baa-80" would also give 80, and a
  // repeated port is listed again.
  while ((pos = input.find(lead, pos)) != std::string::npos) {
    std::size_t end = pos + lead.size();
    while (end < input.size() && input[end] >= '0' && input[end] <= '9') ++end;
    if (end > pos + lead.size()) {
      if (!out.empty()) out += ", ";
      out.append(input, pos + lead.size(), end - pos - lead.size());
      pos = end;
    } else {
      // Moves on by one character and not past lead, so an overlapping occurrence is still found:
      // with address "a-a", input "a-a-a-5" matches at 0 without digits and then at 2 with port 5.
      ++pos;
    }
  }
  return out;
}

std::optional<std::pair<std::int64_t, std::int64_t>> device_groups(
    const std::vector<Configuration::SnmpDevice>& devices, const std::string& address) {
  std::optional<std::pair<std::int64_t, std::int64_t>> groups;
  // There is no early exit, so a later entry with the same address replaces an earlier one. With
  // matches at indexes 0 and 2, index 2 counts, which makes the groups 7 and 8.
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (devices[i].Device_IP == address) groups = remote_device_groups(i);
  }
  return groups;
}

Support::Result<std::vector<quorVexMsg>> device_metrics(const RemoteDevice& d, const RemoteSite& site,
                                                        const std::string& edge_time) {
  // Each failure from here on returns an error in place of the records, so a device yields its
  // full set or nothing, even if interfaces were already built.
  auto uptime = Support::parse_i64(d.field("Uptime"));
  if (!uptime) return Support::Error::failure("Uptime is not a decimal integer");
  const MetricSource source = remote_devices::metric_source(d, site, edge_time, uptime.value());
  std::vector<quorVexMsg> records;
  double total_rcv = 0, total_trans = 0;
  for (const auto& [key, value] : d.fields) {
    // A key with "rcv" anywhere in it counts as a receive key. The interface name is the text
    // between the first and the second "_", or up to the end: "rcv_eth0_1" gives "eth0", whose
    // transmit value is then read from "trans_eth0".
    if (key.find("rcv") == std::string::npos) continue;
    const std::size_t first = key.find('_');
    if (first == std::string::npos) {
      return Support::Error::failure("receive key " + Logger::outside_text(key) + " has no \"_\"");
    }
    const std::size_t next = key.find('_', first + 1);
    const std::string name = key.substr(first + 1, next == std::string::npos ? std::string::npos : next - first - 1);
    auto rcv = Support::parse_f64(value);
    if (!rcv) return Support::Error::failure(Logger::outside_text(key) + " is not a number");
    auto trans_value = Support::parse_f64(d.field("trans_" + name));
    // An unreadable transmit value counts as 0, whereas an unreadable receive value fails the
    // device.
    const double trans = trans_value ? trans_value.value() : 0;
    // Added before the traffic test, so the xNetwork totals also take in interfaces that get no
    // record of their own.
    total_rcv += rcv.value();
    total_trans += trans;
    if (rcv.value() > 0 || trans > 0) {
      quorVexMsg r = metric_record(source, "xInterface", name);
      // upper_bound carries transmit and lower_bound receive. temp_1 and temp_2 keep that order,
      // and so does the xNetwork record, so swapping one means swapping them all.
      r.upper_bound = trans;
      r.lower_bound = rcv.value();
      r.temp_1 = remote_devices::half_capped(trans);
      r.temp_2 = remote_devices::half_capped(rcv.value());
      records.push_back(std::move(r));
    }
  }
  auto cpu = remote_devices::number_field(d, "CPU");
  if (!cpu) return cpu.error();
  auto mem = remote_devices::number_field(d, "MEM");
  if (!mem) return mem.error();
  quorVexMsg network = metric_record(source, "xNetwork", "Network");
  network.upper_bound = total_trans;
  network.lower_bound = total_rcv;
  records.push_back(std::move(network));
  quorVexMsg c = metric_record(source, "xCPU", "CPU");
  c.normalized_value = cpu.value();
  records.push_back(std::move(c));
  quorVexMsg m = metric_record(source, "xRAM", "RAM");
  m.normalized_value = mem.value();
  records.push_back(std::move(m));
  return records;
}

std::vector<asyncMsg> device_facts(const RemoteDevice& d, const HealthStore& health,
                                   const std::vector<Configuration::SnmpDevice>& devices,
                                   const std::string& agent_version, const std::string& start_time,
                                   const std::function<std::string()>& now) {
  // The groups are looked up by the report's key, while the records carry the device's ID.
  const auto groups = device_groups(devices, d.address);
  const double security = groups ? health_percent(health, groups->first) : 100;
  const double monitoring = groups ? health_percent(health, groups->second) : 100;
  // The defaults make a text fact of the Security group with number 0. Both HealthScore records
  // have the same type and an empty text, so the group set through monitor is what tells the two
  // scores apart.
  auto fact = [&](const char* type, std::string text, std::string edge, double number = 0, bool monitor = false) {
    asyncMsg r;
    r.device_id = d.field("ID");
    r.edge_datetime = std::move(edge);
    r.use_case_id = "security";
    r.message_type = type;
    r.text_value = std::move(text);
    r.number_value = number;
    r.group_id = monitor ? 2 : 1;
    r.group_name = monitor ? "Monitoring" : "Security";
    r.rank = 1;
    return r;
  };
  std::vector<asyncMsg> out;
  out.push_back(fact("connection", "SNMP", start_time));
  out.push_back(fact("hardware", d.field("OS"), start_time));
  out.push_back(fact("DeviceName", d.field("Hostname"), start_time));
  out.push_back(fact("MACAddress", d.field("ID"), start_time));
  // The ID doubles as the MAC address to search for in ports. An empty ID or no match still sends
  // the record, with an empty text.
  out.push_back(fact("activePorts", extractPortsByMAC(d.field("ports"), d.field("ID")), now()));
  out.push_back(fact("agentVersion", agent_version, now()));
  out.push_back(fact("HealthScore", "", now(), security));
  out.push_back(fact("HealthScore", "", now(), monitoring, true));
  out.push_back(fact("IPAddress", d.address, start_time));
  out.push_back(fact("privateIP", d.address, start_time));
  return out;
}

void network_devices_sync_message(const RemoteDevicesContext& ctx, const std::string& text) {
  auto report = remote_devices::report_or_skip(ctx, text);
  if (!report) return;
  for (const RemoteDevice& d : *report) {
    // The time of this report, not of the task's start.
    auto records = device_metrics(d, ctx.site, getEdgeDateTime(ctx.clock->now()));
    if (!records) {
      remote_devices::skipped_device(ctx, "Skipped device " + Logger::outside_text(d.address) +
                              " of a report on Network_Devices: " + records.error().text);
      continue;
    }
    // Declared anew for each device: encode_device writes it only on failure, so a shared one
    // would make every device after a failed one look failed too.
    std::string error;
    const std::string msg = remote_devices::encode_device(d, SYNC_CHANNEL_DEFINITION_ID, records.value(), &error);
    if (!error.empty()) {
      remote_devices::skipped_device(ctx, "Skipped device " + Logger::outside_text(d.address) + ": " + error);
      continue;
    }
    ctx.handle_output(msg, kSecuritySyncChannel, kSecurityDataFile, 0);
  }
}

void network_devices_async_message(const RemoteDevicesContext& ctx, const std::string& start_time,
                                   const std::string& text) {
  auto report = remote_devices::report_or_skip(ctx, text);
  if (!report) return;
  for (const RemoteDevice& d : *report) {
    // ctx.health starts as null and is dereferenced here, so it must be set before a report
    // arrives. The version is read again for each device.
    const std::vector<asyncMsg> records =
        device_facts(d, *ctx.health, ctx.SNMP_Enabled_Devices, ctx.readVersion(), start_time,
                     [&] { return getEdgeDateTime(ctx.clock->now()); });
    std::string error;
    const std::string msg = remote_devices::encode_device(d, ASYNC_CHANNEL_DEFINITION_ID, records, &error);
    if (!error.empty()) {
      remote_devices::skipped_device(ctx, "Skipped device " + Logger::outside_text(d.address) + ": " + error);
      continue;
    }
    ctx.handle_output(msg, kSecurityAsyncChannel, kSecurityDataFile, 0);
  }
}

void Network_Devices_subscribe_Sync(const RemoteDevicesContext& ctx, std::stop_token stop) {
  // The handlers hold ctx by reference, so the context must outlive the loop.
  receive_loop(
      ctx.client, kNetworkDevicesChannel, InboundCoding::Plain,
      [&](const std::string& text) { network_devices_sync_message(ctx, text); }, *ctx.sleeper,
      [&](const std::string& line) { remote_devices::write_error(ctx, line); }, stop);
  ctx.unreadable->finish([&](const std::string& line) { remote_devices::write_error(ctx, line); });
}

void Network_Devices_subscribe_Async(const RemoteDevicesContext& ctx, std::stop_token stop) {
  // Taken once before the loop, so the facts stamped with it keep the same time in each report
  // this task handles, while the others are stamped as they are built.
  const std::string start_time = getEdgeDateTime(ctx.clock->now());
  receive_loop(
      ctx.client, kNetworkDevicesChannel, InboundCoding::Plain,
      [&](const std::string& text) { network_devices_async_message(ctx, start_time, text); }, *ctx.sleeper,
      [&](const std::string& line) { remote_devices::write_error(ctx, line); }, stop);
  ctx.unreadable->finish([&](const std::string& line) { remote_devices::write_error(ctx, line); });
}

}  // namespace Dispatra
