#include "Configuration_Core/UntakenMembers.h"

#include "Configuration_Core/Configuration.h"
#include "Configuration_Core/JsonBinder.h"

namespace Configuration {
namespace untaken_members_file {
namespace {

// The sections that a single program reads into a record of its own. A
// section new to any reader goes here (or into ConfigStruct), or it is
// warned about as taken by none.
struct SingleReaderSections {
  NormaraSettings Normara;
  MonitoringAlertThreshold Monitoring_Alert_Threshold;
  std::vector<SnmpDevice> SNMP_Enabled_Devices;
  NetworkingSettings Networking;
  ZookeeperSettings zookeeper;
};

const FieldTable<SingleReaderSections>& json_fields(std::type_identity<SingleReaderSections>) {
  static const FieldTable<SingleReaderSections> table = {
      QVX_JSON_FIELD(SingleReaderSections, Normara),
      QVX_JSON_FIELD(SingleReaderSections, Monitoring_Alert_Threshold),
      QVX_JSON_FIELD(SingleReaderSections, SNMP_Enabled_Devices),
      QVX_JSON_FIELD(SingleReaderSections, Networking),
      QVX_JSON_FIELD(SingleReaderSections, zookeeper),
  };
  return table;
}

}  // namespace
}  // namespace untaken_members_file

Support::Result<UntakenMembers> untaken_members(std::string_view text) {
  auto tree = parse_json(text);
  if (!tree.ok()) return tree.error();
  DecodeContext ctx;
  ctx.track_untaken();
  if (const JsonNode& top = tree.value(); top.is_object()) {
    // Each top-level member goes to the library's section of its name,
    // else to a single reader's; below that the sections' own tables say
    // what is taken.
    ConfigStruct library;
    untaken_members_file::SingleReaderSections single;
    const auto& library_table = json_fields(std::type_identity<ConfigStruct>{});
    const auto& single_table = json_fields(std::type_identity<untaken_members_file::SingleReaderSections>{});
    for (const JsonMember& m : top.members) {
      if (const auto* f = find_field(library_table, m.key); f != nullptr) {
        DecodeContext::Step step(ctx, f->name);
        f->decode(library, m.value, ctx);
      } else if (const auto* g = find_field(single_table, m.key); g != nullptr) {
        DecodeContext::Step step(ctx, g->name);
        g->decode(single, m.value, ctx);
      } else {
        ctx.untaken(m.key);
      }
    }
  }
  UntakenMembers out;
  out.places = ctx.untaken_members();
  out.count = ctx.untaken_count();
  return out;
}

}  // namespace Configuration
