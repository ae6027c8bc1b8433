#include "log.h"

namespace brenmoor {

std::atomic<LOGHANDLE> g_BrenmoorLog{nullptr};

}  // namespace brenmoor
