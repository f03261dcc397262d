// One table per record: the key each member decodes from, in declaration
// order (the order that settles a key matching two fields ignoring case).

#include "Configuration_Core/ConfigBindings.h"

#include "Configuration_Core/Configuration.h"

namespace Configuration {

// Tells a JSON decoder, one record type at a time, which member each key fills. A caller picks a
// table by overload and passes an empty std::type_identity tag, so no record has to be built to
// ask for its fields. Each overload builds its table on the first call and returns a reference to
// that same constant object from then on. A table covers one level: a nested section is a single
// entry, and its fields are in the table of its own type. The overloads share no state and can be
// called in any order.
const FieldTable<ConfigStruct>& json_fields(std::type_identity<ConfigStruct>) {
  // A function-local static is built on first use, and the language makes concurrent first calls
  // wait until it is ready. At namespace scope, a static initialiser in another source file could
  // read the table before it was built.
  static const FieldTable<ConfigStruct> table = {
      QVX_JSON_FIELD(ConfigStruct, General),
      QVX_JSON_FIELD(ConfigStruct, AI_general),
      QVX_JSON_FIELD(ConfigStruct, AI_Alg2),
      QVX_JSON_FIELD(ConfigStruct, Health_groups),
      QVX_JSON_FIELD(ConfigStruct, Closed_loop),
      QVX_JSON_FIELD(ConfigStruct, Channels),
      QVX_JSON_FIELD(ConfigStruct, Importer),
      QVX_JSON_FIELD(ConfigStruct, Outlane),
      QVX_JSON_FIELD(ConfigStruct, ComputerVision),
  };
  // The table lives until static objects are destroyed at exit, so a caller may keep the reference
  // and needs no copy.
  return table;
}

// A template that calls json_fields unqualified can find an overload through the tag, because
// argument-dependent lookup also searches the namespace of the template argument. For that, an
// overload has to stay in the namespace of its record.
const FieldTable<GeneralSettings>& json_fields(std::type_identity<GeneralSettings>) {
  // An entry uses the member's name exactly as the struct has it, so a rename has to be made in
  // both places. A member added to the struct alone gets no entry, and nothing in this function
  // notices.
  static const FieldTable<GeneralSettings> table = {
      QVX_JSON_FIELD(GeneralSettings, Device),
      QVX_JSON_FIELD(GeneralSettings, FwVersion),
      QVX_JSON_FIELD(GeneralSettings, APM),
      QVX_JSON_FIELD(GeneralSettings, Security),
      QVX_JSON_FIELD(GeneralSettings, APIkey),
      QVX_JSON_FIELD(GeneralSettings, Activation_Base_Url),
      QVX_JSON_FIELD(GeneralSettings, Default_LAT),
      QVX_JSON_FIELD(GeneralSettings, Default_LON),
      QVX_JSON_FIELD(GeneralSettings, Location_Name),
      QVX_JSON_FIELD(GeneralSettings, Hidden_Featrix_Record),
      QVX_JSON_FIELD(GeneralSettings, Excluded_Internal_Ports),
      QVX_JSON_FIELD(GeneralSettings, Excluded_External_Ports),
      QVX_JSON_FIELD(GeneralSettings, Excluded_IPAdress),
  };
  return table;
}

// SplitCounter and StalePeriods also set the band holds, through band_hold_settings. With 10 and
// 9, a return is held for 10 + 1 + 2 = 13 messages, unless kMaxWarmUpMessages is lower, and 9 / 2
// = 4 unchanged messages in a row make a stopped feed. A negative SplitCounter counts as 0 there,
// and a StalePeriods below 4 still gives 2.
const FieldTable<AiGeneralSettings>& json_fields(std::type_identity<AiGeneralSettings>) {
  static const FieldTable<AiGeneralSettings> table = {
      QVX_JSON_FIELD(AiGeneralSettings, InitialPeriodSecs),
      QVX_JSON_FIELD(AiGeneralSettings, SplitCounter),
      QVX_JSON_FIELD(AiGeneralSettings, TrainingSecs),
      QVX_JSON_FIELD(AiGeneralSettings, AiFeedRate),
      QVX_JSON_FIELD(AiGeneralSettings, HealthScoreDelay),
      QVX_JSON_FIELD(AiGeneralSettings, StalePeriods),
      QVX_JSON_FIELD(AiGeneralSettings, BoundsLimit),
      QVX_JSON_FIELD(AiGeneralSettings, IsBuildModel),
      QVX_JSON_FIELD(AiGeneralSettings, SmallThreshold),
  };
  return table;
}

// IsBuildModel is an entry of the general AI, computer vision and Normara records too. Each table
// binds the member of its own record, so the same word in two sections is two settings.
const FieldTable<AiAlg2Settings>& json_fields(std::type_identity<AiAlg2Settings>) {
  // The scores do not share one shape: score 2 has a weight alone, while score 4 has three
  // entries. Each is therefore written out under its number.
  static const FieldTable<AiAlg2Settings> table = {
      QVX_JSON_FIELD(AiAlg2Settings, IsBuildModel),
      QVX_JSON_FIELD(AiAlg2Settings, TrainingRows),
      QVX_JSON_FIELD(AiAlg2Settings, Score1Weight),
      QVX_JSON_FIELD(AiAlg2Settings, Score1Sensitivity),
      QVX_JSON_FIELD(AiAlg2Settings, Score2Weight),
      QVX_JSON_FIELD(AiAlg2Settings, Score3Weight),
      QVX_JSON_FIELD(AiAlg2Settings, Score3Bandwidth),
      QVX_JSON_FIELD(AiAlg2Settings, Score4Weight),
      QVX_JSON_FIELD(AiAlg2Settings, Score4PercentageError),
      QVX_JSON_FIELD(AiAlg2Settings, Score4Window),
  };
  return table;
}

// Advanced is the name of this type and also of a member of HealthGroup. The tag here means the
// type; the member is bound in HealthGroup's own table.
const FieldTable<Advanced>& json_fields(std::type_identity<Advanced>) {
  static const FieldTable<Advanced> table = {
      QVX_JSON_FIELD(Advanced, RL),
      QVX_JSON_FIELD(Advanced, PdM),
      QVX_JSON_FIELD(Advanced, K),
  };
  return table;
}

// Enabled recurs in several records, such as the closed loop and the fault detections. Each is a
// member of its own, and no table links one switch to another.
const FieldTable<RootCause>& json_fields(std::type_identity<RootCause>) {
  static const FieldTable<RootCause> table = {
      QVX_JSON_FIELD(RootCause, Enabled),
      QVX_JSON_FIELD(RootCause, CycleTagType),
      QVX_JSON_FIELD(RootCause, CycleTagName),
      QVX_JSON_FIELD(RootCause, ClusterLimit),
  };
  return table;
}

// Hysteresis and Hysteresis2 differ by more than case, so the order of the entries never has to
// decide between them.
const FieldTable<HealthGroup>& json_fields(std::type_identity<HealthGroup>) {
  static const FieldTable<HealthGroup> table = {
      QVX_JSON_FIELD(HealthGroup, GroupID),
      QVX_JSON_FIELD(HealthGroup, GroupName),
      QVX_JSON_FIELD(HealthGroup, Hysteresis),
      QVX_JSON_FIELD(HealthGroup, Hysteresis2),
      QVX_JSON_FIELD(HealthGroup, Intensity),
      QVX_JSON_FIELD(HealthGroup, Memory),
      QVX_JSON_FIELD(HealthGroup, Noise),
      QVX_JSON_FIELD(HealthGroup, Aging),
      QVX_JSON_FIELD(HealthGroup, DTNM),
      QVX_JSON_FIELD(HealthGroup, Advanced),
      QVX_JSON_FIELD(HealthGroup, RootCause),
  };
  return table;
}

// FE_order names this record and also a member of Channel. Within the scope of Channel the plain
// name finds the member, so code there that wants the type has to qualify it.
const FieldTable<FE_order>& json_fields(std::type_identity<FE_order>) {
  static const FieldTable<FE_order> table = {
      QVX_JSON_FIELD(FE_order, FuncID),
      QVX_JSON_FIELD(FE_order, FuncParam),
  };
  return table;
}

// band_hold_settings hands the whole channel list to warm_up_messages together with AI_general, so
// a run's warm-up may depend on channels as well as on the AI settings.
const FieldTable<Channel>& json_fields(std::type_identity<Channel>) {
  // A member added in the middle of the struct belongs at the same place here, not at the end, or
  // the two orders drift apart.
  static const FieldTable<Channel> table = {
      QVX_JSON_FIELD(Channel, ChanId),
      QVX_JSON_FIELD(Channel, ChanName),
      QVX_JSON_FIELD(Channel, Group),
      QVX_JSON_FIELD(Channel, GroupRank),
      QVX_JSON_FIELD(Channel, SampleRate),
      QVX_JSON_FIELD(Channel, FE_order),
      QVX_JSON_FIELD(Channel, InputLocation),
      QVX_JSON_FIELD(Channel, AILocation),
      QVX_JSON_FIELD(Channel, SensID),
      QVX_JSON_FIELD(Channel, SensName),
      QVX_JSON_FIELD(Channel, MeanCalGain),
      QVX_JSON_FIELD(Channel, StdCalGain),
      QVX_JSON_FIELD(Channel, SigmaWarn),
      QVX_JSON_FIELD(Channel, SigmaAlert),
      QVX_JSON_FIELD(Channel, BinCount),
      QVX_JSON_FIELD(Channel, Min),
      QVX_JSON_FIELD(Channel, Max),
      QVX_JSON_FIELD(Channel, Dependent_variable),
      QVX_JSON_FIELD(Channel, Setpoint),
  };
  return table;
}

// Group and Channels belong to the closed loop alone. The Channels of ConfigStruct and of
// PriorityFaultDetection are separate members with their own entries.
const FieldTable<ClosedLoopSettings>& json_fields(std::type_identity<ClosedLoopSettings>) {
  static const FieldTable<ClosedLoopSettings> table = {
      QVX_JSON_FIELD(ClosedLoopSettings, Enabled),
      QVX_JSON_FIELD(ClosedLoopSettings, Proportional_Gain),
      QVX_JSON_FIELD(ClosedLoopSettings, Intergral_Gain),
      QVX_JSON_FIELD(ClosedLoopSettings, Derivative_Gain),
      QVX_JSON_FIELD(ClosedLoopSettings, Group),
      QVX_JSON_FIELD(ClosedLoopSettings, Channels),
  };
  return table;
}

// topic is lower case beside Endpoint and Port because the member is. C++ names are case-sensitive
// even where the matching of keys ignores case.
const FieldTable<Input_Redis>& json_fields(std::type_identity<Input_Redis>) {
  static const FieldTable<Input_Redis> table = {
      QVX_JSON_FIELD(Input_Redis, Endpoint),
      QVX_JSON_FIELD(Input_Redis, Port),
      QVX_JSON_FIELD(Input_Redis, DB),
      QVX_JSON_FIELD(Input_Redis, Username),
      QVX_JSON_FIELD(Input_Redis, Password),
      QVX_JSON_FIELD(Input_Redis, topic),
  };
  return table;
}

// These are the entries of Input_Redis without DB. The tables still cannot be shared, since a
// FieldTable is tied to one record type and its entries refer to that type's members.
const FieldTable<Input_MQTT>& json_fields(std::type_identity<Input_MQTT>) {
  static const FieldTable<Input_MQTT> table = {
      QVX_JSON_FIELD(Input_MQTT, Endpoint),
      QVX_JSON_FIELD(Input_MQTT, Port),
      QVX_JSON_FIELD(Input_MQTT, Username),
      QVX_JSON_FIELD(Input_MQTT, Password),
      QVX_JSON_FIELD(Input_MQTT, topic),
  };
  return table;
}

// Port is also an entry of the network sources. What kind of value it takes is settled by the
// member's type in each struct, not by the key.
const FieldTable<Input_SERIAL>& json_fields(std::type_identity<Input_SERIAL>) {
  static const FieldTable<Input_SERIAL> table = {
      QVX_JSON_FIELD(Input_SERIAL, Port),
      QVX_JSON_FIELD(Input_SERIAL, BaudRate),
      QVX_JSON_FIELD(Input_SERIAL, Parity),
      QVX_JSON_FIELD(Input_SERIAL, DataBits),
      QVX_JSON_FIELD(Input_SERIAL, StopBits),
      QVX_JSON_FIELD(Input_SERIAL, ReadTimeoutMs),
  };
  return table;
}

// Host and RemoteDir are the keys here; an Endpoint or a topic, as the Redis and MQTT sections
// have, would match no entry of this table.
const FieldTable<Input_SFTP>& json_fields(std::type_identity<Input_SFTP>) {
  static const FieldTable<Input_SFTP> table = {
      QVX_JSON_FIELD(Input_SFTP, Host),
      QVX_JSON_FIELD(Input_SFTP, Port),
      QVX_JSON_FIELD(Input_SFTP, Username),
      QVX_JSON_FIELD(Input_SFTP, Password),
      QVX_JSON_FIELD(Input_SFTP, RemoteDir),
  };
  return table;
}

// Region and Endpoint are both bound, so a configuration may give the two together. The table does
// not make them exclude each other.
const FieldTable<Input_S3>& json_fields(std::type_identity<Input_S3>) {
  static const FieldTable<Input_S3> table = {
      QVX_JSON_FIELD(Input_S3, Region),
      QVX_JSON_FIELD(Input_S3, Key),
      QVX_JSON_FIELD(Input_S3, Secret),
      QVX_JSON_FIELD(Input_S3, Endpoint),
      QVX_JSON_FIELD(Input_S3, Bucket),
  };
  return table;
}

// Even a record with a single member has its own overload, because tables are looked up by type.
const FieldTable<Input_File>& json_fields(std::type_identity<Input_File>) {
  static const FieldTable<Input_File> table = {
      QVX_JSON_FIELD(Input_File, BaseDirectory),
  };
  return table;
}

// The members are InputRedis, InputSerial and so on, while the types have an underscore. Ignoring
// case does not ignore an underscore, so a key written Input_Redis does not match InputRedis.
const FieldTable<ImporterSettings>& json_fields(std::type_identity<ImporterSettings>) {
  // The source sections are all bound whatever Type holds, as one entry cannot depend on the value
  // of another. Choosing between them is left to the code that reads the record.
  static const FieldTable<ImporterSettings> table = {
      QVX_JSON_FIELD(ImporterSettings, Type),
      QVX_JSON_FIELD(ImporterSettings, InputRedis),
      QVX_JSON_FIELD(ImporterSettings, InputMQTT),
      QVX_JSON_FIELD(ImporterSettings, InputSerial),
      QVX_JSON_FIELD(ImporterSettings, InputSFTP),
      QVX_JSON_FIELD(ImporterSettings, InputS3),
      QVX_JSON_FIELD(ImporterSettings, InputFile),
  };
  return table;
}

// Mode_Storage has entries with these same two names. The pairs are separate, so a change meant
// for both modes has to be made in both tables.
const FieldTable<Mode_Continuous>& json_fields(std::type_identity<Mode_Continuous>) {
  static const FieldTable<Mode_Continuous> table = {
      QVX_JSON_FIELD(Mode_Continuous, Sync_freq),
      QVX_JSON_FIELD(Mode_Continuous, Max_async_freq),
  };
  return table;
}

const FieldTable<Mode_Storage>& json_fields(std::type_identity<Mode_Storage>) {
  static const FieldTable<Mode_Storage> table = {
      QVX_JSON_FIELD(Mode_Storage, Max_Rows),
      QVX_JSON_FIELD(Mode_Storage, Max_Secs),
      QVX_JSON_FIELD(Mode_Storage, Post_Event_Send_Time_secs),
      QVX_JSON_FIELD(Mode_Storage, Sync_freq),
      QVX_JSON_FIELD(Mode_Storage, Max_async_freq),
  };
  return table;
}

const FieldTable<NormalFaultDetection>& json_fields(std::type_identity<NormalFaultDetection>) {
  static const FieldTable<NormalFaultDetection> table = {
      QVX_JSON_FIELD(NormalFaultDetection, Enabled),
      QVX_JSON_FIELD(NormalFaultDetection, Sensitivity),
  };
  return table;
}

// Only the priority detection has a Channels entry. Its Enabled and Sensitivity are apart from
// those of the normal detection, and neither table falls back on the other.
const FieldTable<PriorityFaultDetection>& json_fields(std::type_identity<PriorityFaultDetection>) {
  static const FieldTable<PriorityFaultDetection> table = {
      QVX_JSON_FIELD(PriorityFaultDetection, Enabled),
      QVX_JSON_FIELD(PriorityFaultDetection, Sensitivity),
      QVX_JSON_FIELD(PriorityFaultDetection, Channels),
  };
  return table;
}

// The macro's first argument is the owning record and its second a member. NormalFaultDetection
// therefore means a member here, but the type in its own overload above.
const FieldTable<Alert_Detection>& json_fields(std::type_identity<Alert_Detection>) {
  static const FieldTable<Alert_Detection> table = {
      QVX_JSON_FIELD(Alert_Detection, NormalFaultDetection),
      QVX_JSON_FIELD(Alert_Detection, PriorityFaultDetection),
  };
  return table;
}

// The last entry is topic_prefix where Input_MQTT has topic. The names differ by more than case,
// so a topic key copied from the input section finds no entry here.
const FieldTable<Output_MQTT>& json_fields(std::type_identity<Output_MQTT>) {
  static const FieldTable<Output_MQTT> table = {
      QVX_JSON_FIELD(Output_MQTT, Endpoint),
      QVX_JSON_FIELD(Output_MQTT, Port),
      QVX_JSON_FIELD(Output_MQTT, Username),
      QVX_JSON_FIELD(Output_MQTT, Password),
      QVX_JSON_FIELD(Output_MQTT, topic_prefix),
  };
  return table;
}

// ExternalExporter has an Output_MQTT member as well. They are two members of two records, so each
// exporter carries its own MQTT settings.
const FieldTable<TessaryExporter>& json_fields(std::type_identity<TessaryExporter>) {
  static const FieldTable<TessaryExporter> table = {
      QVX_JSON_FIELD(TessaryExporter, Mode),
      QVX_JSON_FIELD(TessaryExporter, Output_MQTT),
  };
  return table;
}

// Hidden_ is just part of a member's name: the entry is made with the same macro as its neighbours
// and gets no special treatment in this table.
const FieldTable<PortelloExporter>& json_fields(std::type_identity<PortelloExporter>) {
  static const FieldTable<PortelloExporter> table = {
      QVX_JSON_FIELD(PortelloExporter, Enabled),
      QVX_JSON_FIELD(PortelloExporter, Force_DEVICE_ID),
      QVX_JSON_FIELD(PortelloExporter, Hidden_Forced_Internal_MQTT_Endpoint),
  };
  return table;
}

// The endpoints and the MQTT section stand side by side, so more than one can be filled whatever
// ExternalExporterType says.
const FieldTable<ExternalExporter>& json_fields(std::type_identity<ExternalExporter>) {
  static const FieldTable<ExternalExporter> table = {
      QVX_JSON_FIELD(ExternalExporter, ExternalExporterType),
      QVX_JSON_FIELD(ExternalExporter, Https_Post_Endpoint),
      QVX_JSON_FIELD(ExternalExporter, Output_Redis_Endpoint),
      QVX_JSON_FIELD(ExternalExporter, Output_MQTT),
  };
  return table;
}

// smtp_to_email_list and smtp_to_emailid are distinct keys, and one configuration can set both.
// The table gives neither of them precedence over the other.
const FieldTable<Email_Notification_Exporter>& json_fields(std::type_identity<Email_Notification_Exporter>) {
  static const FieldTable<Email_Notification_Exporter> table = {
      QVX_JSON_FIELD(Email_Notification_Exporter, smtp_host),
      QVX_JSON_FIELD(Email_Notification_Exporter, smtp_port),
      QVX_JSON_FIELD(Email_Notification_Exporter, smtp_username),
      QVX_JSON_FIELD(Email_Notification_Exporter, smtp_password),
      QVX_JSON_FIELD(Email_Notification_Exporter, smtp_from_emailid),
      QVX_JSON_FIELD(Email_Notification_Exporter, smtp_to_email_list),
      QVX_JSON_FIELD(Email_Notification_Exporter, smtp_to_emailid),
      QVX_JSON_FIELD(Email_Notification_Exporter, smtp_severity),
  };
  return table;
}

const FieldTable<NetworkConnection>& json_fields(std::type_identity<NetworkConnection>) {
  static const FieldTable<NetworkConnection> table = {
      QVX_JSON_FIELD(NetworkConnection, Network_SSID),
      QVX_JSON_FIELD(NetworkConnection, Network_pass),
  };
  return table;
}

// Eight of the twelve entries have the name of a record type with its own table above. The key
// goes with the member, so renaming such a type alone leaves the configuration's keys as they are.
const FieldTable<OutlaneSettings>& json_fields(std::type_identity<OutlaneSettings>) {
  static const FieldTable<OutlaneSettings> table = {
      QVX_JSON_FIELD(OutlaneSettings, Mode),
      QVX_JSON_FIELD(OutlaneSettings, DeviceName),
      QVX_JSON_FIELD(OutlaneSettings, SendRaw),
      QVX_JSON_FIELD(OutlaneSettings, OutputLocation),
      QVX_JSON_FIELD(OutlaneSettings, Mode_Continuous),
      QVX_JSON_FIELD(OutlaneSettings, Mode_Storage),
      QVX_JSON_FIELD(OutlaneSettings, Alert_Detection),
      QVX_JSON_FIELD(OutlaneSettings, TessaryExporter),
      QVX_JSON_FIELD(OutlaneSettings, PortelloExporter),
      QVX_JSON_FIELD(OutlaneSettings, ExternalExporter),
      QVX_JSON_FIELD(OutlaneSettings, Email_Notification_Exporter),
      QVX_JSON_FIELD(OutlaneSettings, NetworkConnection),
  };
  return table;
}

// NormalClassName is an entry of Computer_vision too. The value of a source and that of the whole
// section are kept apart, and these tables do not say which one prevails.
const FieldTable<Image_source>& json_fields(std::type_identity<Image_source>) {
  static const FieldTable<Image_source> table = {
      QVX_JSON_FIELD(Image_source, ID),
      QVX_JSON_FIELD(Image_source, AssetID),
      QVX_JSON_FIELD(Image_source, Rank),
      QVX_JSON_FIELD(Image_source, GroupID),
      QVX_JSON_FIELD(Image_source, NumClasses),
      QVX_JSON_FIELD(Image_source, Height),
      QVX_JSON_FIELD(Image_source, Width),
      QVX_JSON_FIELD(Image_source, NormalClassName),
  };
  return table;
}

const FieldTable<Computer_vision>& json_fields(std::type_identity<Computer_vision>) {
  static const FieldTable<Computer_vision> table = {
      QVX_JSON_FIELD(Computer_vision, IsBuildModel),
      QVX_JSON_FIELD(Computer_vision, TrainImageCount),
      QVX_JSON_FIELD(Computer_vision, Epochs),
      QVX_JSON_FIELD(Computer_vision, NormalClassName),
      QVX_JSON_FIELD(Computer_vision, PlannedCycleTime),
      QVX_JSON_FIELD(Computer_vision, ImageSources),
  };
  return table;
}

// Sections that single programs read into their own records.

const FieldTable<NormaraSettings>& json_fields(std::type_identity<NormaraSettings>) {
  // The tables above have no entry named for this record, so decoding a ConfigStruct does not
  // reach it. A program that needs these settings decodes this type itself.
  static const FieldTable<NormaraSettings> table = {
      QVX_JSON_FIELD(NormaraSettings, TrainingSecs),
      QVX_JSON_FIELD(NormaraSettings, IsBuildModel),
  };
  return table;
}

// The units stand only in the names. An entry sets no range, so a Cpu_percentage of 150 is not
// turned away by this table; limits have to be checked elsewhere.
const FieldTable<MonitoringAlertThreshold>& json_fields(std::type_identity<MonitoringAlertThreshold>) {
  static const FieldTable<MonitoringAlertThreshold> table = {
      QVX_JSON_FIELD(MonitoringAlertThreshold, Cpu_percentage),
      QVX_JSON_FIELD(MonitoringAlertThreshold, Memory_percentage),
      QVX_JSON_FIELD(MonitoringAlertThreshold, DiskUtilization_percentage),
      QVX_JSON_FIELD(MonitoringAlertThreshold, DiskUsage_percentage),
      QVX_JSON_FIELD(MonitoringAlertThreshold, NetworkTrafficUpload_MB_per_sec),
      QVX_JSON_FIELD(MonitoringAlertThreshold, NetworkTrafficDownload_MB_per_sec),
  };
  return table;
}

const FieldTable<SnmpDevice>& json_fields(std::type_identity<SnmpDevice>) {
  static const FieldTable<SnmpDevice> table = {
      QVX_JSON_FIELD(SnmpDevice, Device_Name),
      QVX_JSON_FIELD(SnmpDevice, Device_Type),
      QVX_JSON_FIELD(SnmpDevice, Device_IP),
      QVX_JSON_FIELD(SnmpDevice, SNMP_Community),
  };
  return table;
}

// Enabled and SNMP_Enabled_devices are bound independently: turning Enabled off does not by itself
// empty the device entry.
const FieldTable<NetworkingSettings>& json_fields(std::type_identity<NetworkingSettings>) {
  static const FieldTable<NetworkingSettings> table = {
      QVX_JSON_FIELD(NetworkingSettings, Enabled),
      QVX_JSON_FIELD(NetworkingSettings, SNMP_Enabled_devices),
  };
  return table;
}

// endpoint is lower case here and Endpoint in other records. Ignoring case they are the same word,
// but they never compete, since a key is matched within one record's table.
const FieldTable<ZookeeperSettings>& json_fields(std::type_identity<ZookeeperSettings>) {
  static const FieldTable<ZookeeperSettings> table = {
      QVX_JSON_FIELD(ZookeeperSettings, endpoint),
  };
  return table;
}

}  // namespace Configuration
