#include "diag/profiler_lib.h"

#include <dlfcn.h>
#include <gperftools/profiler.h>

#include <mutex>
#include <string>

namespace qm::diag {

namespace {

// Global: the library is loaded once a process and never unloaded (its signal
// handler may still run while a profile stops).
std::mutex load_mu;
ProfilerLib loaded{};
std::string load_error;

template <class F>
F* Symbol(void* lib, const char* name) {
  return reinterpret_cast<F*>(dlsym(lib, name));
}

}  // namespace

Result<ProfilerLib> LoadProfiler() {
  std::lock_guard lock(load_mu);
  if (loaded.start) return loaded;
  if (void* lib = dlopen(QM_PROFILER_SONAME, RTLD_NOW | RTLD_LOCAL)) {
    loaded.start = Symbol<decltype(ProfilerStart)>(lib, "ProfilerStart");
    loaded.stop = Symbol<decltype(ProfilerStop)>(lib, "ProfilerStop");
    if (loaded.start && loaded.stop) return loaded;
    loaded = {};
    load_error = QM_PROFILER_SONAME " lacks ProfilerStart or ProfilerStop";
  } else {
    const char* why = dlerror();
    load_error = why ? why : "dlopen failed";
  }
  return Fail("cannot load the CPU profiler: " + load_error);
}

}  // namespace qm::diag
