#include "rootcause/CloudSync.h"

#include <algorithm>

#include "Logging_Core/Logger.h"
#include "rootcause/ClusterMerge.h"
#include "rootcause/fileIO/Packets.h"

namespace Analyra::rootcause {

void syncGroupModel(PreparedGroup& group, const EngineContext& e) {
  auto& s = group.state;
  auto& a = s.arrays;
  const std::string g = std::to_string(s.RCGroupID);
  CloudListing cloud = e.cloud->GetAllRC(g);
  Logger::Info("RC from Cloud: ", packetsText(cloud.packets));
  fileIO::ReorderPacketByID(cloud.packets);
  Logger::Info("Reorder Cloud: ", packetsText(cloud.packets));
  // The types the arrays hold that have a meta row (a training run has
  // none until its Normal type is saved).
  const int types = std::min<int>(a.length[Signature::E_RC_SINGATUREINFO_LEN], static_cast<int>(s.metaExternal.size()));
  auto local = fileIO::CreateLocalPacket(a.signature, a.signatureInfo, a.stats, s.metaExternal, types, s.numChannels);
  if (local) {
    Logger::Info("local Packet: ", packetsText(local.value()));
  } else {
    Logger::ErrorLogger.Print("group " + g + ": no local packets: " + local.error().text);
  }
  if (cloud.ok) {
    Logger::WarningLogger.Print("group " + g + ": the cloud's types are not merged into the device's model");
  }
  e.stamp->touch();
}

}  // namespace Analyra::rootcause
