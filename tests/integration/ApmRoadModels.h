#pragma once
// The model set that the APM road's kept-models start runs on: trained at
// build time by the learning engine's own training run (apm-road-models),
// in-process on the sample's first readings, and kept in the build tree.
// Its files are enciphered with the bus key of the fixed API key and the
// fixed device id below; a test installs them under the bus key of its
// own run (the device id is this machine's).

namespace apm_road_models {

// The API key of the agent roots of the APM road's cases.
inline constexpr const char* kApiKey = "apm-road-api-key-0123456789abcdef";
// The device id the kept set is enciphered for (an address reserved for
// documentation, with the APM edition's suffix).
inline constexpr const char* kDeviceId = "00:00:5e:00:53:01_NexiloPlus";
// The training cycles of the sample configuration as the cases set it.
inline constexpr int kTrainingCycles = 60;
// The folder of the kept set below the build tree.
inline constexpr const char* kFolder = "tests/integration/apm-road-model-set";
// The files of the set.
inline constexpr const char* kFiles[] = {"model_1", "model_2", "P_1", "P_2", "BMat_1", "BMat_2"};

}  // namespace apm_road_models
