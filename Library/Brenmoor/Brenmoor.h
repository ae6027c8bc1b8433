/* libBrenmoor: store-and-forward of an agent's capability and report messages.
 *
 * The agent records every message it sends with Brenmoor_Insert_Cap /
 * Brenmoor_Insert_Rep and reports connection loss and return with
 * Brenmoor_Set_LostTime / Brenmoor_Set_ReConTime. After a reconnection the
 * library's worker thread republishes what was recorded from one minute
 * before the loss up to the reconnection through the PUBLISHCB callback.
 *
 * Strings handed in: the library never writes to a string it is given, and
 * keeps none of them after the call returns; what it needs later (the work
 * directory, the topics, the message text, the handlers' names and device id
 * read from the loader list) it copies. The parameters that are `char*`
 * rather than `const char*` stay so for the exported signatures' sake only:
 * a string literal or a const buffer may be passed (through a cast in C++).
 * The loader list itself is the exception: the library reads it again later,
 * so it must stay valid until Brenmoor_Uninitialize returns. */
#ifndef LIBRARY_BRENMOOR_H
#define LIBRARY_BRENMOOR_H

#include <stdbool.h>
#include <stddef.h>

#include "orvendel_def.h"
#include "orvendel_handler_mgmt.h"

#ifndef BRENMOOR_EXPORT
#define BRENMOOR_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Publishes one packet on topic; called on the library's worker thread. The
 * library passes 0 for both ints. Return 0 when the packet went out. The
 * packet and its content are valid only during the call. */
typedef int (*PUBLISHCB)(const char* topic, int, int, const orvendel_packet_body_t* packet);

/* Reads <pWorkdir>Brenmoor.ini, recreates <pWorkdir>brenmoor.db (blocking for
 * the setting StartWait, 5 s by default, before it opens the store),
 * registers every handler of pLoaderList and starts the replay worker.
 * pWorkdir ends with "/"; it is read, not kept. The loader list must stay
 * valid until Brenmoor_Uninitialize returns. pLogHandle may be null (no
 * logging). */
BRENMOOR_EXPORT bool Brenmoor_Initialize(char* pWorkdir, Handler_List_t* pLoaderList,
                                         void* pLogHandle);

/* Stops the worker, closes the store and releases everything. Returns once
 * the worker has ended: a packet being published is waited for, and no packet
 * is published after the call has begun.
 *
 * Called on the worker's own thread, from inside the publish callback, it
 * cannot wait for that thread: it logs an Error, stops the replay (no further
 * packet; the worker ends when the callback returns) and returns without
 * tearing down. The store stays open and keeps recording. The host then calls
 * Brenmoor_Uninitialize again from one of its own threads, which completes the
 * teardown at once; Brenmoor_Initialize works again after that. */
BRENMOOR_EXPORT void Brenmoor_Uninitialize(void);

/* Sets the publish callback; may be called at any time. */
BRENMOOR_EXPORT void Brenmoor_SetFuncCB(PUBLISHCB g_publishCB);

/* Records a capability / report message (a JSON object whose first member is
 * named after the handler, with an "opTS" member holding the time in ms).
 * cap/rep and the topic are only read, never written or kept: the store holds
 * a copy of the message, and the first topic of each kind is copied for the
 * replay. */
BRENMOOR_EXPORT void Brenmoor_Insert_Cap(const void* handle, char* cap, char* captopic, int result);
BRENMOOR_EXPORT void Brenmoor_Insert_Rep(const void* handle, char* rep, char* reptopic, int result);

/* Connection lost / back, in seconds since the epoch. */
BRENMOOR_EXPORT void Brenmoor_Set_LostTime(unsigned long long losttime);
BRENMOOR_EXPORT void Brenmoor_Set_ReConTime(unsigned long long recontime);

/* Totals since the store was created: with KeepStore=1 they are carried
 * across restarts (saved now and then; after a kill the rows found decide
 * the unsaved part), otherwise since Brenmoor_Initialize. Fields are only
 * ever added at the end: a host sets size to the sizeof it was built with. */
typedef struct {
  size_t size;                         /* bytes the library filled */
  unsigned long long reports_recorded; /* stored, also those that overwrote one */
  unsigned long long caps_recorded;
  unsigned long long reports_overwritten;  /* gone to rotation to make room */
  unsigned long long reports_dropped;      /* never stored: the sum of the five below */
  unsigned long long dropped_no_room;      /* at the limit, no report may give way (keep-60) */
  unsigned long long dropped_disk_full;    /* the disk was full, nothing could give way */
  unsigned long long dropped_refused;      /* text the store cannot hold (no JSON object) */
  unsigned long long dropped_no_handler;   /* no registered handler of that name */
  unsigned long long dropped_error;        /* a store error (I/O) */
  unsigned long long reports_lost_unsaved; /* rows a kill or power cut took before a save */
  unsigned long long reports_replayed;     /* in packets the callback accepted (returned 0) */
  unsigned long long caps_replayed;
  unsigned long long passes_started;
  unsigned long long passes_completed; /* published their window to the end; each
                                          also logs "Brenmoor - replay ended: ..." */
  unsigned long long passes_cut_short; /* stopped by a loss, a failure or teardown */
  unsigned long long outage_owed;      /* 1 while an outage's replay is owed */
  unsigned long long store_bytes;      /* the store's size now (0 when not running) */
  unsigned long long store_rows;       /* report rows in the store */
  /* What the window of the owed outage (or of the last one replayed, until
   * the next loss) lost before its replay: reports overwritten that were
   * recorded in the minute before the loss (already sent live: an overlap),
   * reports of the outage overwritten, and reports of the outage dropped. */
  unsigned long long window_overwritten_minute;
  unsigned long long window_overwritten_outage;
  unsigned long long window_dropped;
  /* Where the library's run stands: one of the BRENMOOR_RUN_ values below. */
  unsigned long long run_state;
} Brenmoor_Stats;

/* run_state: no run (before a start, after a teardown or a failed start). */
#define BRENMOOR_RUN_STOPPED 0
/* Brenmoor_Initialize waits (StartWait) before it opens the store: messages
 * handed over meanwhile are dropped. */
#define BRENMOOR_RUN_STARTING 1
#define BRENMOOR_RUN_RUNNING 2
/* Brenmoor_Uninitialize was called from the replay thread (the publish
 * callback or a log sink): the replay stopped, and the run stays until a
 * host thread calls Brenmoor_Uninitialize. */
#define BRENMOOR_RUN_STOPPING 3

/* Fills out with min(size, sizeof(Brenmoor_Stats)) bytes and sets out->size
 * to that. Returns 0, or -1 when out is null or size < sizeof(size_t). Cheap
 * (one page-count read); not to be called while Brenmoor_Uninitialize runs. */
BRENMOOR_EXPORT int Brenmoor_GetStats(Brenmoor_Stats* out, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* LIBRARY_BRENMOOR_H */
