#include <windows.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "ConfigFile.h"

namespace rd::service {
namespace {

std::string Reason(const std::string& what) {
  return what + ": error " + std::to_string(GetLastError());
}

}  // namespace

std::string ConfigFileExposure(const std::string&) { return {}; }

bool SaveConfigValue(const std::string& path, const std::string& key,
                     const nlohmann::ordered_json& value, std::string& error) {
  const std::string prefix = "not saved to " + path + ": ";
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    error = prefix + "not a regular file";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = prefix + "cannot find the file";
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  in.close();
  auto doc = nlohmann::ordered_json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    error = prefix + "the file is no longer a JSON object";
    return false;
  }
  doc[key] = value;
  const std::string next = doc.dump(2) + "\n";

  // Written beside the old file under a name of its own, created here and
  // now (CREATE_NEW: nothing put there beforehand is opened), flushed, then
  // moved over it in one step.
  static std::atomic<unsigned> serial{0};
  const std::string temporary = path + ".new." + std::to_string(GetCurrentProcessId()) + "." +
                                std::to_string(GetTickCount64()) + "." + std::to_string(++serial);
  HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = prefix + Reason("cannot create " + temporary);
    return false;
  }
  DWORD written = 0;
  const bool ok =
      WriteFile(file, next.data(), static_cast<DWORD>(next.size()), &written, nullptr) &&
      written == next.size() && FlushFileBuffers(file);
  if (!ok) error = prefix + Reason("cannot write " + temporary);
  CloseHandle(file);
  if (!ok) {
    DeleteFileA(temporary.c_str());
    return false;
  }
  // ReplaceFile, not a rename: the file keeps its own security descriptor
  // (a file that holds the token may be readable by the service only), its
  // attributes and owner. With a backup name, a failure half-way leaves the
  // old file findable: it is put back under its name.
  const std::string backup = path + ".old";
  if (ReplaceFileA(path.c_str(), temporary.c_str(), backup.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS,
                   nullptr, nullptr)) {
    DeleteFileA(backup.c_str());
    return true;
  }
  const DWORD code = GetLastError();
  error = prefix + "cannot replace the file: error " + std::to_string(code);
  if (code == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
    MoveFileExA(backup.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  DeleteFileA(temporary.c_str());
  return false;
}

}  // namespace rd::service
