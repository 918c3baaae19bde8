/*
 * Keeps the process-wide class list and starts and stops the server module. StartUp loads the
 * automation runtime and adds a class object only when this module has none in the list. ShutDown
 * takes the module's class objects out of the list, deletes them once the lock is let go, then
 * drops the type library and the runtime. TypeLib loads the library on first use and publishes it
 * with a compare-exchange, so threads racing on it end up sharing one pointer.
 */
#include "ServerModule.h"

#include <memory>

#include "ClassFactory.h"
#include "ModulePath.h"
#include "object/ComPtr.h"
#include "raroredoziri/Fault.h"

namespace rd::server {

// ---- ClassList ----------------------------------------------------------

ClassList& ClassList::Instance() noexcept {
  // A function-local static: built once on first call, thread-safely, and kept until the process
  // ends.
  static ClassList list;
  return list;
}

void ClassList::Add(ClassObject* object) {
  // Owned until push_back has succeeded, so a failed allocation in the vector deletes the object
  // instead of leaking it.
  std::unique_ptr<ClassObject> owned(object);
  Exclusive hold(lock_);
  entries_.push_back(owned.get());
  owned.release();
}

HRESULT ClassList::GetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  // Read side only, so look-ups run side by side; the class object's QueryInterface runs while it
  // is held.
  AcquireSRWLockShared(&lock_);
  ClassObject* found = nullptr;
  for (ClassObject* object : entries_) {
    if (IsEqualGUID(object->Clsid(), clsid)) {
      found = object;
      break;
    }
  }
  // When no class matches, the out-pointer is nulled so the caller never sees a stale value.
  HRESULT status = CLASS_E_CLASSNOTAVAILABLE;
  if (found) {
    status = found->QueryInterface(iid, out);
  } else if (out) {
    *out = nullptr;
  }
  ReleaseSRWLockShared(&lock_);
  return status;
}

// Matching objects are collected and then erased, both by the same module test, so the returned
// set is exactly what left the list.
std::vector<ClassObject*> ClassList::RemoveAll(const ServerModule& module) {
  Exclusive hold(lock_);
  std::vector<ClassObject*> removed;
  for (ClassObject* object : entries_) {
    if (&object->Module() == &module) removed.push_back(object);
  }
  std::erase_if(entries_, [&](ClassObject* object) { return &object->Module() == &module; });
  return removed;
}

// ---- ServerModule -------------------------------------------------------

ServerModule::~ServerModule() { ShutDown(); }

void ServerModule::ShutDown() {
  // RemoveAll has already let go of the lock, so destructors that reach the list again cannot
  // deadlock.
  for (ClassObject* object : ClassList::Instance().RemoveAll(*this)) delete object;
  // The exchange leaves null behind, so a second ShutDown, such as the destructor's after an
  // explicit one, releases nothing twice.
  if (ITypeLib* lib = type_lib_.exchange(nullptr)) lib->Release();
  if (automation_runtime_) FreeLibrary(std::exchange(automation_runtime_, nullptr));
}

void ServerModule::StartUp() {
  if (!automation_runtime_) {
    // Stops the system's error box if the file is missing; the previous mode is put back right
    // after.
    const UINT old_mode = SetErrorMode(SEM_NOOPENFILEERRORBOX);
    automation_runtime_ = LoadLibraryA("OLEAUT32.DLL");
    SetErrorMode(old_mode);
  }
  bool present = false;
  // Only checks whether one exists, so repeated StartUp calls never add a second class object.
  ClassList::Instance().ForEachOf(*this, [&](ClassObject&) { present = true; });
  if (!present) ClassList::Instance().Add(new ScaleClassObject(*this));
}

ITypeLib* ServerModule::TypeLib() {
  if (ITypeLib* lib = type_lib_.load()) return lib;
  const std::wstring path =
      type_lib_path_.empty() ? WithinMaxPath(ModuleFileName(instance_)) : type_lib_path_;
  ITypeLib* loaded = nullptr;
  // CheckStatus raises on failure, before anything is published.
  CheckStatus(LoadTypeLib(path.c_str(), &loaded));
  ITypeLib* expected = nullptr;
  // On failure `expected` now holds the pointer that won.
  if (type_lib_.compare_exchange_strong(expected, loaded)) return loaded;
  // Another thread published its copy first: use that one.
  loaded->Release();
  return expected;
}

std::string ServerModule::TypeLibName() {
  Bstr name;
  CheckStatus(TypeLib()->GetDocumentation(MEMBERID_NIL, name.put(), nullptr, nullptr, nullptr));
  return ToAnsi(name.get());
}

// ---- Text ---------------------------------------------------------------

std::string ToAnsi(const wchar_t* text) {
  if (!text || !*text) return {};
  // A length of -1 makes the count include the terminator: "ab" gives 3.
  const int size = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // Zero is a failed conversion and 1 is the terminator alone; both give an empty string.
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, -1, out.data(), size, nullptr, nullptr);
  // Drops the terminator: 3 bytes become "ab" of size 2.
  out.resize(static_cast<std::size_t>(size) - 1);
  return out;
}

std::wstring ToWide(const std::string& text) {
  if (text.empty()) return {};
  // An explicit length counts no terminator, so no trim follows; a failed conversion gives size 0
  // and an empty result.
  const int size =
      MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// ---- Attributes ---------------------------------------------------------

TypeAttr::TypeAttr(ITypeInfo* info) : info_(info) { CheckStatus(info_->GetTypeAttr(&attr_)); }

// If GetLibAttr fails the constructor throws, so the destructor never runs on a null attribute.
LibAttr::LibAttr(ITypeLib* lib) : lib_(lib) { CheckStatus(lib_->GetLibAttr(&attr_)); }

}  // namespace rd::server
