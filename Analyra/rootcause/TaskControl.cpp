/*
 * Runs root-cause analysis for the enabled groups: it logs in to the cloud, prepares the groups
 * and gives each prepared one a thread, returning once those threads have ended. The workers share
 * one context and one cloud stamp, both locals of that call, so the joins must come before it
 * returns. The run state is read and copied into the context there, so it has to be set
 * beforehand.
 */
#include "rootcause/TaskControl.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "Logging_Core/Logger.h"
#include "Logging_Core/Stop.h"
#include "rootcause/CloudStamp.h"
#include "rootcause/EngineContext.h"
#include "rootcause/GroupState.h"
#include "rootcause/Worker.h"
#include "rootcause/fileIO/Listing.h"

namespace Analyra::rootcause {

RootCauseEngine::RootCauseEngine(EngineSettings settings) : settings_(std::move(settings)) {
  // The task dereferences the cloud without a check, so a null one is replaced here.
  if (!settings_.cloud) settings_.cloud = std::make_shared<DisabledCloud>();
  if (!settings_.on_fatal) settings_.on_fatal = [](const std::string& text) { Logger::stop_program(1, text); };
}

bool RootCauseEngine::CheckModel(const std::string& group) const {
  // Only a file reported as not there means no model, so a store that
  // cannot be read for a moment never starts a training run.
  return fileIO::CheckModel(settings_.root, group);
}

Support::Status RootCauseEngine::RootCauseTaskControl(OutputList& output, std::stop_token stop) {
  const Config& config = settings_.config;
  CloudClient& cloud = *settings_.cloud;
  (void)cloud.GetAccessToken(stop);
  // Must follow the log-in, as the federated client's GetAccessToken puts the key of its own
  // settings back.
  cloud.SetProfileKey(config.General.APIkey);

  if (state_.train_flag) {
    if (auto st = fileIO::ClearTessary(settings_.root, state_.TESSARY); !st)
      Logger::ErrorLogger.Print("the Tessary output is not cleared: " + st.error().text);
  }
  const bool enabled = std::any_of(config.Health_groups.begin(), config.Health_groups.end(),
                                   [](const auto& g) { return g.RootCause.Enabled; });
  // No enabled group is a success with nothing to do; enabled groups of which none could be
  // prepared are a failure.
  if (!enabled) return {};
  Preparation prep = prepareGroups(settings_.root, config, state_.train_flag);
  if (prep.groups.empty()) return Support::Error::failure("no root-cause group could be started");

  CloudStamp stamp(*settings_.clock);
  EngineContext context;
  context.root = settings_.root;
  context.redisAddress = settings_.redisAddress;
  context.SplitCounter = config.AI_general.SplitCounter;
  context.AiFeedRate = config.AI_general.AiFeedRate;
  context.train = prep.train;
  context.run = state_;
  context.output = &output;
  context.cloud = &cloud;
  context.stamp = &stamp;
  context.clock = settings_.clock;
  context.sleeper = settings_.sleeper;
  context.console = settings_.console;

  std::vector<std::jthread> workers;
  workers.reserve(prep.groups.size());
  for (auto& group : prep.groups) {
    workers.emplace_back([this, &context, g = std::move(group)](std::stop_token token) mutable {
      if (auto st = RootcauseMain(std::move(g), context, token); !st) settings_.on_fatal(st.error().text);
    });
  }
  // Registered only once the vector is full: a stop already requested runs the callback at once,
  // and it walks the workers.
  std::stop_callback forward(stop, [&] {
    for (auto& w : workers) w.request_stop();
  });
  for (auto& w : workers) w.join();
  return {};
}

}  // namespace Analyra::rootcause
