// SMUX PDUs from the master: the stream framing, then the decoder of each
// whole PDU, as the session reads them.
#include "fuzz/fuzz_support.h"
#include "platform/smux/smux_ber.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    std::size_t off = 0;
    for (int guard = 0; off < size && guard < 64; ++guard) {
        std::size_t total = 0;
        int r = smux_ber_frame(data + off, size - off, &total);
        if (r <= 0) break;
        if (total == 0 || total > size - off) __builtin_trap();  // the frame must lie within what was given
        smux_pdu *p = smux_ber_decode(data + off, total);
        if (p) smux_free_pdu(p);
        off += total;
    }
    return 0;
}
