// The edge node's bdSeq across restarts. The file holds, as decimal text
// ("17\n"), the bdSeq of the session whose will was registered last: it is
// saved before the will goes to the broker, so that after a restart, a
// crash or a kill the next session's births carry the next number and a
// host never pairs an old NDEATH with a new NBIRTH.
#pragma once

#include <cstdint>
#include <string>

#include "ScaleMonitor.h"

namespace rd::service {

// The first bdSeq of this run: the one after the file's (255 followed by
// 0); 0 when there is no file or it is damaged, which is logged. An empty
// path: 0, nothing kept.
std::uint8_t FirstBdSeq(const std::string& path, const LogLine& log);
// Saves `bd_seq`; a failure is logged (the session goes on).
void SaveBdSeq(const std::string& path, std::uint64_t bd_seq, const LogLine& log);

}  // namespace rd::service
