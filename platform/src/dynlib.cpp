/*
 * Loads a shared library and looks up its symbols, filling an optional error string from dlerror.
 * The folder helpers return paths ending in '/' so a file name can be appended.
 */
#include "lode/dynlib.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace lode {

namespace {
std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}
}  // namespace

DynLib DynLib::Open(const std::string& path, std::string* error) {
  DynLib lib;
  // RTLD_NOW resolves every symbol at load; RTLD_LOCAL keeps them from later libraries.
  lib.handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib.handle_ && error) {
    const char* e = dlerror();
    *error = e ? e : "cannot load " + path;
  }
  return lib;
}

void* DynLib::Symbol(const char* name, std::string* error) const {
  if (!handle_) {
    if (error) *error = "library not loaded";
    return nullptr;
  }
  // Clears any earlier error, so dlerror after dlsym reports this lookup.
  dlerror();
  void* p = dlsym(handle_, name);
  if (!p && error) {
    const char* e = dlerror();
    *error = e ? e : std::string("missing symbol ") + name;
  }
  return p;
}

std::string ExecutableDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "./";
  return FolderOf(std::string(buf, static_cast<size_t>(n)));
}

std::string ModuleDir(const void* address) {
  Dl_info info{};
  // Falls back to the executable's folder when the address lies in no loaded file.
  if (!dladdr(address, &info) || !info.dli_fname) return ExecutableDir();
  return FolderOf(info.dli_fname);
}

}  // namespace lode
