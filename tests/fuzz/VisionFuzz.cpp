// The vision road's outside bytes on any input, taken three ways: as an
// inspection result (ComputerVisionOutput), as the base64 text of an image,
// and as the image itself (a result's image goes through the last two).
// - A result the reader takes, written back by the shared writer, reads
//   again as the same result.
// - The base64 reader takes only the canonical text of the bytes it gives
//   (line breaks aside), and every byte string read back from its canonical
//   text is the same.
// - An image the re-encoder takes decodes without any warning of the
//   decoder (a truncated or damaged scan would be stored half grey), is
//   within the pixel bound, and comes out as a JPEG of the same size and
//   colour kind that the re-encoder takes again.
#include <turbojpeg.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "Readers.h"
#include "Support_Core/JsonWriter.h"
#include "VisionImage.h"

namespace {

// Images above this many pixels are only checked for the bound: decoding
// tens of megapixels per input would starve the run.
constexpr std::size_t kDecodedPixels = 1u << 20;

std::string base64(const std::vector<unsigned char>& b) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (std::size_t i = 0; i < b.size(); i += 3) {
    const unsigned v = unsigned(b[i]) << 16 | (i + 1 < b.size() ? unsigned(b[i + 1]) << 8 : 0u) |
                       (i + 2 < b.size() ? unsigned(b[i + 2]) : 0u);
    s += k[v >> 18 & 63];
    s += k[v >> 12 & 63];
    s += i + 1 < b.size() ? k[v >> 6 & 63] : '=';
    s += i + 2 < b.size() ? k[v & 63] : '=';
  }
  return s;
}

struct Header {
  bool ok = false;
  int width = 0, height = 0, colorspace = 0;
};

Header header(const std::vector<unsigned char>& jpeg) {
  Header h;
  if (jpeg.empty()) return h;
  tjhandle t = tjInitDecompress();
  int subsamp = 0;
  h.ok = tjDecompressHeader3(t, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &h.width, &h.height,
                             &subsamp, &h.colorspace) == 0;
  tjDestroy(t);
  return h;
}

// Whether the decoder decodes the whole image without an error or warning.
bool decodes_cleanly(const std::vector<unsigned char>& jpeg, const Header& h) {
  const bool gray = h.colorspace == TJCS_GRAY;
  std::vector<unsigned char> px(std::size_t(h.width) * std::size_t(h.height) * (gray ? 1 : 3));
  tjhandle t = tjInitDecompress();
  const bool ok = tjDecompress2(t, jpeg.data(), static_cast<unsigned long>(jpeg.size()), px.data(), h.width, 0,
                                h.height, gray ? TJPF_GRAY : TJPF_RGB, TJFLAG_STOPONWARNING) == 0;
  tjDestroy(t);
  return ok;
}

void check_image(const std::vector<unsigned char>& bytes) {
  const Header h = header(bytes);
  const std::size_t pixels = h.ok ? std::size_t(h.width) * std::size_t(h.height) : 0;
  if (h.ok && pixels > Dispatra::kMaxImagePixels) {
    QVX_FUZZ_CHECK(!Dispatra::reencode_jpeg(bytes).ok(), "an image above the pixel bound is refused");
    return;
  }
  if (pixels > kDecodedPixels) return;
  auto out = Dispatra::reencode_jpeg(bytes);
  if (!out) return;
  QVX_FUZZ_CHECK(h.ok, "only a JPEG is taken");
  QVX_FUZZ_CHECK(decodes_cleanly(bytes, h), "an image the decoder warns about is refused");
  const Header o = header(out.value());
  QVX_FUZZ_CHECK(o.ok && o.width == h.width && o.height == h.height, "the stored JPEG has the image's size");
  QVX_FUZZ_CHECK((o.colorspace == TJCS_GRAY) == (h.colorspace == TJCS_GRAY), "grey stays grey, colour colour");
  QVX_FUZZ_CHECK(Dispatra::reencode_jpeg(out.value()).ok(), "the stored JPEG is taken again");
}

void check_base64(std::string_view text) {
  auto decoded = Dispatra::decode_base64(text);
  if (!decoded) return;
  std::string plain;
  for (char c : text) {
    if (c != '\r' && c != '\n') plain += c;
  }
  QVX_FUZZ_CHECK(base64(decoded.value()) == plain, "only the canonical text of the bytes is taken");
  check_image(decoded.value());
}

bool same(const Dispatra::ComputerVisionOutput& a, const Dispatra::ComputerVisionOutput& b) {
  return a.ImageID == b.ImageID && a.ShiftID == b.ShiftID && a.GroupID == b.GroupID && a.GroupName == b.GroupName &&
         a.InspectionCount == b.InspectionCount && a.Classification == b.Classification &&
         a.Confidence == b.Confidence && a.QualityScore == b.QualityScore &&
         a.NormalConfidence == b.NormalConfidence && a.Status == b.Status && a.B64ImgData == b.B64ImgData;
}

void check_result(std::string_view text) {
  auto r = Dispatra::decode_cv(text);
  if (!r) return;
  const Dispatra::ComputerVisionOutput& v = r.value();
  Support::JsonWriter w;
  w.begin_object();
  w.key("ImageID").string(v.ImageID).key("ShiftID").string(v.ShiftID).key("GroupID").integer(v.GroupID);
  w.key("GroupName").string(v.GroupName).key("InspectionCount").integer(v.InspectionCount);
  w.key("Classification").string(v.Classification).key("Confidence").number(v.Confidence);
  w.key("QualityScore").number(v.QualityScore).key("NormalConfidence").number(v.NormalConfidence);
  w.key("Status").string(v.Status).key("B64ImgData").string(v.B64ImgData);
  w.end_object();
  auto written = w.finish();
  QVX_FUZZ_CHECK(written.ok(), "a result read can be written");
  auto again = Dispatra::decode_cv(written.value());
  QVX_FUZZ_CHECK(again.ok() && same(again.value(), v), "a result written back reads as the same result");
  check_base64(v.B64ImgData);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<unsigned char> bytes(data, data + size);
  check_result(text);
  check_base64(text);
  auto back = Dispatra::decode_base64(base64(bytes));
  QVX_FUZZ_CHECK(back.ok() && back.value() == bytes, "any bytes read back from their base64 text");
  check_image(bytes);
  return 0;
}
