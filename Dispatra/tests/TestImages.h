#pragma once
// Images for the vision tests: JPEGs made here with TurboJPEG, a PNG of a
// few fixed bytes, and base64 of any bytes.
#include <turbojpeg.h>

#include <string>
#include <vector>

#include "Support_Core/Base64.h"

namespace Dispatra::TestImages {

// A w x h JPEG with a colour gradient (or grey when `gray`).
inline std::vector<unsigned char> jpeg(int w, int h, bool gray = false) {
  const int pixel = gray ? 1 : 3;
  std::vector<unsigned char> px(size_t(w) * size_t(h) * size_t(pixel));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < pixel; ++c) px[size_t((y * w + x) * pixel + c)] = static_cast<unsigned char>(x * 3 + y * 5 + c * 70);
  tjhandle t = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(t, px.data(), w, 0, h, gray ? TJPF_GRAY : TJPF_RGB, &out, &size, gray ? TJSAMP_GRAY : TJSAMP_444, 95, 0);
  std::vector<unsigned char> v(out, out + size);
  tjFree(out);
  tjDestroy(t);
  return v;
}

// A 1x1 PNG.
inline std::vector<unsigned char> png() {
  return {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
          0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f,
          0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x00,
          0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0d, 0x0a, 0x2d, 0xb4, 0x00, 0x00, 0x00, 0x00, 0x49,
          0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
}

inline std::string base64(const std::vector<unsigned char>& b) {
  return Support::encode_base64(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Width and height of a JPEG, or {0, 0} when it is none.
inline std::pair<int, int> jpeg_size(const std::vector<unsigned char>& b) {
  tjhandle t = tjInitDecompress();
  int w = 0, h = 0, s = 0, c = 0;
  if (tjDecompressHeader3(t, b.data(), static_cast<unsigned long>(b.size()), &w, &h, &s, &c) != 0) w = h = 0;
  tjDestroy(t);
  return {w, h};
}

}  // namespace Dispatra::TestImages
