/* Built with every hardening flag turned off, so the hardening check can
 * show that it notices. */
#include <stdio.h>
#include <string.h>

int unhardened_copy(char* out, size_t size, const char* in) {
  char local[64];
  strcpy(local, in);
  return snprintf(out, size, "%s", local);
}
