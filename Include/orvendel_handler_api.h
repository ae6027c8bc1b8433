/* Records and callback types that the agent shares with its handler plug-ins.
 * The spellings (hander_type, HANDLER_INITLIZE, ..._no_connnect) are the
 * agent's own and part of its ABI; do not correct them. */
#ifndef ORVENDEL_HANDLER_API_H
#define ORVENDEL_HANDLER_API_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fixes the binary contract between the agent and its plug-ins: the enumerations and records both
   sides read and the function types they call each other through. A HANDLER_INFO carries the
   settings, points to a quenby_agent_info_body_t and holds the send callbacks, which answer with
   an AGENT_SEND_STATUS. Messages come back through a receive function passed to subscribecustcbf.
   In C++ builds the assertions stop compilation when a size or offset differs from the agreed
   layout. */
typedef enum {
  unknown_handler = 0,
  user_handler = 1,
  core_handler = 2,
  virtual_handler = 3
} hander_type;

typedef enum {
  MSG_Format_Old = 0,
  MSG_Format_New = 1
} MSG_FORMAT;

/* Codes 0 to 4 correspond to those of AGENT_SEND_STATUS, but 5 is handler_init_error here and
   quenby_connect_error there. Convert by name, since a cast would turn one failure into another. */
typedef enum {
  handler_fail = -1,
  handler_success = 0,
  handler_no_init = 1,
  handler_callback_null = 2,
  handler_callback_error = 3,
  handler_no_connnect = 4,
  handler_init_error = 5
} handler_result;

/* Zero is handler_status_init, so a zero-filled variable does not read as handler_status_no_init,
   which is -1. */
typedef enum {
  handler_status_no_init = -1,
  handler_status_init = 0,
  handler_status_start = 1,
  handler_status_stop = 2,
  handler_status_busy = 3
} HANDLER_THREAD_STATUS;

typedef enum {
  quenby_success = 0,
  quenby_no_init = 1,
  quenby_callback_null = 2,
  quenby_callback_error = 3,
  quenby_no_connnect = 4,
  quenby_connect_error = 5,
  quenby_init_error = 6,
  quenby_network_sock_timeout = 16,
  quenby_network_sock_error = 17,
  quenby_send_data_error = 18
} AGENT_SEND_STATUS;

/* A lower number is more severe. The values match syslog's only up to 4: syslog has Notice at 5,
   so Informational is 5 here but 6 there. */
typedef enum {
  Severity_Emergency = 0,
  Severity_Alert = 1,
  Severity_Critical = 2,
  Severity_Error = 3,
  Severity_Warning = 4,
  Severity_Informational = 5,
  Severity_Debug = 6
} HANDLER_NOTIFY_SEVERITY;

typedef struct {
  char hostname[42];
  char devId[37];
  char productId[37];
  char sn[32];
  char mac[32];
  char version[32];
  char type[128];
  char product[128];
  char manufacture[128];
  int status;
} quenby_agent_info_body_t;

typedef void (*HandlerCustMessageRecvCbf)(char*, void*, size_t, void*, void*);
/* The fourth parameter is unsigned int, not size_t: under LP64 a size_t of 4294967297 passed here
   would arrive as 1. */
typedef AGENT_SEND_STATUS (*HandlerSendCbf)(void*, int, const void*, unsigned int, void*, void*);
typedef AGENT_SEND_STATUS (*HandlerSendCustCbf)(void*, int, const char*, const void*, unsigned int,
                                                void*, void*);
typedef AGENT_SEND_STATUS (*HandlerSubscribeCustCbf)(const char*, HandlerCustMessageRecvCbf);
typedef AGENT_SEND_STATUS (*HandlerSendCapabilityCbf)(void*, const void*, unsigned int, void*, void*);
/* This is the same type as HandlerSendCapabilityCbf, so the compiler does not notice when the two
   callbacks are swapped. */
typedef AGENT_SEND_STATUS (*HandlerAutoReportCbf)(void*, const void*, unsigned int, void*, void*);
typedef AGENT_SEND_STATUS (*HandlerSendEventCbf)(void*, HANDLER_NOTIFY_SEVERITY, const void*,
                                                 unsigned int, void*, void*);

/* Name must stay the first field: the library takes the record's address as
 * the address of the handler's name. */
