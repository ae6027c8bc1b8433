/* Built with the stack protector, beside unhardened.c in one library: the
 * guard it imports must not vouch for the other object. */
#include <string.h>

int hardened_copy(char* out, const char* in) {
  char local[64];
  strncpy(local, in, sizeof local - 1);
  local[sizeof local - 1] = '\0';
  return (int)strlen(strcpy(out, local));
}
