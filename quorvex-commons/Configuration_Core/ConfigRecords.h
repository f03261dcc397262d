#pragma once
// The records of config/config.json: one type per section and per nested
// object. Members carry the exact key names of the file (misspellings
// included) because the decoder matches keys to member names. Types follow
// the file's value types: integer -> int32_t, number -> double, text ->
// std::string, flag -> bool, list -> std::vector. Everything starts at zero
// except the presets noted below.
//
// Where a member has the name of its own type it is declared with the
// qualified type name, so the member does not change what the name means
// inside the record.

#include <cstdint>
#include <string>
#include <vector>

namespace Configuration {

// Section `General`: the device.
struct GeneralSettings {
  std::string Device;
  std::string FwVersion;
  bool APM = false;
  bool Security = false;
  std::string APIkey;  // secret: never logged
  std::string Activation_Base_Url;
  double Default_LAT = 0;
  double Default_LON = 0;
  std::string Location_Name;
  bool Hidden_Featrix_Record = false;  // preset
  std::string Excluded_Internal_Ports;
  std::string Excluded_External_Ports;
  std::string Excluded_IPAdress;
};

// Section `AI_general`: learning and feed timing.
struct AiGeneralSettings {
  std::int32_t InitialPeriodSecs = 0;  // a count of feed messages
  std::int32_t SplitCounter = 0;
  std::int32_t TrainingSecs = 0;  // a count of training cycles
  std::int32_t AiFeedRate = 0;    // milliseconds
  std::int32_t HealthScoreDelay = 0;
  // Feed periods without a new reading after which the learning engine
  // takes a channel as stale.
  std::int32_t StalePeriods = 5;  // preset
  bool BoundsLimit = false;
  bool IsBuildModel = false;
  double SmallThreshold = 0;
};

// Section `AI_Alg2`: the score-based algorithm.
struct AiAlg2Settings {
  bool IsBuildModel = false;
  std::int32_t TrainingRows = 0;
  double Score1Weight = 0;
  double Score1Sensitivity = 0;
  double Score2Weight = 0;
  double Score3Weight = 0;
  double Score3Bandwidth = 0;
  double Score4Weight = 0;
  double Score4PercentageError = 0;
  std::int32_t Score4Window = 0;
};

// `Advanced` of a health group.
struct Advanced {
  std::int32_t RL = 0;
  std::int32_t PdM = 0;
  double K = 0;
};

// `RootCause` of a health group.
struct RootCause {
  bool Enabled = false;
  std::string CycleTagType;  // "Accumulative" or "Non-Accumulative"
  std::string CycleTagName;  // a sensor id
  std::int32_t ClusterLimit = 0;
};

// One entry of `Health_groups`.
struct HealthGroup {
  std::int32_t GroupID = 0;
  std::string GroupName;
  std::int32_t Hysteresis = 0;
  std::int32_t Hysteresis2 = 0;
  double Intensity = 0;
  double Memory = 0;
  double Noise = 0;
  double Aging = 0;
  std::int32_t DTNM = 0;  // days
  Configuration::Advanced Advanced;
  Configuration::RootCause RootCause;
};

// One feature step of a channel.
struct FE_order {
  std::int32_t FuncID = 0;
  std::vector<double> FuncParam;
};

// One entry of `Channels` (also used by `Closed_loop.Channels`).
struct Channel {
  std::int32_t ChanId = 0;
  std::string ChanName;
  std::int32_t Group = 0;
  std::int32_t GroupRank = 0;
  std::int32_t SampleRate = 0;  // milliseconds
  std::vector<Configuration::FE_order> FE_order;
  std::string InputLocation;  // host:port
  std::string AILocation;     // host:port
  std::int32_t SensID = 0;
  std::string SensName;
  double MeanCalGain = 0;
  double StdCalGain = 0;
  double SigmaWarn = 0;
  double SigmaAlert = 0;
  std::int32_t BinCount = 0;
  double Min = 0;
  double Max = 0;
  bool Dependent_variable = false;
  double Setpoint = 0;
};

// Section `Closed_loop`.
struct ClosedLoopSettings {
  bool Enabled = false;
  double Proportional_Gain = 0;
  double Intergral_Gain = 0;
  double Derivative_Gain = 0;
  std::int32_t Group = 0;
  std::vector<Channel> Channels;
};

// `Importer.InputRedis`; Port and DB are text in the file.
struct Input_Redis {
  std::string Endpoint;
  std::string Port;
  std::string DB;
  std::string Username;
  std::string Password;  // secret
  std::string topic;
};

// `Importer.InputMQTT`; Port is text in the file.
struct Input_MQTT {
  std::string Endpoint;
  std::string Port;
  std::string Username;
  std::string Password;  // secret
  std::string topic;
};

// `Importer.InputSerial`.
struct Input_SERIAL {
  std::string Port;
  std::int32_t BaudRate = 0;
  std::string Parity;
  std::int32_t DataBits = 0;
  double StopBits = 0;
  std::int32_t ReadTimeoutMs = 0;
};

// `Importer.InputSFTP`.
struct Input_SFTP {
  std::string Host;
  std::int32_t Port = 0;
  std::string Username;
  std::string Password;  // secret
  std::string RemoteDir;
};

// `Importer.InputS3`.
struct Input_S3 {
  std::string Region;
  std::string Key;
  std::string Secret;  // secret
  std::string Endpoint;
  std::string Bucket;
};

// `Importer.InputFile`.
struct Input_File {
  std::string BaseDirectory;
};

// Section `Importer`: the intake source.
struct ImporterSettings {
  std::string Type;
  Input_Redis InputRedis;
  Input_MQTT InputMQTT;
  Input_SERIAL InputSerial;
  Input_SFTP InputSFTP;
  Input_S3 InputS3;
  Input_File InputFile;
};

// `Outlane.Mode_Continuous` (milliseconds).
struct Mode_Continuous {
  double Sync_freq = 0;
  double Max_async_freq = 0;
};

// `Outlane.Mode_Storage`.
struct Mode_Storage {
  std::int32_t Max_Rows = 0;
  std::int32_t Max_Secs = 0;
  std::int32_t Post_Event_Send_Time_secs = 0;
  double Sync_freq = 0;
  double Max_async_freq = 0;
};

struct NormalFaultDetection {
  bool Enabled = false;
  std::string Sensitivity;
};

struct PriorityFaultDetection {
  bool Enabled = false;
  std::string Sensitivity;
  std::vector<std::string> Channels;
};

// `Outlane.Alert_Detection`.
struct Alert_Detection {
  Configuration::NormalFaultDetection NormalFaultDetection;
  Configuration::PriorityFaultDetection PriorityFaultDetection;
};

// `Output_MQTT` of `TessaryExporter` and `ExternalExporter`.
struct Output_MQTT {
  std::string Endpoint;
  std::int32_t Port = 0;
  std::string Username;
  std::string Password;  // secret
  std::string topic_prefix;
};

struct TessaryExporter {
  std::int32_t Mode = 0;
  Configuration::Output_MQTT Output_MQTT;
};

struct PortelloExporter {
  bool Enabled = false;
  std::string Force_DEVICE_ID;
  std::string Hidden_Forced_Internal_MQTT_Endpoint;
};

struct ExternalExporter {
  std::string ExternalExporterType;
  std::string Https_Post_Endpoint;
  std::string Output_Redis_Endpoint;
  Configuration::Output_MQTT Output_MQTT;
};

// `Outlane.Email_Notification_Exporter`; empty settings are filled from the
// QUORVEX_EMAIL_* environment by the loader.
struct Email_Notification_Exporter {
  std::string smtp_host;
  std::int32_t smtp_port = 0;
  std::string smtp_username;
  std::string smtp_password;  // secret
  std::string smtp_from_emailid;
  std::string smtp_to_email_list;
  std::string smtp_to_emailid;
  std::string smtp_severity;
};

// `Outlane.NetworkConnection`.
struct NetworkConnection {
  std::string Network_SSID;
  std::string Network_pass;  // secret
};

// Section `Outlane`: output settings.
struct OutlaneSettings {
  std::int32_t Mode = 0;
  std::string DeviceName;
  bool SendRaw = true;  // preset
  std::string OutputLocation;  // host:port
  Configuration::Mode_Continuous Mode_Continuous;
  Configuration::Mode_Storage Mode_Storage;
  Configuration::Alert_Detection Alert_Detection;
  Configuration::TessaryExporter TessaryExporter;
  Configuration::PortelloExporter PortelloExporter;
  Configuration::ExternalExporter ExternalExporter;
  Configuration::Email_Notification_Exporter Email_Notification_Exporter;
  Configuration::NetworkConnection NetworkConnection;
};

// One entry of `ComputerVision.ImageSources`.
struct Image_source {
  std::int32_t ID = 0;
  std::string AssetID;
  std::int32_t Rank = 0;
  std::int32_t GroupID = 0;
  std::int32_t NumClasses = 0;
  std::int32_t Height = 0;
  std::int32_t Width = 0;
  std::string NormalClassName;
};

// Section `ComputerVision`.
struct Computer_vision {
  bool IsBuildModel = false;
  std::int32_t TrainImageCount = 0;
  std::int32_t Epochs = 0;
  std::string NormalClassName;
  double PlannedCycleTime = 0;
  std::vector<Image_source> ImageSources;
};

// ---------------------------------------------------------------------------
// Sections that a single program reads into its own record. They are not
// part of ConfigStruct; their types and field tables live here so every
// reader decodes them the same way.

// Section `Normara`.
struct NormaraSettings {
  std::int32_t TrainingSecs = 0;
  bool IsBuildModel = false;
};

// Section `Monitoring_Alert_Threshold` (0: use the learned bounds).
struct MonitoringAlertThreshold {
  std::int32_t Cpu_percentage = 0;
  std::int32_t Memory_percentage = 0;
  std::int32_t DiskUtilization_percentage = 0;
  std::int32_t DiskUsage_percentage = 0;
  std::int32_t NetworkTrafficUpload_MB_per_sec = 0;
  std::int32_t NetworkTrafficDownload_MB_per_sec = 0;
};

// One entry of the top-level `SNMP_Enabled_Devices` and of
// `Networking.SNMP_Enabled_devices`.
struct SnmpDevice {
  std::string Device_Name;
  std::string Device_Type;
  std::string Device_IP;
  std::string SNMP_Community;  // secret
};

// Section `Networking`.
struct NetworkingSettings {
  bool Enabled = false;
  std::vector<SnmpDevice> SNMP_Enabled_devices;
};

// Section `zookeeper`.
struct ZookeeperSettings {
  std::string endpoint;  // host:port
};

}  // namespace Configuration
