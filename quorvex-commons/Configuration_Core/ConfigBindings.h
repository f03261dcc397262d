/*
 * Declares one overload per configuration record, each returning the table that ties the record's
 * JSON keys to its members. The argument is an empty tag whose type alone selects the overload,
 * since C++ cannot overload on return type. Tables come back by const reference, so callers own
 * nothing and must not change them. A record that contains others relies on the overloads of those
 * nested types, so a new nested record needs its own declaration here.
 */
#pragma once
// Field tables of the configuration records, for the JSON binder. Any
// program's reader can decode these records (or records that contain them)
// with Configuration::decode_json / decode_value.

#include <type_traits>

#include "Configuration_Core/ConfigRecords.h"
#include "Configuration_Core/JsonBinder.h"

namespace Configuration {

// A forward declaration is enough, because the table type is only named by reference below. The
// full definition is in Configuration.h, which itself includes this header, so including it here
// would make the two circular.
struct ConfigStruct;

// The tag's template argument is a type of this namespace, so argument-dependent lookup finds
// these overloads from an unqualified call, even inside a template elsewhere. Moving a record to
// another namespace would break that lookup.
const FieldTable<ConfigStruct>& json_fields(std::type_identity<ConfigStruct>);
const FieldTable<GeneralSettings>& json_fields(std::type_identity<GeneralSettings>);
const FieldTable<AiGeneralSettings>& json_fields(std::type_identity<AiGeneralSettings>);
const FieldTable<AiAlg2Settings>& json_fields(std::type_identity<AiAlg2Settings>);
const FieldTable<Advanced>& json_fields(std::type_identity<Advanced>);
const FieldTable<RootCause>& json_fields(std::type_identity<RootCause>);
const FieldTable<HealthGroup>& json_fields(std::type_identity<HealthGroup>);
const FieldTable<FE_order>& json_fields(std::type_identity<FE_order>);
// One table serves both the top-level Channels list and Closed_loop.Channels, so a change to it
// affects both.
const FieldTable<Channel>& json_fields(std::type_identity<Channel>);
const FieldTable<ClosedLoopSettings>& json_fields(std::type_identity<ClosedLoopSettings>);
const FieldTable<Input_Redis>& json_fields(std::type_identity<Input_Redis>);
const FieldTable<Input_MQTT>& json_fields(std::type_identity<Input_MQTT>);
const FieldTable<Input_SERIAL>& json_fields(std::type_identity<Input_SERIAL>);
const FieldTable<Input_SFTP>& json_fields(std::type_identity<Input_SFTP>);
const FieldTable<Input_S3>& json_fields(std::type_identity<Input_S3>);
const FieldTable<Input_File>& json_fields(std::type_identity<Input_File>);
const FieldTable<ImporterSettings>& json_fields(std::type_identity<ImporterSettings>);
const FieldTable<Mode_Continuous>& json_fields(std::type_identity<Mode_Continuous>);
const FieldTable<Mode_Storage>& json_fields(std::type_identity<Mode_Storage>);
const FieldTable<NormalFaultDetection>& json_fields(std::type_identity<NormalFaultDetection>);
const FieldTable<PriorityFaultDetection>& json_fields(std::type_identity<PriorityFaultDetection>);
const FieldTable<Alert_Detection>& json_fields(std::type_identity<Alert_Detection>);
// Shared by TessaryExporter and ExternalExporter, which each hold a member of this type.
const FieldTable<Output_MQTT>& json_fields(std::type_identity<Output_MQTT>);
const FieldTable<TessaryExporter>& json_fields(std::type_identity<TessaryExporter>);
const FieldTable<PortelloExporter>& json_fields(std::type_identity<PortelloExporter>);
const FieldTable<ExternalExporter>& json_fields(std::type_identity<ExternalExporter>);
const FieldTable<Email_Notification_Exporter>& json_fields(std::type_identity<Email_Notification_Exporter>);
const FieldTable<NetworkConnection>& json_fields(std::type_identity<NetworkConnection>);
const FieldTable<OutlaneSettings>& json_fields(std::type_identity<OutlaneSettings>);
const FieldTable<Image_source>& json_fields(std::type_identity<Image_source>);
const FieldTable<Computer_vision>& json_fields(std::type_identity<Computer_vision>);
const FieldTable<NormaraSettings>& json_fields(std::type_identity<NormaraSettings>);
const FieldTable<MonitoringAlertThreshold>& json_fields(std::type_identity<MonitoringAlertThreshold>);
const FieldTable<SnmpDevice>& json_fields(std::type_identity<SnmpDevice>);
const FieldTable<NetworkingSettings>& json_fields(std::type_identity<NetworkingSettings>);
const FieldTable<ZookeeperSettings>& json_fields(std::type_identity<ZookeeperSettings>);

}  // namespace Configuration
