/*
 * Reads and replaces the state file through the Win32 file API. The read opens an existing file
 * and takes it in one ReadFile call into a buffer one byte past the limit. The write goes to a
 * temporary file that is then moved over the target.
 */
#include <windows.h>

#include <atomic>

#include "StateFile.h"

namespace rd::service {
namespace {

// Callers use this right after the failing call, before CloseHandle or DeleteFileA can change the
// last error.
std::string Reason(const std::string& what) {
  return what + ": error " + std::to_string(GetLastError());
}

}  // namespace

std::optional<std::string> ReadStateFile(const std::string& path, std::size_t max, bool& absent,
                                         std::string& error) {
  absent = false;
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    absent = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    error = "cannot open " + path + ": error " + std::to_string(code);
    return std::nullopt;
  }
  // One byte past max: with max 64, a read that returns 65 bytes proves the file is too long and
  // is refused below.
  std::string text(max + 1, '\0');
  DWORD got = 0;
  // Only a disk file is read; a pipe or device opened at the path counts as a read failure.
  const bool ok = GetFileType(file) == FILE_TYPE_DISK &&
                  ReadFile(file, text.data(), static_cast<DWORD>(text.size()), &got, nullptr);
  if (!ok) error = Reason("cannot read " + path);
  CloseHandle(file);
  if (!ok) return std::nullopt;
  if (got > max) {
    error = path + ": more than " + std::to_string(max) + " bytes";
    return std::nullopt;
  }
  text.resize(got);
  return text;
}

bool WriteStateFile(const std::string& path, const std::string& text, std::string& error) {
  // A name of its own, created here and now (CREATE_NEW), flushed, then
  // moved over the old file in one step.
  static std::atomic<unsigned> serial{0};
  const std::string temporary =
      path + ".new." + std::to_string(GetCurrentProcessId()) + "." + std::to_string(++serial);
  HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = Reason("cannot create " + temporary);
    return false;
  }
  DWORD written = 0;
  const bool ok =
      WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
      written == text.size() && FlushFileBuffers(file);
  if (!ok) error = Reason("cannot write " + temporary);
  CloseHandle(file);
  if (ok && MoveFileExA(temporary.c_str(), path.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  // When the write failed, error already holds that reason. On every failure the temporary is
  // deleted, so none stays beside the file.
  if (ok) error = Reason("cannot replace " + path);
  DeleteFileA(temporary.c_str());
  return false;
}

}  // namespace rd::service
