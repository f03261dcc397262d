/*
 * Runs the one-off jobs asked for on the command line: showing bounds, deleting a type, pulling
 * from the cloud, and posting or comparing types. check_tool_arguments belongs before them, since
 * it tests the form of the arguments and runPostOrDtw does not test its type text again. Delete
 * and post find the health group that holds the type, fetch the cloud's list of that group, and
 * only then change the local model files. A type that is not found is logged and the job still
 * returns success; a failed read, write or cloud step comes back as an error.
 */
#include "ToolModes.h"

#include <algorithm>
#include <cstdint>

#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "Support_Core/NumberText.h"
#include "rootcause/CloudPost.h"
#include "rootcause/CloudTypes.h"
#include "rootcause/federated/LocalModel.h"
#include "rootcause/federated/Pull.h"
#include "rootcause/fileIO/Bounds.h"
#include "rootcause/fileIO/Listing.h"
#include "rootcause/fileIO/Merge.h"
#include "rootcause/fileIO/Packets.h"
#include "rootcause/fileIO/Readers.h"
#include "rootcause/fileIO/Writers.h"

namespace Analyra {

namespace tool_modes {
namespace {

bool digits(std::string_view text) {
  // The test for empty text is needed because all_of is true on an empty range.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Nine digits at most keeps the number within 32 bits: the largest is 999999999, below 2147483647.
bool typeText(std::string_view text) { return text == "Normal" || (digits(text) && text.size() <= 9); }

// The store's ID text of a type argument ("Normal" is "0").
std::string storeID(const std::string& type) {
  if (type == "Normal") return "0";
  // Parsing and printing again drops leading zeros, so "007" becomes "7".
  auto v = Support::parse_i64(type);
  return v ? std::to_string(v.value()) : type;
}


Support::Status writeComparisons(const std::filesystem::path& root, const federated::LocalModel& m) {
  auto packets = federated::packetsOf(m, true);
  if (!packets) return packets.error();
  return fileIO::CreateDTWZScoreMatrix(root, packets.value(), m.groupID);
}

}  // namespace
}  // namespace tool_modes

Support::Result<GroupType> split_group_type(std::string_view arg) {
  // The split is at the first dash, so "2-1-3" gives group "2" and type "1-3", which the type
  // check then refuses. "-5" has an empty group and is refused too.
  const auto dash = arg.find('-');
  if (dash == std::string_view::npos) return Support::Error::failure("it has no \"-\" between group and type");
  GroupType out{std::string(arg.substr(0, dash)), std::string(arg.substr(dash + 1))};
  const auto g = Support::parse_i64(out.group);
  // The digit test also rules out a sign. The upper limit matters to later code: runBounds casts
  // the group to int, and runDelete multiplies it into a cloud ID.
  if (!tool_modes::digits(out.group) || !g || g.value() > INT32_MAX)
    return Support::Error::failure("the group is not a decimal number");
  if (!tool_modes::typeText(out.type))
    return Support::Error::failure("the type is neither a decimal number nor Normal");
  return out;
}

// Checks form only; whether the group or type exists is found out by the job itself. Empty texts
// are passed over, as they mean that the switch was not given.
Support::Status check_tool_arguments(const RunState& s) {
  const std::pair<const char*, const std::string*> pairs[] = {{"bounds", &s.RCBoundID}, {"delete", &s.DeleteID}};
  for (auto [name, value] : pairs) {
    if (value->empty()) continue;
    if (auto parts = split_group_type(*value); !parts)
      return Support::Error::failure("invalid value " + Logger::outside_text(*value) + " for flag -" + name + ": " +
                                     parts.error().text);
  }
  if (s.POST && !tool_modes::typeText(s.POST_ID))
    return Support::Error::failure("invalid value " + Logger::outside_text(s.POST_ID) +
                                   " for flag -post: the type is neither a decimal number nor Normal");
  return {};
}

Support::Status runBounds(const ToolContext& c) {
  auto parts = split_group_type(c.state->RCBoundID);
  if (!parts) return parts.error();
  const std::string id = tool_modes::storeID(parts.value().type);
  // Type 0 has two names: its folder is "Normal" but its meta row carries "0". So "2-Normal" and
  // "2-0" both read the folder Normal and look for row "0".
  const std::string folder = id == "0" ? "Normal" : id;
  const std::string& g = parts.value().group;
  auto sig = fileIO::GetOneModelInfo(c.root, "signature.csv", folder, g);
  if (!sig) return sig.error();
  auto stats = fileIO::GetOneModelInfo(c.root, "stats.csv", folder, g);
  if (!stats) return stats.error();
  // The value is taken without a test because split_group_type has already shown that the group
  // parses and fits in an int.
  auto meta = fileIO::GetMetaInfo(c.root, static_cast<int>(Support::parse_i64(g).value()));
  if (!meta) return meta.error();
  const auto& rows = meta.value().metaE;
  // Empty rows are skipped before the first cell is read. The column count has to be checked next,
  // before the coefficient's cell is indexed.
  auto row = std::find_if(rows.begin(), rows.end(), [&](const fileIO::MetaRow& r) { return !r.empty() && r[0] == id; });
  if (row == rows.end()) return Support::Error::failure("bounds: group " + g + " has no meta row of type " + id);
  if (row->size() < fileIO::kMetaColumns)
    return Support::Error::failure("bounds: the meta row of type " + id + " has fewer than seven columns");
  auto coeff = fileIO::InterToFloat32(nlohmann::json((*row)[fileIO::kMetaStatsCoeff]));
  if (!coeff) return Support::Error::failure("bounds: statsCoeff of type " + id + ": " + coeff.error().text);
  return fileIO::CalculateBound(*c.out, sig.value(), stats.value(), static_cast<int>(sig.value().size()),
                                coeff.value());
}

Support::Status runDelete(const ToolContext& c) {
  const std::string& arg = c.state->DeleteID;
  auto parts = split_group_type(arg);
  if (!parts) return parts.error();
  const int64_t gn = Support::parse_i64(parts.value().group).value();
  const std::string t = parts.value().type;
  const Configuration::HealthGroup* entry = nullptr;
  // The Normal type cannot be deleted: "2-Normal" and "2-0" skip the search, leave `entry` null
  // and are reported as not found.
  if (tool_modes::storeID(t) != "0") {
    for (const auto& e : c.config->Health_groups) {
      if (e.GroupID != gn) continue;
      auto has = fileIO::RCIDinGroup(c.root, std::to_string(e.GroupID), t);
      if (!has) return has.error();
      if (has.value()) {
        entry = &e;
        break;
      }
    }
  }
  if (!entry) {
    Logger::ErrorLogger.Print(std::string(kTypeNotFound) + Logger::outside_text(arg));
    return {};
  }
  const std::string gid = std::to_string(entry->GroupID);
  c.cloud->GetAccessToken();
  federated::CloudListing listing = c.cloud->GetAllRC(gid);
  // The group is folded into the cloud's ID, so equal type numbers in different groups stay
  // distinct there. The type parses at this point, because `entry` is set only for types other
  // than Normal, which are plain digits.
  const std::string cloudID = std::to_string(gn * federated::kCloudIdFactor + Support::parse_i64(t).value());
  const auto found = listing.ptid.find(cloudID);
  const std::string rootID = found == listing.ptid.end() ? std::string() : found->second;
  std::string shown = "[";
  shown += Logger::outside_text(rootID);
  shown += "]";
  Logger::InfoLogger.Println("rootIDArray", shown);
  const fileIO::Packet request = {{"rootID", rootID}};
  Logger::InfoLogger.Println("deletePacket", fileIO::packetLogText(request));
  // Deleted here while the cloud still holds it, the type would come back
  // with the next synchronisation.
  const std::string kept = "; type " + t + " of group " + gid + " is kept here";
  // The order of the tests matters. A switched-off cloud comes first, as its missing list must not
  // stop a local deletion. The empty rootID is caught before DeleteRC, so no request goes out
  // without an ID. DeleteRC itself runs inside the last condition, and its success falls through
  // to the local part.
  if (c.cloud->DISABLED()) {
    Logger::WarningLogger.Print("DeleteRC Main: the cloud is off; type " + cloudID + " is deleted here only");
  } else if (!listing.ok) {
    return Support::Error::failure("DeleteRC Main: no list came from the cloud, so it may still hold type " + cloudID +
                                   kept);
  } else if (rootID.empty()) {
    Logger::WarningLogger.Print("DeleteRC Main: the cloud lists no type " + cloudID +
                                "; nothing is deleted in the cloud");
  } else if (!c.cloud->DeleteRC(request, listing.hashID)) {
    return Support::Error::failure("DeleteRC Main: the cloud did not delete type " + cloudID + " and still holds it" +
                                   kept);
  }
  // What the cloud still lists, this type left out; malformed records count.
  fileIO::PacketList cloudTypes = federated::listedIDs(listing.ptid, entry->GroupID);
  // The list was fetched before the deletion and can still name the type. Left in, it would reach
  // CheckForDelete as something the cloud holds.
  std::erase_if(cloudTypes, [&](const fileIO::Packet& p) {
    return fileIO::InterToString(fileIO::packetValue(p, "ID")) == tool_modes::storeID(t);
  });

  auto loaded = federated::loadLocalModel(c.root, *entry, *c.config);
  if (!loaded) return loaded.error();
  federated::LocalModel& m = loaded.value();
  Logger::InfoLogOnly.Println("local packet: DeleteRC Main: Pre Check For Delete: ", federated::packetsText(m.packets));
  Logger::InfoLogOnly.Println("cloud packet: DeleteRC Main: Pre Check For Delete: ", federated::packetsText(cloudTypes));
  // Without a list this point is reached only with the cloud off; there is then nothing to compare
  // with, and only the local files of the type are removed.
  if (listing.ok) {
    auto deleted = fileIO::CheckForDelete(c.root, m.packets, cloudTypes, m.model.metaE, gid, c.state->rc.DISABLED);
    if (!deleted) return deleted.error();
  }
  return fileIO::LocalRCFileDelete(c.root, gid, tool_modes::storeID(t));
}

Support::Status runPull(const ToolContext& c) {
  c.cloud->GetAccessToken();
  federated::PullSettings s;
  s.root = c.root;
  s.config = c.config;
  s.DISABLED = c.state->rc.DISABLED;
  s.sleeper = c.sleeper;
  return federated::TessaryPullFromCloud(c.state->PULL_MERGE, c.state->PULL_POST, *c.cloud, s);
}

// Does two jobs. Without -post it writes the comparison files of the groups; with it, one type is
// found, the local model is merged with the cloud's types if needed, the type is posted, and the
// comparison files follow if -dtw was given too.
Support::Status runPostOrDtw(const ToolContext& c) {
  c.cloud->GetAccessToken();
  const RunState& s = *c.state;
  if (!s.POST) {
    for (const auto& e : c.config->Health_groups) {
      // Groups that are disabled or have no model are passed over quietly, but a model that fails
      // to load ends the run, and later groups get no files.
      if (!e.RootCause.Enabled || !fileIO::CheckModel(c.root, std::to_string(e.GroupID))) continue;
      auto m = federated::loadLocalModel(c.root, e, *c.config);
      if (!m) return m.error();
      if (auto st = tool_modes::writeComparisons(c.root, m.value()); !st) return st;
    }
    return {};
  }
  const Configuration::HealthGroup* entry = nullptr;
  for (const auto& e : c.config->Health_groups) {
    if (!e.RootCause.Enabled) continue;
    // The argument of -post names no group, so the first enabled group in configuration order that
    // holds the ID is used: with type 3 in two groups, the one listed first is posted.
    auto has = fileIO::RCIDinGroup(c.root, std::to_string(e.GroupID), s.POST_ID);
    if (!has) return has.error();
    if (has.value()) {
      entry = &e;
      break;
    }
  }
  if (!entry) {
    Logger::ErrorLogger.Print(std::string(kTypeNotFound) + Logger::outside_text(s.POST_ID));
    return {};
  }
  auto loaded = federated::loadLocalModel(c.root, *entry, *c.config);
  if (!loaded) return loaded.error();
  federated::LocalModel& m = loaded.value();
  federated::CloudListing listing = c.cloud->GetAllRC(m.groupID);
  // Going on without a list would look like a cloud with no types, and the merge below would be
  // skipped. Only a switched-off cloud may pass without one.
  if (!listing.ok && !c.cloud->DISABLED())
    return Support::Error::failure("post: no list of group " + m.groupID + " came from the cloud; type " +
                                   Logger::outside_text(s.POST_ID) + " is not posted");
  const fileIO::PacketList cloudTypes = rootcause::usableCloudTypes(listing.packets, m.K, m.gid);
  const auto verified = std::count_if(m.packets.begin(), m.packets.end(), [](const fileIO::Packet& p) {
    return fileIO::InterToString(fileIO::packetValue(p, "CloudVerified")) == "1";
  });
  bool merged = false;
  // Only the counts are compared: 2 verified types here against 3 usable ones in the cloud starts
  // a merge, 3 against 3 does not.
  if (static_cast<std::size_t>(verified) < cloudTypes.size()) {
    std::vector<int64_t> ids;
    fileIO::CombineResult r = fileIO::UpdateAndCombinePackets(cloudTypes, m.packets, ids);
    // Loads the merged packets into the model's arrays and meta rows before the first write, so a
    // merge that does not fit ends the job before the model files are rewritten.
    if (auto st = fileIO::PacektToPointers(r.local, m.model.arrays, m.model.metaE, m.K, s.rc.DISABLED); !st)
      return Support::Error::failure("post: group " + m.groupID + ": the merge with the cloud's types cannot be stored: " +
                                     st.error().text);
    // The merged model with its meta rows, so that no type folder is left
    // without meta.csv should the post fail.
    if (auto st = federated::writeLocalModel(c.root, m, static_cast<int>(r.local.size()) + 1); !st) return st;
    // Goes by the merged meta rows, so it has to follow both the conversion and the write above.
    if (auto st = fileIO::RemoveUnlistedTypeFolders(c.root, m.gid, m.model.metaE); !st) return st;
    // The packets are moved only now because the write above still needed their number. From here
    // m.packets and the model describe the same merged types.
    m.packets = std::move(r.local);
    merged = true;
  }
  // The search comes after the merge because the merge can give a type another ID. If it is not
  // found, nothing is posted, but merged files already written stay.
  auto [single, found] = fileIO::GetSinglePacket(m.packets, tool_modes::storeID(s.POST_ID));
  if (!found) {
    Logger::ErrorLogger.Print(kPacketNotFound);
    if (merged)
      Logger::ErrorLogger.Print("type " + Logger::outside_text(s.POST_ID) +
                                " took another ID in the merge with the cloud's types (see the group's meta.csv files)");
    return {};
  }
  auto posted = rootcause::postAndMark(*c.cloud, single, listing.hashID, m.groupID, m.model.metaE, m.packets);
  if (!posted) return posted.error();
  if (posted.value().ok) {
    // The meta rows are saved again only when the cloud took the type, so a refused post leaves
    // the stored rows as they were.
    if (auto st = fileIO::WriteMetaGo(c.root, m.model.metaE, m.gid, false); !st) return st;
  }
  if (s.DTW) {
    if (auto st = tool_modes::writeComparisons(c.root, m); !st) return st;
  }
  // A refusal is reported last, so that the comparison files asked for with -dtw are written even
  // then. An error from postAndMark, in contrast, has already ended the job above.
  if (!posted.value().ok)
    return Support::Error::failure("post: type " + Logger::outside_text(s.POST_ID) + " of group " + m.groupID +
                                   " was not taken by the cloud; it stays unverified");
  return {};
}

}  // namespace Analyra
