#include "base/thread_name.h"

#include <pthread.h>

#include <string>

namespace qm {

void NameThisThread(std::string_view name) {
  constexpr std::size_t kMax = 15;  // the kernel's 16 bytes, less the terminating NUL
  const std::string cut(name.substr(0, kMax));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace qm
