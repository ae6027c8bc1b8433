/* Corvane platform library: file helpers used by the agent's libraries. */
#ifndef PLATFORM_UTIL_PATH_H
#define PLATFORM_UTIL_PATH_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Removes the file at path. True when it is gone afterwards (also when it
 * never existed); false for a null path or when the removal failed. */
bool util_remove_file(const char* path);

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_UTIL_PATH_H */
