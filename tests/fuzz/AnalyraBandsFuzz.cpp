// The band messages of the learning engine (Cognira_Output) as the health
// analytics reads them, on any bytes. A message it accepts replaces the
// groups it carries and leaves the others; the bands it read, written back
// by the engine's own writer, read again as the same bands.
#include <cstddef>
#include <cstdint>
#include <string>

#include "BandCount.h"
#include "BandPublisher.h"
#include "FuzzCheck.h"

namespace {

const char* const kKept = "\x01kept";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string payload(reinterpret_cast<const char*>(data), size);
  Analyra::BandTable table{{kKept, {{"c", Analyra::Band{1, 2, 3}}}}};
  if (!Analyra::merge_bands(payload, table).ok()) {
    QVX_FUZZ_CHECK(table.size() == 1 && table.count(kKept) == 1, "a refused message changes nothing");
    return 0;
  }
  QVX_FUZZ_CHECK(table.count(kKept) == 1, "a group the message lacks is kept");

  Cognira::BandMessage message;
  for (const auto& [group, channels] : table) {
    auto& into = message[group];  // a group without channels too
    for (const auto& [name, b] : channels) into[name] = Cognira::PublishedBand{b.U, b.R, b.L};
  }
  Analyra::BandTable again;
  QVX_FUZZ_CHECK(Analyra::merge_bands(Cognira::encode_bands(message), again).ok(),
                 "the written bands read again");
  QVX_FUZZ_CHECK(again.size() == table.size(), "the same groups");
  for (const auto& [group, channels] : table) {
    const auto& other = again[group];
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
