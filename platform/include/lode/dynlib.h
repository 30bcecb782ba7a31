// Loading shared libraries by file name and binding their exports by name.
#pragma once

#include <string>

namespace lode {

class DynLib {
 public:
  // dlopen(RTLD_NOW | RTLD_LOCAL). A loaded library is never closed: callers keep
  // function pointers and objects of it for the life of the process.
  static DynLib Open(const std::string& path, std::string* error = nullptr);

  bool loaded() const { return handle_ != nullptr; }
  void* Symbol(const char* name, std::string* error = nullptr) const;
  template <class Fn>
  Fn Get(const char* name, std::string* error = nullptr) const {
    return reinterpret_cast<Fn>(Symbol(name, error));
  }

 private:
  void* handle_ = nullptr;
};

// The folder of the running program, with a trailing "/".
std::string ExecutableDir();
// The folder of the shared object that contains the given address, with a trailing "/".
std::string ModuleDir(const void* address);

}  // namespace lode
