// A stand-in credential library with the real one's file name. Tests place it
// where Mirrovan must not look (or where it must) and tell by its answers
// which library was loaded.
#include <cstring>

#include "Tressa.h"

extern "C" TRESSA_API char* Cred_GetCredential(const char*, const char*) { return strdup("{}"); }

extern "C" TRESSA_API char* Cred_ParseCredential(const char*, const char*) {
  return strdup("decoy");
}

extern "C" TRESSA_API const char* Cred_LastFailure(void) { return "decoy"; }
