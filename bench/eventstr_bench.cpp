// Records translated per second over a mixed log, beside the same records'
// header fields formatted by one snprintf each (the floor any translation
// pays: reading the record and writing a line), and the ratio.
//   eventstr_bench [records]   (default 200000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "record.h"

using namespace evttest;

int main(int argc, char **argv) {
    long records = argc > 1 ? atol(argv[1]) : 200000;
    if (records <= 0) records = 1;

    // A log as a server keeps it: mostly environment, memory and power
    // entries, some notes, storage and infrastructure entries.
    const std::vector<Bytes> log = {
        Entry(2, 1, D(1, 0, 0, 3, 8, 255, "")),
        Entry(2, 2, D(1, 0, 0, 2, 7, "")),
        Entry(2, 8, D(4, 0, 0, 1, 14, "SGH1234567", "Replace fan")),
        Entry(2, 6, D(2, 7, 0, 8, "Shelf")),
        Entry(2, 11, D(2, 3, 0, 4, 8, Raw("1I"), 2, "", "")),
        Entry(3, 1, D(2, 3, "")),
        Entry(3, 3, D(2, 2, 1, 4, 0, 0, 0, 0, 0, "SN-A, SN-B")),
        Entry(3, 18, D(2, 5, 1, 1, "SN9", "SP1")),
        Entry(3, 23, D(3, 3, 1, 4, 255, 5, 2, 0, 0, "X1,,X3")),
        Entry(5, 1, D(1, 2, 0)),
        Entry(8, 1, D(1, 6, 0, 2, 3, 4, 5)),
        Entry(9, 4, D(1, 0, 0, 4)),
        Entry(10, 1, D(0, "  1785-Slot 1 Drive Array\tNot Configured \r\n ")),
        Entry(11, 1, D(1, 0, 0, 1, 3, "")),
        Entry(11, 6, D(4, 1, 2, 3, "ENC1")),
        Entry(11, 17, D(5, 0x12, 0x34, 1, 4, "", "feed A")),
        Entry(11, 4, D(1, 0, 0, 2, "")),
        Entry(13, 2, D("kernel thread 12")),
        Entry(14, 2, D(0x81)),
        Entry(17, 2, D(1, 3, 1, 5, "Rack7")),
        Entry(19, 2, D(3, 4, 1, 6, "")),
        Entry(19, 10, D(2, 1, 0, Raw("1E"), 3, 4, "", "")),
        Entry(20, 3, D(L{0x12}, L{0x34})),
        Entry(32, 1, D("System ROM P29 05/01/2006")),
        Entry(33, 2, D("Replaced fan 2 and cleaned the filter")),
        Entry(34, 3, D(4, 0, 0, 0x13, 14, "SGH1234567")),
        Entry(34, 25, D(4, 0, 0, 1, 0x50, 2, 0x10, W{3}, "SGH1234567")),
        Entry(34, 11, D(4, 0, 0, 6, "SGH1234567")),
        Entry(12, 1, D(1, 0, 0)),
    };

    char text[256];
    long known = 0;
    size_t chars = 0;
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < records; ++i) {
        const Bytes &e = log[i % log.size()];
        known += TranslateEventLogMessage(reinterpret_cast<const EVT_LOG_ENTRY *>(e.data()), text, sizeof text);
        chars += text[0];
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double ours = records / (secs > 0 ? secs : 1e-9);
    printf("%ld records (%zu kinds, %ld with a text) in %.3f s: %.0f records/s\n", records, log.size(), known,
           secs, ours);

    start = std::chrono::steady_clock::now();
    for (long i = 0; i < records; ++i) {
        const auto *h = reinterpret_cast<const EVT_LOG_ENTRY *>(log[i % log.size()].data());
        snprintf(text, sizeof text, "Event %u: class %u code %u severity %u count %u", unsigned(h->Hdr.dwEvtNumber),
                 unsigned(h->Hdr.wClass), unsigned(h->Hdr.wCode), unsigned(h->Hdr.bSeverity),
                 unsigned(h->Hdr.dwCount));
        chars += text[0];
    }
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double peer = records / (secs > 0 ? secs : 1e-9);
    printf("peer (header fields by snprintf): %.0f records/s; ours/peer %.3f\n", peer, ours / peer);
    return chars == 0;  // keeps the loops from being optimised away
}
