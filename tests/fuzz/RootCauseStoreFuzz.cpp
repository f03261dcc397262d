// The root-cause store's outside bytes on any input, taken two ways: as a
// CSV file of the store (signature, stats, meta and wave files) and as the
// JSON of root-cause packets (a list, or one packet).
// - Rows the store's reader takes, written back by its writer, read again
//   as the same rows; values it takes as numbers are finite, and written
//   with the store's four decimals they read again within the rounding,
//   in a form that one more write leaves as it is. Rows it takes as a type's
//   meta.csv are of that type, with whole wave counts, and are taken again
//   once written.
// - Of a packet list, only valid packets with IDs of their own are kept,
//   in their order. The kept packets written into the model arrays and read
//   back out of them are the same packets (sorted by ID), and each is
//   valid again; the meta rows they make are rows the store's reader takes. A list the arrays refuse leaves arrays and rows as they
//   were.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "Support_Core/JsonRead.h"
#include "rootcause/fileIO/Listing.h"
#include "rootcause/fileIO/Packets.h"
#include "rootcause/fileIO/Readers.h"
#include "rootcause/fileIO/StoreCsv.h"
#include "rootcause/signature/Records.h"

namespace {

using namespace Analyra::fileIO;
namespace Sig = Analyra::Signature;

constexpr int kChannels = 2;
constexpr int kClusterLimit = 5;

std::string written(const std::vector<CsvRow>& rows) {
  std::string text;
  for (const auto& r : rows) text += csvRow(r);
  return text;
}

// The folder a meta row belongs in: "Normal" for the type 0, else its ID.
std::string folderOf(const MetaRow& row) { return row.empty() || row[kMetaID] == "0" ? "Normal" : row[kMetaID]; }

// Rows as a meta.csv of the folder their first row names: what the store
// takes are rows of that folder's ID with whole wave counts, and the rows
// written back read again as the same rows and counts.
void check_meta(const std::vector<CsvRow>& rows) {
  if (rows.empty()) return;
  const std::string folder = folderOf(rows.front());
  auto meta = metaRowsOf(rows, folder, "meta.csv");
  if (!meta) return;
  QVX_FUZZ_CHECK(meta.value().metaE.size() == meta.value().waveCounts.size(), "a wave count per row");
  for (std::size_t i = 0; i < meta.value().metaE.size(); ++i) {
    const MetaRow& row = meta.value().metaE[i];
    QVX_FUZZ_CHECK(folderOf(row) == folder && typeIdValue(row[kMetaID]), "every row is of the folder's type");
    QVX_FUZZ_CHECK(waveCountValue(row[kMetaWaveCount]) == meta.value().waveCounts[i] &&
                       meta.value().waveCounts[i] >= 0,
                   "the wave count is the row's whole number");
  }
  auto back = parseCsv(written(meta.value().metaE), true);
  QVX_FUZZ_CHECK(back.ok(), "written meta rows read again");
  auto again = metaRowsOf(back.value(), folder, "meta.csv");
  QVX_FUZZ_CHECK(again.ok() && again.value().metaE == meta.value().metaE &&
                     again.value().waveCounts == meta.value().waveCounts,
                 "written meta rows are taken again as the same rows");
}

void check_csv(std::string_view text) {
  for (bool sameWidth : {false, true}) {
    auto rows = parseCsv(text, sameWidth);
    if (!rows) continue;
    for (const auto& r : rows.value()) {
      QVX_FUZZ_CHECK(!r.empty(), "a row holds a field");
      if (sameWidth) QVX_FUZZ_CHECK(r.size() == rows.value().front().size(), "rows of one width");
    }
    auto again = parseCsv(written(rows.value()), sameWidth);
    QVX_FUZZ_CHECK(again.ok() && again.value() == rows.value(), "written rows read again as the same rows");
    if (sameWidth) check_meta(rows.value());

    auto values = toFloatRows(rows.value(), "file");
    if (!values) continue;
    std::vector<CsvRow> fourDecimals;
    for (const auto& row : values.value()) {
      CsvRow out;
      for (float v : row) {
        QVX_FUZZ_CHECK(std::isfinite(v), "the store's numbers are finite");
        out.push_back(format4(v));
      }
      fourDecimals.push_back(std::move(out));
    }
    auto read = parseCsv(written(fourDecimals), sameWidth);
    QVX_FUZZ_CHECK(read.ok(), "written numbers read again");
    auto back = toFloatRows(read.value(), "file");
    QVX_FUZZ_CHECK(back.ok() && back.value().size() == values.value().size(), "written numbers read as numbers");
    for (std::size_t r = 0; r < values.value().size(); ++r) {
      const auto& a = values.value()[r];
      const auto& b = back.value()[r];
      QVX_FUZZ_CHECK(a.size() == b.size(), "as many numbers in a row");
      for (std::size_t i = 0; i < a.size(); ++i) {
        QVX_FUZZ_CHECK(std::fabs(double(a[i]) - double(b[i])) <= 5e-5 + std::fabs(double(a[i])) * 1.2e-7,
                       "a number moves by the rounding to four decimals at most");
        QVX_FUZZ_CHECK(format4(b[i]) == fourDecimals[r][i], "the written form is stable");
      }
    }
  }
}

MetaE normalOnly() { return {{"0", "9", "Normal", "", "0", "0", "1.0"}}; }

bool subsequence(const PacketList& kept, const PacketList& original) {
  std::size_t at = 0;
  for (const auto& p : kept) {
    while (at < original.size() && original[at] != p) ++at;
    if (at == original.size()) return false;
    ++at;
  }
  return true;
}

bool same_arrays(const Sig::ROOTCAUSE_LOCAL& a, const Sig::ROOTCAUSE_LOCAL& b) {
  return a.signature == b.signature && a.signatureInfo == b.signatureInfo && a.stats == b.stats &&
         a.meta == b.meta && a.length == b.length;
}

void check_packets(std::string_view text) {
  auto doc = Support::read_json(text);
  if (!doc) return;
  PacketList list;
  if (doc.value().is_array()) {
    for (const auto& p : doc.value()) list.push_back(p);
  } else if (doc.value().is_object()) {
    list.push_back(doc.value());
  } else {
    return;
  }
  const PacketList original = list;

  // Written as they came (invalid ones included): a refusal changes nothing.
  {
    auto arrays = Sig::makeRootCauseLocal(kChannels, kClusterLimit);
    MetaE rows = normalOnly();
    const auto arraysBefore = arrays;
    if (!PacektToPointers(original, arrays, rows, kChannels, false)) {
      QVX_FUZZ_CHECK(same_arrays(arrays, arraysBefore) && rows == normalOnly(), "a refused list changes nothing");
    }
  }

  const bool accepted = acceptPackets(list, kChannels, kClusterLimit, 1).ok();
  QVX_FUZZ_CHECK(subsequence(list, original), "the kept packets are packets of the list, in its order");
  std::vector<int64_t> ids;
  for (const auto& p : list) {
    QVX_FUZZ_CHECK(validatePacket(p, kChannels).ok(), "only valid packets are kept");
    const int64_t id = InterToInt(packetValue(p, "ID"));
    QVX_FUZZ_CHECK(std::find(ids.begin(), ids.end(), id) == ids.end(), "no two kept packets share an ID");
    ids.push_back(id);
  }
  if (!accepted) {
    QVX_FUZZ_CHECK(static_cast<int>(list.size()) > kClusterLimit - 1, "a list is refused only for its size");
    return;
  }

  auto arrays = Sig::makeRootCauseLocal(kChannels, kClusterLimit);
  MetaE rows = normalOnly();
  QVX_FUZZ_CHECK(PacektToPointers(list, arrays, rows, kChannels, false).ok(), "kept packets fit the arrays");
  const int types = static_cast<int>(list.size()) + 1;
  QVX_FUZZ_CHECK(static_cast<int>(rows.size()) == types && arrays.length[Sig::E_RC_SINGATUREINFO_LEN] == types,
                 "a row and a slot per type");
  // What the store writes of each type's meta row (one meta.csv per type
  // folder), its reader takes again.
  for (const MetaRow& row : rows) {
    auto read = parseCsv(csvRow(row), true);
    QVX_FUZZ_CHECK(read.ok(), "a meta row written reads again");
    auto meta = metaRowsOf(read.value(), folderOf(row), "meta.csv");
    QVX_FUZZ_CHECK(meta.ok() && meta.value().metaE == std::vector<MetaRow>{row},
                   "a meta row the packets make is one the store takes again");
  }
  auto back = CreateLocalPacket(arrays.signature, arrays.signatureInfo, arrays.stats, rows, types, kChannels);
  QVX_FUZZ_CHECK(back.ok() && back.value().size() == list.size(), "every type comes back as a packet");

  PacketList sorted = list;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Packet& a, const Packet& b) {
    return InterToInt(packetValue(a, "ID")) < InterToInt(packetValue(b, "ID"));
  });
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const Packet& in = sorted[i];
    const Packet& out = back.value()[i];
    QVX_FUZZ_CHECK(out["ID"] == InterToString(packetValue(in, "ID")), "the same ID, sorted");
    for (const char* key : {"FriendlyName", "TroubleshootingSteps", "isignored"}) {
      QVX_FUZZ_CHECK(out[key] == in[key], "the same texts");
    }
    QVX_FUZZ_CHECK(out["CloudVerified"] == (in.contains("CloudVerified") ? in["CloudVerified"] : Packet("1")),
                   "a packet's own CloudVerified, else verified");
    QVX_FUZZ_CHECK(out["WaveCount"] == InterToString(packetValue(in, "WaveCount")), "the same WaveCount");
    const Packet& coeff = packetValue(in, "statsCoeff");
    if (coeff.is_string() || coeff.is_number_integer()) {
      QVX_FUZZ_CHECK(out["statsCoeff"] == InterToString(coeff), "the same statsCoeff text");
    }
    QVX_FUZZ_CHECK(InterTo2DFloat(out["Signature"]).value() == InterTo2DFloat(in["Signature"]).value(),
                   "the same signature");
    QVX_FUZZ_CHECK(InterTo2DFloat(out["Stats"]).value() == InterTo2DFloat(in["Stats"]).value(), "the same stats");
    auto valid = validatePacket(out, kChannels);
    QVX_FUZZ_CHECK(valid.ok(), "a packet read back from the arrays is valid");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_csv(text);
  check_packets(text);
  return 0;
}
