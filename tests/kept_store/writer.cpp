// Records reports as fast as it can into a kept store until it is killed,
// and writes the number of every report whose recording call has returned to
// file descriptor 3, eight bytes each.
//
//   kept_store_writer WORKDIR FIRST_NUMBER
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "test_host.h"

using namespace brenmoor::testing;

int main(int argc, char* argv[]) {
  if (argc != 3) return 2;
  // The start wait passes at once in fake time; the worker stays parked.
  FakeClock clock(LibraryTest::kStart);
  brenmoor::SetClockForTesting(&clock);
  HostRecords host;
  host.Add("net");
  host.Add("cpu");
  std::string workdir = argv[1];
  if (!Brenmoor_Initialize(workdir.data(), host.list(), nullptr)) return 1;

  std::atomic<uint64_t> next{std::strtoull(argv[2], nullptr, 10)};
  // Reports over several pages: each commit writes many pages, so that
  // kills often land inside one.
  const std::string padding(6000, 'p');
  auto record = [&](const std::string& handler) {
    char topic[] = "/rep";
    std::string cap = Message(handler, LibraryTest::kStartMs);
    Brenmoor_Insert_Cap(nullptr, cap.data(), topic, 0);
    for (int i = 1;; ++i) {
      const uint64_t n = next++;
      std::string text = Message(handler, LibraryTest::kStartMs + n,
                                 "{\"n\":" + std::to_string(n) + ",\"pad\":\"" + padding + "\"}");
      Brenmoor_Insert_Rep(nullptr, text.data(), topic, 0);
      if (write(3, &n, sizeof n) != sizeof n) std::_Exit(3);
      if (i % 97 == 0) Brenmoor_Insert_Cap(nullptr, cap.data(), topic, 0);
      // The outage record is written too, now and then.
      if (i % 211 == 0) Brenmoor_Set_LostTime(LibraryTest::kStart + n);
      if (i % 307 == 0) Brenmoor_Set_ReConTime(LibraryTest::kStart + n);
    }
  };
  std::thread other(record, "cpu");
  record("net");
}
