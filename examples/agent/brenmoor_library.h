// libBrenmoor loaded at run time, as the agent loads its plug-in libraries:
// the host links nothing of it and looks its C functions up by name.
#ifndef EXAMPLES_AGENT_BRENMOOR_LIBRARY_H
#define EXAMPLES_AGENT_BRENMOOR_LIBRARY_H

#include <dlfcn.h>

#include <string>

#include "Brenmoor.h"

namespace agent {

class BrenmoorLibrary {
 public:
  // The library's exported functions, all set once Load() succeeded.
  decltype(&Brenmoor_Initialize) Initialize = nullptr;
  decltype(&Brenmoor_Uninitialize) Uninitialize = nullptr;
  decltype(&Brenmoor_SetFuncCB) SetFuncCB = nullptr;
  decltype(&Brenmoor_Insert_Cap) InsertCap = nullptr;
  decltype(&Brenmoor_Insert_Rep) InsertRep = nullptr;
  decltype(&Brenmoor_Set_LostTime) SetLostTime = nullptr;
  decltype(&Brenmoor_Set_ReConTime) SetReConTime = nullptr;
  // Optional: a library older than its counters lacks it (then null).
  decltype(&Brenmoor_GetStats) GetStats = nullptr;

  BrenmoorLibrary() = default;
  ~BrenmoorLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  BrenmoorLibrary(const BrenmoorLibrary&) = delete;
  BrenmoorLibrary& operator=(const BrenmoorLibrary&) = delete;

  bool Load(const std::string& path, std::string& error) {
    // RTLD_LOCAL: the library's own dependencies (SQLite, cJSON) stay out of
    // the host's symbol namespace.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      error = dlerror();
      return false;
    }
    GetStats = reinterpret_cast<decltype(GetStats)>(dlsym(handle_, "Brenmoor_GetStats"));
    return Find(Initialize, "Brenmoor_Initialize", error) &&
           Find(Uninitialize, "Brenmoor_Uninitialize", error) &&
           Find(SetFuncCB, "Brenmoor_SetFuncCB", error) &&
           Find(InsertCap, "Brenmoor_Insert_Cap", error) &&
           Find(InsertRep, "Brenmoor_Insert_Rep", error) &&
           Find(SetLostTime, "Brenmoor_Set_LostTime", error) &&
           Find(SetReConTime, "Brenmoor_Set_ReConTime", error);
  }

 private:
  template <typename Fn>
  bool Find(Fn& fn, const char* name, std::string& error) {
    fn = reinterpret_cast<Fn>(dlsym(handle_, name));
    if (fn == nullptr) error = std::string("missing symbol ") + name;
    return fn != nullptr;
  }

  void* handle_ = nullptr;
};

}  // namespace agent

#endif  // EXAMPLES_AGENT_BRENMOOR_LIBRARY_H
