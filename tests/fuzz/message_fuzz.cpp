// The message path: capabilities and reports of registered handlers, under a
// tiny size limit so that rotation (plain and keep-60) runs, with connection
// losses and returns in between. The library runs in fake time that never
// moves on, so its start-up wait costs nothing and its worker stays parked:
// every input runs the same way again.
//
// Input: a control byte, then the message text.
//   bit 0: report (else capability)      bit 1: handler cpu (else net)
//   bit 2: wrap the text as the handler's member with an "opTS" of the
//          following bytes' value (else the text is sent as it is)
//   bits 4-5: 1 = loss reported, 2 = reconnection reported, before the call
// Every text the one-pass reading takes must also read, reprinted and
// headed, exactly as cJSON reads it: a difference aborts.
#include <cjson/cJSON.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Brenmoor.h"
#include "fake_clock.h"
#include "json.h"
#include "handler.h"
#include "recording.h"
#include "two_handlers.h"

namespace {

constexpr uint64_t kStart = 1700000000;

struct Host : TwoHandlerHost {
  Host() : TwoHandlerHost("fuzz-device") {}
};

// Made once, before the teardown registered with atexit, so both outlive it.
brenmoor::testing::FakeClock& Clock() {
  static brenmoor::testing::FakeClock clock(kStart);
  return clock;
}
Host& TheHost() {
  static Host host;
  return host;
}

bool Start() {
  brenmoor::SetClockForTesting(&Clock());
  char dir[] = "/tmp/brenmoor-msg-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr) return false;
  const std::string workdir = std::string(dir) + "/";
  std::FILE* ini = std::fopen((workdir + "Brenmoor.ini").c_str(), "w");
  if (ini == nullptr) return false;
  std::fputs("[Brenmoor]\nStorage=0.03\nRetainDWTP=1\n", ini);  // 30 KB
  std::fclose(ini);
  std::string path = workdir;
  if (!Brenmoor_Initialize(path.data(), &TheHost().list, nullptr)) return false;
  std::atexit([] { Brenmoor_Uninitialize(); });
  return true;
}

// The one-pass reading against cJSON, for a text it takes.
void CheckPlainReading(const std::string& text) {
  brenmoor::PlainMessage plain;
  if (!brenmoor::ReadPlainMessage(text.c_str(), plain)) return;
  brenmoor::JsonTree root(cJSON_Parse(text.c_str()));
  if (!root) std::abort();
  brenmoor::JsonText printed(cJSON_PrintUnformatted(root.get()));
  if (!printed || plain.compact != printed.get()) std::abort();
  char name[brenmoor::kHandlerNameSize] = {};
  uint64_t ts = 0;
  if (!brenmoor::ParseCapability(text.c_str(), name, &ts)) std::abort();
  if (plain.name.substr(0, brenmoor::kHandlerNameSize - 1) != name || plain.ts != ts) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = Start();
  if (!started || size == 0) return 0;
  const uint8_t control = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.c_str();  // the host passes C texts
  const char* handler = (control & 2) != 0 ? "cpu" : "net";
  if ((control & 4) != 0) {
    uint64_t ts = 0;
    for (size_t i = 1; i < size && i < 9; ++i) ts = ts << 8 | data[i];
    text = std::string("{\"") + handler + "\":" + text + ",\"opTS\":{\"$date\":" +
           std::to_string((kStart - 120) * 1000 + ts % 600000) + "}}";
  }
  CheckPlainReading(text);
  const uint64_t now = kStart + data[size - 1];
  if (((control >> 4) & 3) == 1) Brenmoor_Set_LostTime(now);
  if (((control >> 4) & 3) == 2) Brenmoor_Set_ReConTime(now);

  char topic[] = "/fuzz";
  if ((control & 1) != 0) {
    Brenmoor_Insert_Rep(nullptr, text.data(), topic, control);
  } else {
    Brenmoor_Insert_Cap(nullptr, text.data(), topic, control);
  }
  return 0;
}
