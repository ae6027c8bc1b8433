// The host's loader list with two handlers, "net" and "cpu", for hosts that
// are no unit tests (the dlopen tests and the fuzz targets).
#ifndef TESTS_SUPPORT_TWO_HANDLERS_H_
#define TESTS_SUPPORT_TWO_HANDLERS_H_

#include <cstring>

#include "orvendel_handler_mgmt.h"

struct TwoHandlerHost {
  quenby_agent_info_body_t agent{};
  HANDLER_INFO info[2]{};
  Handler_Loader_Interface items[2]{};
  Handler_List_t list{};

  explicit TwoHandlerHost(const char* dev_id) {
    std::strncpy(agent.devId, dev_id, sizeof agent.devId - 1);
    const char* names[] = {"net", "cpu"};
    for (int i = 0; i < 2; ++i) {
      std::strcpy(info[i].Name, names[i]);
      info[i].agentInfo = &agent;
      std::strcpy(items[i].Name, names[i]);
      items[i].pHandlerInfo = &info[i];
    }
    items[0].next = &items[1];
    items[1].prev = &items[0];
    list.total = 2;
    list.items = &items[0];
  }
};

#endif  // TESTS_SUPPORT_TWO_HANDLERS_H_
