#include "rootcause/Worker.h"

#include <atomic>
#include <string>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "SafeRedis_Core/BusWrapper.h"
#include "rootcause/CloudSync.h"
#include "rootcause/CycleMessage.h"
#include "rootcause/EndWatcher.h"
#include "rootcause/IntegrationInput.h"
#include "rootcause/fileIO/Writers.h"
#include "rootcause/signature/RootCause.h"

namespace Analyra::rootcause {

namespace worker {
namespace {

// The "data" log line of a cycle shows at most this much of its message.
constexpr std::size_t kMaxLoggedCycleBytes = 4096;

std::string logged(const std::string& text) {
  if (text.size() <= kMaxLoggedCycleBytes) return Logger::outside_text(text);
  return Logger::outside_text(std::string_view(text).substr(0, kMaxLoggedCycleBytes)) + " ... (cut)";
}

// A synchronisation builds the group's packets, copies of its tables and
// their log texts (megabytes for a large group) and frees them at its end;
// the worker's allocator would keep those pages for the rest of the run
// (they are this thread's own arena), so they are given back at once.
// Under a sanitizer its own allocator serves every block and glibc's heap
// is never set up: trimming it then is useless, and two workers trimming it
// at once race in its first set-up (a crash in the sanitizer builds).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QVX_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QVX_SANITIZER_ALLOCATOR 1
#endif
#endif
void releaseFreedMemory() {
#if defined(__GLIBC__) && !defined(QVX_SANITIZER_ALLOCATOR)
  (void)malloc_trim(0);
#endif
}

}  // namespace
}  // namespace worker

Support::Status RootcauseMain(PreparedGroup group, const EngineContext& e, std::stop_token stop,
                              const AnalysisStepFn& step) {
  auto& s = group.state;
  auto& a = s.arrays;
  const int gid = s.RCGroupID;
  const std::string groupID_string = std::to_string(gid);
  const int K = s.numChannels;
  SafeRedis::RedisClient r(e.redisAddress);

  csvIntegration integrationCSV;
  if (e.run.Integration) {
    if (auto st = initSetAllData(gid, integrationCSV, e.run.TEST_CASE_PATH); !st)
      return Support::Error::failure("root-cause group " + groupID_string + ": integration input: " + st.error().text);
    if (auto st = fileIO::WriteIntegrationHeaderGo(e.root, gid); !st)
      return Support::Error::failure("root-cause group " + groupID_string + ": integration result: " + st.error().text);
  }

  Logger::InfoLogger.Println("SplitCounter:", e.SplitCounter);
  const int32_t init = Signature::initRootCause(K, e.SplitCounter, group.CLUSTER_LIMIT, e.AiFeedRate,
                                                kRootCauseLevel, *group.rcVariable);
  if (init != Signature::E_RC_STATUS_SUCCESS) {
    Logger::ErrorLogger.Print("*****Error while initiating Root Cause Module*****");
    Logger::ErrorLogger.Println("Init Status Code: ", init);
    if (e.run.Integration) {
      const std::array<int32_t, 2> none{0, 0};
      if (auto st = fileIO::WriteIntegrationGo(e.root, init, 0, none, gid); !st)
        Logger::ErrorLogger.Print("group " + groupID_string + ": " + st.error().text);
      fileIO::integrationStopFlag = true;
    }
    return {};
  }

  // The cycle channel is subscribed in integration mode too, as the
  // watcher's wake-up goes there.
  auto sub = SafeRedis::Subscribe(r, cycleChannel(groupID_string), SafeRedis::Custom_decrypt);
  std::atomic<bool> engineStopped{false};
  // A cloud call under way ends on the task's stop and on QVX_END.
  std::stop_source cloudStop;
  std::stop_callback stopCloudCalls(stop, [&] { cloudStop.request_stop(); });
  SafeRedis::RedisClient rTest(e.redisAddress);
  std::jthread watcher(
      [&](std::stop_token t) { EndOfAI(engineStopped, groupID_string, rTest, *e.sleeper, t, &cloudStop); });
  e.stamp->touch();
  bool firstLoop = !e.train;

  int loopCounter = 0, badDataCounter = 0, dataCounter = 0, trainCounter = 0;
  bool firstCycle = true;
  // The bus's cycles are read into the decoder's buffers, kept from one
  // cycle to the next; the integration input comes as rows.
  CycleDecoder decoder;
  const AnalysisEnv env{&e, r, cloudStop.get_token()};

  auto badCycle = [&](std::size_t rows) {
    Logger::Info(badDataCounter, " len of dataslice: ", rows);
    (void)r.set("rcBadDataCounter", std::to_string(badDataCounter));
    ++badDataCounter;
  };
  auto integrationCompleted = [&] { *e.console << "Integration Completed" << std::endl; };

  for (;;) {
    if (stop.stop_requested()) return {};
    if (firstLoop || e.stamp->due()) {
      syncGroupModel(group, e, cloudStop.get_token());
      worker::releaseFreedMemory();
      firstLoop = false;
    }

    CycleRows rows;
    bool integrationDone = false;
    if (e.run.Integration) {
      auto got = getCSVSliceData(K, rows, integrationCSV);
      if (!got) return Support::Error::failure("root-cause group " + groupID_string + ": integration input: " +
                                               got.error().text);
      integrationDone = got.value();
      if (auto st = checkCycle(rows, K); !st && !rows.empty()) {
        Logger::ErrorLogger.Print("group " + groupID_string + ": cycle dropped: " + st.error().text);
        if (e.train) badCycle(rows.size());
        if (integrationDone) {
          integrationCompleted();
          return {};
        }
        continue;
      }
    } else {
      auto msg = SafeRedis::Subscriber(sub, SafeRedis::Custom_decrypt, stop);
      if (stop.stop_requested()) return {};
      if (engineStopped) break;
      if (!msg) {
        Logger::WarningLogger.Print("group " + groupID_string + ": no cycle can be received (" +
                                    Logger::outside_text(msg.error().text) + "); trying again");
        if (!e.sleeper->sleep_for(kReceiveBackoff, stop)) return {};
        continue;
      }
      auto paused = SafeRedis::Get(r, "RCPause", SafeRedis::Custom_decrypt);
      if (paused && paused.value() == "1") continue;
      (void)r.set("rcCounter", std::to_string(loopCounter));
      Logger::Info("Cycle Counter", loopCounter);
      Logger::Info("data ", worker::logged(msg.value()));
      auto decoded = decoder.decode(msg.value(), K);
      ++loopCounter;
      if (!decoded) {
        Logger::ErrorLogger.Print("group " + groupID_string + ": cycle dropped: " + decoded.error().text);
        if (e.train) badCycle(0);
        continue;
      }
    }
    const std::size_t n = e.run.Integration ? rows.size() : decoder.rows();
    auto row = [&](std::size_t i) {
      return e.run.Integration ? std::span<const float>(rows[i]) : decoder.row(i);
    };

    if (e.train && n != static_cast<std::size_t>(e.SplitCounter)) {
      badCycle(n);
      if (integrationDone) {
        integrationCompleted();
        return {};
      }
      continue;
    }

    const bool initiation = firstCycle && !e.train;
    for (std::size_t i = 0; i < n; ++i) {
      const bool last = i + 1 == n;
      bool trainingDone = false;
      if (!initiation) trainingDone = step(row(i), last, group, dataCounter, trainCounter, env);
      if (last) {
        if (initiation) {
          if (auto st = fileIO::StoreTessary(e.root, gid, {"Initiation Cycle", std::to_string(n)},
                                             e.run.TESSARY, dataCounter);
              !st)
            Logger::ErrorLogger.Print("group " + groupID_string + ": " + st.error().text);
        }
        firstCycle = false;
      }
      if (trainingDone) {
        if (e.run.PrintThreshold > 0) *e.console << "Training Complete" << std::endl;
        return {};
      }
      if (integrationDone) {
        integrationCompleted();
        return {};
      }
    }
    // A cycle of no rows reaches no row's check.
    if (integrationDone) {
      integrationCompleted();
      return {};
    }
  }

  Logger::Info("End of Engine Detected");
  Logger::Info("loopCounter", loopCounter);
  Logger::Info("badDataCounter", badDataCounter);
  // Before the second training period has ended the library holds no
  // Normal type; saving one would make the next start infer against it.
  if (a.length[Signature::E_RC_SINGATUREINFO_LEN] >= 1 && a.signatureInfo[0] > 0) {
    if (auto st = saveNormalType(e.root, group); !st) {
      Logger::ErrorLogger.Print("group " + groupID_string + ": the Normal type is not saved: " + st.error().text);
    } else if (a.meta[0] < kMatureWaveCount) {
      Logger::WarningLogger.Print("group " + groupID_string + ": the Normal type was saved with " +
                                  std::to_string(a.meta[0]) + " periods and is not yet mature (" +
                                  std::to_string(kMatureWaveCount) + " make it so)");
    }
  } else {
    Logger::WarningLogger.Print("group " + groupID_string +
                                ": no model was saved: no training period has completed; the next start trains again");
  }
  return {};
}

}  // namespace Analyra::rootcause
