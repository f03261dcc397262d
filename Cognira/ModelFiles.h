#pragma once
// The files under the model directory: the matrix text format, its
// enciphering, the safe write (temporary file, fsync, rename), the checked
// read, the channel-name line file and the removal of old models.
//
// Matrix text: per row "[" + the values in "%f" form joined by "," + "]",
// nothing between rows, no final newline; the whole text is enciphered with
// the model-file cipher (16-byte IV + cipher text of the same length).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "MatrixOps.h"
#include "SafeRedis_Core/ModelFile.h"
#include "Support_Core/Result.h"

namespace Cognira {

// The model directory relative to the agent root, as the engine names it.
inline constexpr const char* kModelPath = "data//models//";
// Largest model file the engine reads.
inline constexpr std::size_t kMaxModelFileBytes = SafeRedis::kMaxModelFileBytes;

using TextRows = std::vector<std::vector<std::string>>;

// The plain text of the rows; no rows give no bytes.
std::string model_array_to_bytes(const TextRows& data);

// The lenient split: the text is cut at every "]", every "[" removed from a
// piece, empty pieces skipped, the others split at ",".
TextRows model_file_bytes_to_array(std::string_view bytes);

// The strict read of a deciphered text: a sequence of "[v,...]" rows where
// every v is a "%f" number, "NaN", "+Inf" or "-Inf". Anything else (the
// meaningless text of a wrong key or a damaged file) is an error.
Support::Result<Matrix> parse_matrix_text(std::string_view text);

// Every value in "%f" form; every row gets as many texts as the first row.
TextRows FtoS2D(const Matrix& m);

// Each text as a 32-bit float; a text that does not parse gives 0.
Vector string2f32Slc(const std::vector<std::string>& texts);

// Writes the enciphered text of `data` as the whole content of `path`
// through the shared atomic replace (mode 0600): a crash or a full disk
// leaves the old file or the new one, never half of one, and nothing
// planted beside it is followed. Every failure is returned.
Support::Status encrypt_N_write(const TextRows& data, const std::string& path,
                                const std::string& bus_key);
// FtoS2D of the matrix through encrypt_N_write.
Support::Status writeCSV2Df(const std::string& path, const Matrix& m, const std::string& bus_key);

// Reads, deciphers and strictly parses `path`, then checks its values (all
// finite) and its shape: `rows` rows (any count when negative) of `cols`
// values each. Errors name the file: "model file <path> is missing", "...
// unreadable: wrong key or damaged", "... unreadable: row 2 holds a value
// that is not finite", "... has the wrong shape: ...".
Support::Result<Matrix> read_matrix_file(const std::string& path, const std::string& bus_key,
                                         long rows, long cols);

// Appends `line` and "\n" to `path`, creating it (0666 less the umask).
Support::Status appendCSV(const std::string& path, const std::string& line);
// The texts joined by "," through appendCSV.
Support::Status append1DCSV_str(const std::string& path, const std::vector<std::string>& texts);

// Removes `path` when it exists; a failed removal is logged on ErrorLogger.
void deleteFile(const std::string& path);

}  // namespace Cognira
