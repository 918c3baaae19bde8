/*
 * Keeps the bdSeq as one decimal line through the state-file helpers. FirstBdSeq accepts only a
 * number from 0 to 255, optionally followed by one newline, and returns the next one. SaveBdSeq
 * writes the value modulo 256.
 */
#include "BdSeqFile.h"

#include "StateFile.h"
#include "TextParse.h"

namespace rd::service {

std::uint8_t FirstBdSeq(const std::string& path, const LogLine& log) {
  if (path.empty()) return 0;
  bool absent = false;
  std::string error;
  const auto text = ReadStateFile(path, 16, absent, error);
  std::optional<unsigned> last;
  if (text) {
    const std::string_view number = std::string_view(*text).substr(0, text->find('\n'));
    last = text::ParseIntegerIn<unsigned>(number, 0, 255);
    // For "17" plus a newline, 2 + 1 is not below 3, so the file passes; any byte after that
    // newline marks it damaged.
    if (!last || number.size() + 1 < text->size()) {
      last.reset();
      error = path + " is damaged";
    }
  }
  if (!last) {
    if (log) log((absent ? "no bdSeq kept yet in " + path : error) + ": bdSeq starts at 0");
    return 0;
  }
  return static_cast<std::uint8_t>(*last + 1);
}

void SaveBdSeq(const std::string& path, std::uint64_t bd_seq, const LogLine& log) {
  if (path.empty()) return;
  std::string error;
  if (!WriteStateFile(path, std::to_string(bd_seq % 256) + "\n", error) && log) {
    log("bdSeq " + std::to_string(bd_seq) + " not kept: " + error);
  }
}

}  // namespace rd::service
