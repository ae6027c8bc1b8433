// Recording of capability and report messages.
#ifndef BRENMOOR_RECORDING_H_
#define BRENMOOR_RECORDING_H_

#include <cstdint>

struct cJSON;

namespace brenmoor {

class Registry;

// Brenmoor_Insert_Cap and Brenmoor_Insert_Rep in the run whose registry is
// given, or without a run (null: the message is dropped).
void InsertCap(Registry* reg, const char* cap, const char* captopic, int result);
void InsertRep(Registry* reg, const char* rep, const char* reptopic, int result);

bool ParseCapability(const char* cap, char* handlerName, uint64_t* ts);
cJSON* FindeJSONNode(cJSON* node, const char* name);
int Get_Rotate_callback(void* context, int argc, char** argv, char** azColName);

}  // namespace brenmoor

#endif  // BRENMOOR_RECORDING_H_
