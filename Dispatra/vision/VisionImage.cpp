/*
 * Takes an image from base64 text to a freshly encoded JPEG on disk. The output of one step is the
 * input of the next: decode_base64 yields the bytes that reencode_jpeg decompresses and compresses
 * again, and write_staging_file can put that result in a file. The functions share no state and do
 * not call one another, so the caller sets the order. Failures they detect come back as Support
 * errors, except in empty_folder, which reports nothing.
 */
#include "VisionImage.h"

#include <fcntl.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "Support_Core/Base64.h"
#include "Support_Core/FileWrite.h"

namespace Dispatra {

namespace vision_image {
namespace {

// Owns one TurboJPEG handle, so every early return in reencode_jpeg releases it. A null handle is
// accepted, and the caller tests `h` before use.
struct TjHandle {
  tjhandle h;
  explicit TjHandle(tjhandle handle) : h(handle) {}
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
  // A copy would destroy the same handle twice.
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
};

}  // namespace
}  // namespace vision_image

Support::Result<std::vector<unsigned char>> decode_base64(std::string_view text) {
  // Four characters carry three bytes, so the longest accepted text decodes to at most 36 MiB.
  if (text.size() > kMaxImageBase64Bytes)
    return Support::Error::failure("base64 text longer than " + std::to_string(kMaxImageBase64Bytes) + " bytes");
  return Support::decode_base64(text);
}

Support::Result<std::vector<unsigned char>> reencode_jpeg(const std::vector<unsigned char>& jpeg, int quality) {
  if (jpeg.empty()) return Support::Error::failure("image: unknown format");
  vision_image::TjHandle dec(tjInitDecompress());
  if (!dec.h) return Support::Error::failure("image: no JPEG decoder");
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(dec.h, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &width, &height,
                          &subsamp, &colorspace) != 0)
    return Support::Error::failure(std::string("image: not a JPEG: ") + tjGetErrorStr2(dec.h));
  // Dividing instead of multiplying keeps the test free of overflow: at height 8000 the limit is
  // 5000, so width 5000 passes and 5001 is refused. The zero tests must come first because height
  // is the divisor.
  if (width <= 0 || height <= 0 || std::size_t(width) > kMaxImagePixels / std::size_t(height))
    return Support::Error::failure("image: " + std::to_string(width) + "x" + std::to_string(height) +
                                   " is larger than " + std::to_string(kMaxImagePixels) + " pixels");
  const bool gray = colorspace == TJCS_GRAY;
  const int format = gray ? TJPF_GRAY : TJPF_RGB;
  const std::size_t pixel = gray ? 1 : 3;
  // Rows are packed without padding, which matches the pitch of 0 passed to both TurboJPEG calls
  // below.
  std::vector<unsigned char> pixels(std::size_t(width) * std::size_t(height) * pixel);
  // A warning is refused like an error: the decoder warns, for one, when the
  // data ends inside the scan, and fills what is missing with flat grey.
  if (tjDecompress2(dec.h, jpeg.data(), static_cast<unsigned long>(jpeg.size()), pixels.data(), width, 0,
                    height, format, TJFLAG_STOPONWARNING) != 0)
    return Support::Error::failure(std::string("image: JPEG decoding failed: ") + tjGetErrorStr2(dec.h));
  vision_image::TjHandle enc(tjInitCompress());
  if (!enc.h) return Support::Error::failure("image: no JPEG encoder");
  // Starting from null makes tjCompress2 allocate the buffer itself, so it must go back through
  // tjFree on both paths.
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  if (tjCompress2(enc.h, pixels.data(), width, 0, height, format, &out, &out_size,
                  gray ? TJSAMP_GRAY : TJSAMP_420, quality, 0) != 0) {
    tjFree(out);
    return Support::Error::failure(std::string("image: JPEG encoding failed: ") + tjGetErrorStr2(enc.h));
  }
  std::vector<unsigned char> result(out, out + out_size);
  tjFree(out);
  return result;
}

std::string quote_q(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : text) {
    // Where char is signed, UTF-8 bytes would be negative and pass the `< 0x20` test; unsigned,
    // they are kept.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          // High digit first: byte 0x1b becomes \x1b.
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

Support::Status write_staging_file(const std::string& file, const std::vector<unsigned char>& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
  // A link planted at the staging name is not followed: the image would be
  // written over whatever file it names. Nor is a FIFO or other special
  // file there opened: its open would wait for a reader for good.
  auto opened = Support::open_no_link(Support::in_working_root(file), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!opened) return opened.error();
  const int fd = opened.value();
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the data, so the loop resumes at `done`.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, since close can overwrite errno.
      const int e = errno;
      ::close(fd);
      return Support::Error::failure(file + ": " + std::strerror(e));
    }
    done += std::size_t(n);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return Support::Error::failure(file + ": " + std::strerror(errno));
  return {};
}

void empty_folder(const std::string& dir) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // A separate code, so an entry that cannot be removed does not end the loop through `ec`.
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
}

}  // namespace Dispatra
