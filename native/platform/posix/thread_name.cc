/*
 * Names the calling thread, cut to 15 bytes to fit pthread's 16-byte name limit with its
 * terminator.
 */
#include "vumo/platform/thread_name.h"

#include <pthread.h>

namespace vumo::platform {

void setCurrentThreadName(const std::string& name) {
  std::string kept = name.substr(0, 15);
  pthread_setname_np(pthread_self(), kept.c_str());
}

}  // namespace vumo::platform
