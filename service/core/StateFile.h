// A small file the service keeps across restarts (the edge node's bdSeq),
// in a directory of the service's own. Read without waiting (a regular file
// only, a bounded size); written atomically: a new file beside it under a
// name of its own, flushed to disk and moved over the old one (POSIX: the
// directory flushed too), so that a crash or a kill leaves the old text or
// the new one, never a mix.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace rd::service {

// The file's text; nullopt with the reason, and `absent` set when there is
// no such file. More than `max` bytes is refused.
std::optional<std::string> ReadStateFile(const std::string& path, std::size_t max, bool& absent,
                                         std::string& error);
// False with the reason (the old file unchanged).
bool WriteStateFile(const std::string& path, const std::string& text, std::string& error);

}  // namespace rd::service
