/* The agent's list of loaded handler plug-ins and the loader's API types. */
#ifndef ORVENDEL_HANDLER_MGMT_H
#define ORVENDEL_HANDLER_MGMT_H

#include "orvendel_handler_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Describes a loaded plug-in to the agent: the function types for its entry points, a doubly
   linked record that holds those pointers beside the plug-in's HANDLER_INFO, and a list header
   over such records. Control goes from the agent through the stored pointers into the plug-in,
   while the callbacks in HANDLER_INFO lead the other way. The C++ assertions pin the layout of the
   record and the header. */
typedef handler_result (*HANDLER_INITLIZE)(HANDLER_INFO*);
/* Two results come back and must not be mixed: the return value tells how the call went, the
   pointer receives the state. The number 1 is handler_no_init in the first but
   handler_status_start in the second. */
typedef handler_result (*HANDLER_GET_STATUS)(HANDLER_THREAD_STATUS*);
typedef handler_result (*HANDLER_ONSTATUSCAHNGE)(HANDLER_INFO*);
typedef handler_result (*HANDLER_START)(void);
typedef handler_result (*HANDLER_STOP)(void);
/* Same signature as HandlerCustMessageRecvCbf, so one function can serve as both. */
typedef void (*HANDLER_RECV)(char*, void*, size_t, void*, void*);
typedef handler_result (*HANDLER_GET_CAPABILITY)(char**);
typedef void (*HANDLER_AUTOREPORT_START)(char*);
typedef void (*HANDLER_AUTOREPORT_STOP)(char*);
/* Shares its type with the two autoreport calls above, so a mix-up among the three compiles
   without complaint. */
typedef void (*HANDLER_MEMORYFREE)(char*);

typedef struct HANDLER_LOADER_INTERFACE {
  /* Separate storage from pHandlerInfo->Name, though equally long: changing one leaves the other
     as it was. */
  char Name[32];
  HANDLER_INFO* pHandlerInfo;
  int Workable;
  hander_type type;
  void* Handler;
  HANDLER_INITLIZE Handler_Init_API;
  HANDLER_GET_STATUS Handler_Get_Status_API;
  HANDLER_ONSTATUSCAHNGE Handler_OnStatusChange_API;
  HANDLER_START Handler_Start_API;
  HANDLER_STOP Handler_Stop_API;
  HANDLER_RECV Handler_Recv_API;
  HANDLER_GET_CAPABILITY Handler_Get_Capability_API;
  HANDLER_AUTOREPORT_START Handler_AutoReportStart_API;
  HANDLER_AUTOREPORT_STOP Handler_AutoReportStop_API;
  HANDLER_MEMORYFREE Handler_MemoryFree_API;
  struct HANDLER_LOADER_INTERFACE* prev;
  struct HANDLER_LOADER_INTERFACE* next;
} Handler_Loader_Interface;

typedef struct {
  int total;
  Handler_Loader_Interface* items;
} Handler_List_t;

#ifdef __cplusplus
}  /* extern "C" */
static_assert(offsetof(Handler_Loader_Interface, Name) == 0, "layout");
static_assert(offsetof(Handler_Loader_Interface, pHandlerInfo) == 32, "layout");
static_assert(offsetof(Handler_Loader_Interface, Workable) == 40, "layout");
static_assert(offsetof(Handler_Loader_Interface, type) == 44, "layout");
static_assert(offsetof(Handler_Loader_Interface, Handler) == 48, "layout");
static_assert(offsetof(Handler_Loader_Interface, Handler_Init_API) == 56, "layout");
static_assert(offsetof(Handler_Loader_Interface, Handler_Get_Status_API) == 64, "layout");
static_assert(offsetof(Handler_Loader_Interface, Handler_OnStatusChange_API) == 72, "layout");
static_assert(offsetof(Handler_Loader_Interface, Handler_Start_API) == 80, "layout");
static_assert(offsetof(Handler_Loader_Interface, Handler_Stop_API) == 88, "layout");
static_assert(offsetof(Handler_Loader_Interface, Handler_Recv_API) == 96, "layout");
static_assert(offsetof(Handler_Loader_Interface, Handler_Get_Capability_API) == 104, "layout");
static_assert(offsetof(Handler_Loader_Interface, Handler_AutoReportStart_API) == 112, "layout");
static_assert(offsetof(Handler_Loader_Interface, Handler_AutoReportStop_API) == 120, "layout");
static_assert(offsetof(Handler_Loader_Interface, Handler_MemoryFree_API) == 128, "layout");
/* Ten 8-byte function pointers from 56 end at 136. An eleventh would push prev to 144, where code
   built with this layout looks for next. */
static_assert(offsetof(Handler_Loader_Interface, prev) == 136, "layout");
static_assert(offsetof(Handler_Loader_Interface, next) == 144, "layout");
static_assert(sizeof(Handler_Loader_Interface) == 152, "layout");
static_assert(offsetof(Handler_List_t, total) == 0, "layout");
/* The 4-byte total is followed by 4 bytes of padding, because the pointer needs 8-byte alignment. */
static_assert(offsetof(Handler_List_t, items) == 8, "layout");
static_assert(sizeof(Handler_List_t) == 16, "layout");
#endif

#endif /* ORVENDEL_HANDLER_MGMT_H */
