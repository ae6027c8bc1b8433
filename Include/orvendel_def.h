/* Packet record that the agent hands to its publish path, shared between the
 * agent and the libraries it loads. The layout is an ABI contract (LP64,
 * natural alignment, no packing). */
#ifndef ORVENDEL_DEF_H
#define ORVENDEL_DEF_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  pkt_type_orvendel = 0,
  pkt_type_zephrin = 1,
  pkt_type_custom = 2
} packet_type;

typedef struct {
  int cmd;
  char devId[37];
  char handlerName[32];
  char* content;
  packet_type type;
} orvendel_packet_body_t;

#ifdef __cplusplus
}  /* extern "C" */
static_assert(sizeof(packet_type) == 4, "packet_type is int-sized");
static_assert(offsetof(orvendel_packet_body_t, cmd) == 0, "layout");
static_assert(offsetof(orvendel_packet_body_t, devId) == 4, "layout");
static_assert(offsetof(orvendel_packet_body_t, handlerName) == 41, "layout");
static_assert(offsetof(orvendel_packet_body_t, content) == 80, "layout");
static_assert(offsetof(orvendel_packet_body_t, type) == 88, "layout");
static_assert(sizeof(orvendel_packet_body_t) == 96, "layout");
#endif

#endif /* ORVENDEL_DEF_H */
