#include "ModelFit.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "SafeRedis_Core/ModelFile.h"

namespace launcher {

Support::Status models_fit(const std::string& dir, const ModelShape& shape, const std::string& bus_key) {
  if (shape.split_counter < 1) return {};
  // The groups in the engine's order: by the first channel of each.
  std::vector<std::int32_t> groups;
  std::vector<long> members;
  for (const auto& c : shape.channels) {
    auto it = std::find(groups.begin(), groups.end(), c.Group);
    if (it == groups.end()) {
      groups.push_back(c.Group);
      members.push_back(1);
    } else {
      ++members[static_cast<std::size_t>(it - groups.begin())];
    }
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::int64_t rows = static_cast<std::int64_t>(members[g]) * shape.split_counter;
    // A window longer than any file the engine reads cannot have been trained.
    if (rows > std::numeric_limits<long>::max()) return Support::Error::failure("a window of " + std::to_string(rows) + " rows");
    auto model = SafeRedis::read_model_file(dir + "model_" + std::to_string(groups[g]), bus_key,
                                            static_cast<long>(rows), members[g]);
    if (!model) return model.error();
  }
  if (shape.bounds_limit) {
    auto limits = SafeRedis::read_model_file(dir + "bound_limit", bus_key, static_cast<long>(shape.channels.size()), 2);
    if (!limits) return limits.error();
  }
  return {};
}

}  // namespace launcher