typedef struct {
  char Name[32];
  char ServerIP[128];
  int ServerPort;
  char WorkDir[128];
  int RequestID;
  int ActionID;
  /* A zero-filled record selects MSG_Format_Old, so MSG_Format_New has to be set explicitly. */
  MSG_FORMAT MSgTransform;
  void* loghandle;
  /* Only the address is held here, so the record it points to must stay alive while a handler may
     read through it. */
  quenby_agent_info_body_t* agentInfo;
  HandlerSendCbf sendcbf;
  HandlerSendCustCbf sendcustcbf;
  HandlerSubscribeCustCbf subscribecustcbf;
  HandlerSendCapabilityCbf sendcapabilitycbf;
  HandlerAutoReportCbf sendreportcbf;
  HandlerSendEventCbf sendeventcbf;
} HANDLER_INFO;

#ifdef __cplusplus
}  /* extern "C" */
/* The offsets below cannot replace this check: with a one-byte MSG_FORMAT, padding would still put
   loghandle at 304, yet the other side would read four bytes where one was written. */
static_assert(sizeof(hander_type) == 4 && sizeof(MSG_FORMAT) == 4 && sizeof(handler_result) == 4 &&
                  sizeof(HANDLER_THREAD_STATUS) == 4 && sizeof(AGENT_SEND_STATUS) == 4 &&
                  sizeof(HANDLER_NOTIFY_SEVERITY) == 4,
              "enumerations are int-sized");
static_assert(offsetof(quenby_agent_info_body_t, hostname) == 0, "layout");
/* Character arrays need no padding, so each offset is the sum of the sizes before it: hostname
   fills 0 to 41, devId starts at 42 and productId at 42 + 37 = 79. */
static_assert(offsetof(quenby_agent_info_body_t, devId) == 42, "layout");
static_assert(offsetof(quenby_agent_info_body_t, productId) == 79, "layout");
static_assert(offsetof(quenby_agent_info_body_t, sn) == 116, "layout");
static_assert(offsetof(quenby_agent_info_body_t, mac) == 148, "layout");
static_assert(offsetof(quenby_agent_info_body_t, version) == 180, "layout");
static_assert(offsetof(quenby_agent_info_body_t, type) == 212, "layout");
static_assert(offsetof(quenby_agent_info_body_t, product) == 340, "layout");
static_assert(offsetof(quenby_agent_info_body_t, manufacture) == 468, "layout");
static_assert(offsetof(quenby_agent_info_body_t, status) == 596, "layout");
static_assert(sizeof(quenby_agent_info_body_t) == 600, "layout");

static_assert(offsetof(HANDLER_INFO, Name) == 0, "Name must stay first");
static_assert(offsetof(HANDLER_INFO, ServerIP) == 32, "layout");
static_assert(offsetof(HANDLER_INFO, ServerPort) == 160, "layout");
static_assert(offsetof(HANDLER_INFO, WorkDir) == 164, "layout");
static_assert(offsetof(HANDLER_INFO, RequestID) == 292, "layout");
static_assert(offsetof(HANDLER_INFO, ActionID) == 296, "layout");
static_assert(offsetof(HANDLER_INFO, MSgTransform) == 300, "layout");
/* Three 4-byte fields from 292 end exactly at 304, a multiple of 8. One more int before this
   pointer would move it and every callback by 8 bytes. */
static_assert(offsetof(HANDLER_INFO, loghandle) == 304, "layout");
static_assert(offsetof(HANDLER_INFO, agentInfo) == 312, "layout");
static_assert(offsetof(HANDLER_INFO, sendcbf) == 320, "layout");
static_assert(offsetof(HANDLER_INFO, sendcustcbf) == 328, "layout");
static_assert(offsetof(HANDLER_INFO, subscribecustcbf) == 336, "layout");
static_assert(offsetof(HANDLER_INFO, sendcapabilitycbf) == 344, "layout");
static_assert(offsetof(HANDLER_INFO, sendreportcbf) == 352, "layout");
static_assert(offsetof(HANDLER_INFO, sendeventcbf) == 360, "layout");
static_assert(sizeof(HANDLER_INFO) == 368, "layout");
#endif

#endif /* ORVENDEL_HANDLER_API_H */
