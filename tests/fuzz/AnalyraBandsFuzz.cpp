// The band messages of the learning engine (Cognira_Output) as the health
// analytics reads them, on any bytes. What it takes are configured groups
// with at least one band of a configured channel; the bands it read,
// written back by the engine's own writer, read again as the same bands.
#include <cstddef>
#include <cstdint>
#include <string>

#include "BandCount.h"
#include "BandPublisher.h"
#include "FuzzCheck.h"

namespace {

const Analyra::BandLayout& layout() {
  static const Analyra::BandLayout kLayout = Analyra::band_layout({1, 2}, {{"p", 1}, {"q", 1}, {"z", 2}});
  return kLayout;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string payload(reinterpret_cast<const char*>(data), size);
  auto read = Analyra::decode_bands(payload, layout());
  if (!read.ok()) return 0;
  const Analyra::BandTable& table = read.value().bands;
  for (const auto& [group, channels] : table) {
    auto known = layout().find(group);
    QVX_FUZZ_CHECK(known != layout().end(), "only configured groups are kept");
    QVX_FUZZ_CHECK(!channels.empty(), "a group is kept with at least one band");
    for (const auto& [name, band] : channels) {
      QVX_FUZZ_CHECK(known->second.count(name) == 1, "only configured channels are kept");
    }
  }

  Cognira::BandMessage message;
  for (const auto& [group, channels] : table) {
    auto& into = message[group];
    for (const auto& [name, b] : channels) into[name] = Cognira::PublishedBand{b.U, b.R, b.L};
  }
  auto again = Analyra::decode_bands(Cognira::encode_bands(message), layout());
  QVX_FUZZ_CHECK(again.ok(), "the written bands read again");
  QVX_FUZZ_CHECK(again.value().refused_bands == 0 && again.value().unknown_groups.empty(),
                 "nothing written is refused");
  QVX_FUZZ_CHECK(again.value().bands.size() == table.size(), "the same groups");
  for (const auto& [group, channels] : table) {
    const auto& other = again.value().bands.at(group);
    QVX_FUZZ_CHECK(other.size() == channels.size(), "the same channels");
    for (const auto& [name, band] : channels) {
      auto it = other.find(name);
      QVX_FUZZ_CHECK(it != other.end() && it->second.U == band.U && it->second.R == band.R &&
                         it->second.L == band.L,
                     "the same band values");
    }
  }
  return 0;
}
