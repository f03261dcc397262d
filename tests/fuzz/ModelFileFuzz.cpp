// The deciphered text of a model file on any bytes. The strict reading
// accepts only rows of "%f" values (and the non-finite words); a matrix it
// accepts, written back in the file form, reads again with the same shape,
// the same non-finite cells and the same text (the "%f" form is a fixed
// point after one write). The lenient split never fails.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzCheck.h"
#include "ModelFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Cognira;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& row : model_file_bytes_to_array(text)) (void)string2f32Slc(row);

  auto read = parse_matrix_text(text);
  if (!read.ok()) return 0;
  const Matrix& m = read.value();
  for (const Vector& row : m) {
    QVX_FUZZ_CHECK(!row.empty(), "every row holds a value");
    if (row.size() != m.front().size()) return 0;  // the writer takes rectangles only
  }
  const std::string written = model_array_to_bytes(FtoS2D(m));
  auto again = parse_matrix_text(written);
  QVX_FUZZ_CHECK(again.ok(), "a written model reads again");
  const Matrix& m2 = again.value();
  QVX_FUZZ_CHECK(m2.size() == m.size(), "the same number of rows");
  for (std::size_t r = 0; r < m.size(); ++r) {
    QVX_FUZZ_CHECK(m2[r].size() == m[r].size(), "the same number of values in a row");
    for (std::size_t c = 0; c < m[r].size(); ++c) {
      const float a = m[r][c];
      const float b = m2[r][c];
      QVX_FUZZ_CHECK(std::isnan(a) == std::isnan(b), "NaN stays NaN");
      QVX_FUZZ_CHECK(std::isinf(a) == std::isinf(b) && (!std::isinf(a) || a == b),
                     "an infinity stays the same infinity");
      QVX_FUZZ_CHECK(!std::isfinite(a) || std::fabs(a - b) <= 5e-7f + std::fabs(a) * 1e-6f,
                     "a value moves by the rounding to six decimals at most");
    }
  }
  QVX_FUZZ_CHECK(model_array_to_bytes(FtoS2D(m2)) == written, "the written form is stable");
  return 0;
}
