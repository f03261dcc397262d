#pragma once
// modelAvailable as a pure function: from what the configuration says and
// which model files exist, training or execution, and the texts that tell it.

#include <optional>
#include <string>
#include <vector>

namespace launcher {

struct ModeInputs {
  bool CV = false;                      // the vision edition
  bool vision_is_build_model = false;   // ComputerVision.IsBuildModel
  bool vision_model_present = false;    // the first image source's model file (false: no source)
  bool is_build_model = false;          // AI_general.IsBuildModel
  bool model_present = false;           // data/models/model_1
  bool root_cause_present = false;      // data/roots/1/types/Normal/signature.csv
  bool root_cause_enabled = false;      // some health group has RootCause.Enabled
  int mode = 0;                         // Outlane.TessaryExporter.Mode
};

// The process-wide flags the decision carries from one call to the next.
struct ModeFlags {
  bool RC_enabled = false;
  bool RootCause_train = false;
  bool Build_mode = false;
};

struct ModeDecision {
  ModeFlags flags;
  bool models_missing = false;        // "Model files missing. Setting to Training mode." is due
  // The learning engine's training run is due: its models are asked for
  // (IsBuildModel) or missing. When only the root-cause Normal type is
  // missing the engine's models are kept and only the root cause trains.
  bool engine_training = false;
  std::string printed;                // the row's first text, for standard output
  std::vector<std::string> logged;    // the row's texts for the log (level Info)
};

ModeDecision model_available(const ModeInputs& in, ModeFlags flags);

}  // namespace launcher
