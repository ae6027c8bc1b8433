// The kept store's record of the owed outage and of the store's age.
#ifndef BRENMOOR_OUTAGE_H_
#define BRENMOOR_OUTAGE_H_

#include <cstdint>
#include <mutex>
#include <string>

namespace brenmoor {

// A run's record of its kept store (table Brenmoor_State): what the store
// holds of it, used by the functions below only.
class OutageRecord {
 public:
  struct Data {
    bool attached = false;  // the kept store is open for the record
    uint64_t stored_loss = 0;
    bool stored_owed = false;
    bool stored_step = false;    // the store holds that the outage saw a clock step
    bool marks_pending = false;  // a loss mark failed to be written: written again at the next sync
    uint64_t age_at_start = 0;   // ms the store had existed before this run
    uint64_t age_written_at = 0;  // the store's clock at the last write
  };
  // Serializes the writes, so that the last one written is the latest state;
  // guards data.
  std::mutex mu;
  Data data;
};

// The record of the run the caller is in.
OutageRecord& TheOutageRecord();

// The kept store's record of the owed outage and of the store's age: it
// carries an owed outage of an earlier run into the connection
// state, and records from then on what is owed whenever it changes.
void AttachOutageRecord();
void SyncOutageRecord();
// Adds the mark of a handler registered during the recorded outage, so that
// a run after a restart still replays what it recorded then.
void SaveOutageMark(const std::string& handler, int rep_id);
// Keeps a topic set in this run ("cap_topic" or "rep_topic"), so that a run
// after a restart replays a carried outage before its host sends anything.
void SaveTopic(const char* key, const char* topic);
// The store was emptied in place (found corrupt): the record, the outage's
// marks and the topics are written into it again.
void RewriteOutageRecord();
void SyncStoreAge();  // every ten minutes of running at most
void DetachOutageRecord();

}  // namespace brenmoor

#endif  // BRENMOOR_OUTAGE_H_
