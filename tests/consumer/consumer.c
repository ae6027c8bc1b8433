/* A host built against an installed (or embedded) libBrenmoor: it links the
 * library and the logging stand-in, opens a log, records one capability and
 * one report, and tears down; the log must then hold the library's lines.
 * Usage: brenmoor_consumer WORKDIR/ (the folder exists and ends with "/").
 * The store and brenmoor.log are left in the folder for the caller. */
#include <Brenmoor/Brenmoor.h>
#include <Brenmoor/Log.h>
#include <Brenmoor/ReadINI.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static int Publish(const char* topic, int a, int b, const orvendel_packet_body_t* packet) {
  (void)topic, (void)a, (void)b, (void)packet;
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2 || strlen(argv[1]) == 0 || argv[1][strlen(argv[1]) - 1] != '/') {
    fprintf(stderr, "usage: %s WORKDIR/\n", argv[0]);
    return 2;
  }
  char workdir[512];
  char ini[600];
  char log_path[600];
  snprintf(workdir, sizeof workdir, "%s", argv[1]);
  snprintf(ini, sizeof ini, "%sBrenmoor.ini", workdir);
  snprintf(log_path, sizeof log_path, "%sbrenmoor.log", workdir);

  FILE* f = fopen(ini, "w");
  if (f == NULL) return 1;
  /* No start-up wait: nothing else runs in this process that it would serve. */
  fputs("[Brenmoor]\r\nStorage=2\r\nStartWait=0\r\n", f);
  fclose(f);
  if (GetIniKeyInt("Brenmoor", "Storage", ini) != 2) {
    fprintf(stderr, "consumer: GetIniKeyInt did not read Storage\n");
    return 1;
  }

  quenby_agent_info_body_t agent;
  HANDLER_INFO info;
  Handler_Loader_Interface item;
  memset(&agent, 0, sizeof agent);
  memset(&info, 0, sizeof info);
  memset(&item, 0, sizeof item);
  snprintf(agent.devId, sizeof agent.devId, "consumer-device");
  snprintf(info.Name, sizeof info.Name, "consumer");
  info.agentInfo = &agent;
  snprintf(item.Name, sizeof item.Name, "consumer");
  item.pHandlerInfo = &info;
  Handler_List_t list = {1, &item};

  LOGHANDLE log = OpenLog(log_path, Normal);
  if (log == NULL) {
    fprintf(stderr, "consumer: OpenLog(%s) failed\n", log_path);
    return 1;
  }
  Brenmoor_SetFuncCB(Publish);
  if (!Brenmoor_Initialize(workdir, &list, log)) {
    fprintf(stderr, "consumer: Brenmoor_Initialize failed\n");
    return 1;
  }
  char message[256];
  char cap_topic[] = "/consumer/capability";
  char rep_topic[] = "/consumer/report";
  const unsigned long long ms = (unsigned long long)time(NULL) * 1000ULL;
  snprintf(message, sizeof message, "{\"consumer\":{\"v\":1},\"opTS\":{\"$date\":%llu}}", ms);
  Brenmoor_Insert_Cap(NULL, message, cap_topic, 0);
  snprintf(message, sizeof message, "{\"consumer\":{\"n\":42},\"opTS\":{\"$date\":%llu}}", ms);
  Brenmoor_Insert_Rep(NULL, message, rep_topic, 0);
  Brenmoor_Uninitialize();
  CloseLog(log);

  f = fopen(log_path, "r");
  if (f == NULL) return 1;
  char line[512];
  int opened = 0;
  while (fgets(line, sizeof line, f) != NULL) {
    if (strstr(line, "Brenmoor - Open database successfully") != NULL) opened = 1;
  }
  fclose(f);
  if (!opened) {
    fprintf(stderr, "consumer: the log %s lacks the library's lines\n", log_path);
    return 1;
  }
  printf("\nconsumer: recorded one capability and one report in %sbrenmoor.db\n", workdir);
  return 0;
}
