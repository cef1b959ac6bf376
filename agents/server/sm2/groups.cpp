// voksm2d's communication (vkcb/comm.<port>), event log (vkcb/entries,
// vkcb/event.<i>) and board NIC (vkcb/niccfg.2, vkcb/nicstat.2) groups.
#include "agents/server/sm2/sm2_objects.h"

#include "framework/log.h"
#include "framework/registry.h"
#include "vnl/byte_fields.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Defined below: the line word's decode and the event log SET.
void sm2_line_decode(std::uint16_t word, bool pager, std::int32_t out[4]);
int set_event_entries(long op, registry_object *obj, registry_item *item, void *value);

namespace {

// What the groups remember between passes. The first flags start at 1 so that one-time work, such
// as creating registry objects, is not repeated; the event fields let a pass tell whether the
// board's log has changed.
struct groups_state {
    int comm_first = 1;
    // Cleared as soon as the board has answered the PCMCIA query, so the card's type and model are
    // read only once.
    int pcmcia_first = 1;
    int pcmcia_type = 0;
    char pcmcia_model[81] = {};
    // Set when the model text has been copied into a comm object; later passes then leave that
    // field alone.
    int pcmcia_model_given = 0;
    int entries_first = 1;
    int event_first_read = 1;
    // Set by a committed clear in set_event_entries and dropped by the next do_event; while it is
    // 1, read_board_event_log does not delete event objects, because the clear has already done
    // so.
    int event_cleared = 0;
    int event_total = 0;     // the board's total at the last rebuild
    int event_objects = 0;   // event.0 .. event.(n - 1) exist
    // The packed date word of the first entry returned by the single-entry read. It shows a
    // changed log even when the total has stayed the same.
    std::uint32_t event_marker = 0;
    int niccfg_first = 1;
    int nicstat_first = 1;
};
groups_state g;

// The four modem texts are 43 bytes wide: at most 42 characters from the board plus the closing
// zero.
constexpr object_item kCommItems[] = {
    {"vnlSm2CommPort", 4, REG_SIGNED},
    {"vnlSm2CommType", 4, REG_SIGNED},
    {"vnlSm2CommBaudRate", 4, REG_SIGNED},
    {"vnlSm2CommParity", 4, REG_SIGNED},
    {"vnlSm2CommDataBits", 4, REG_SIGNED},
    {"vnlSm2CommStopBits", 4, REG_SIGNED},
    {"vnlSm2CommModemReset", 43, REG_STRING},
    {"vnlSm2CommModemInit", 43, REG_STRING},
    {"vnlSm2CommModemDialPrefix", 43, REG_STRING},
    {"vnlSm2CommPortInit", 43, REG_STRING},
    {"vnlSm2CommDialin", 4, REG_SIGNED},
    {"vnlSm2CommDialbackRequired", 4, REG_SIGNED},
    {"vnlSm2CommNonPppConnections", 4, REG_SIGNED},
    {"vnlSm2CommSnmpTrapDelivery", 4, REG_SIGNED},
    {"vnlSm2CommPageDelivery", 4, REG_SIGNED},
    {"vnlSm2CommPagerBaudRate", 4, REG_SIGNED},
    {"vnlSm2CommPagerParity", 4, REG_SIGNED},
    {"vnlSm2CommPagerDataBits", 4, REG_SIGNED},
    {"vnlSm2CommPagerStopBits", 4, REG_SIGNED},
    {"vnlSm2CommPcmciaModel", 81, REG_STRING},
};

constexpr object_item kEntriesItems[] = {{"vnlSm2EventTotalEntries", 4, REG_SIGNED}};

// The date is seven raw bytes in the order event_date writes them, with the year's high byte
// first. The message holds up to 99 characters and a closing zero.
constexpr object_item kEventItems[] = {
    {"vnlSm2EventLogIndex", 4, REG_SIGNED},
    {"vnlSm2EventLogNumber", 4, REG_SIGNED},
    {"vnlSm2EventLogDate", 7, REG_RAW},
    {"vnlSm2EventLogMessage", 100, REG_STRING},
};

// One object with two sources: upd_niccfg fills nearly all of it, but duplex state and speed come
// with the statistics answer and are written by upd_nicstat.
constexpr object_item kNiccfgItems[] = {
    {"vnlSm2NicLocation", 4, REG_SIGNED},
    {"vnlSm2NicModel", 81, REG_STRING},
    {"vnlSm2NicType", 4, REG_SIGNED},
    {"vnlSm2NicMacAddress", 6, REG_RAW},
    {"vnlSm2NicIpAddress", 4, REG_RAW},
    {"vnlSm2NicIpSubnetMask", 4, REG_RAW},
    {"vnlSm2NicEnabledStatus", 4, REG_SIGNED},
    {"vnlSm2NicDuplexState", 4, REG_SIGNED},
    {"vnlSm2NicSpeed", 4, REG_SIGNED},
    {"vnlSm2NicDhcpUse", 4, REG_SIGNED},
    {"vnlSm2NicCondition", 4, REG_SIGNED},
    {"vnlSm2NicMtu", 4, REG_SIGNED},
    {"vnlSm2NicGatewayIpAddress", 4, REG_RAW},
    {"vnlSm2NicKcbFullQualDnsName", 181, REG_STRING},
};

// After the location come fourteen counters, which must stay in the order of the offsets table in
// upd_nicstat.
constexpr object_item kNicstatItems[] = {
    {"vnlSm2NicStatsLocation", 4, REG_SIGNED},
    {"vnlSm2NicXmitBytes", 4, REG_UNSIGNED},
    {"vnlSm2NicXmitTotalPackets", 4, REG_UNSIGNED},
    {"vnlSm2NicXmitUnicastPackets", 4, REG_UNSIGNED},
    {"vnlSm2NicXmitNonUniPackets", 4, REG_UNSIGNED},
    {"vnlSm2NicXmitDiscardPackets", 4, REG_UNSIGNED},
    {"vnlSm2NicXmitErrorPackets", 4, REG_UNSIGNED},
    {"vnlSm2NicXmitQueueLength", 4, REG_UNSIGNED},
    {"vnlSm2NicRecvBytes", 4, REG_UNSIGNED},
    {"vnlSm2NicRecvTotalPackets", 4, REG_UNSIGNED},
    {"vnlSm2NicRecvUnicastPackets", 4, REG_UNSIGNED},
    {"vnlSm2NicRecvNonUniPackets", 4, REG_UNSIGNED},
    {"vnlSm2NicRecvDiscardPackets", 4, REG_UNSIGNED},
    {"vnlSm2NicRecvErrorPackets", 4, REG_UNSIGNED},
    {"vnlSm2NicRecvUnknownPackets", 4, REG_UNSIGNED},
};

// A board text of at most `max` bytes into a zeroed item.
void text(char *to, std::size_t to_size, const std::uint8_t *from, std::size_t max) {
    std::memset(to, 0, to_size);
    // The board may fill a field to its last byte with no closing zero, so the search for the end
    // stops at max.
    std::size_t n = strnlen(reinterpret_cast<const char *>(from), max);
    // Leaves room for the closing zero that the memset put there; to_size must therefore be at
    // least 1.
    if (n > to_size - 1) n = to_size - 1;
    std::memcpy(to, from, n);
}

// Turns a four-byte board address round: 1, 0, 168, 192 is stored as 192, 168, 0, 1.
void reversed(unsigned char *to, const std::uint8_t *from) {
    for (int i = 0; i < 4; ++i) to[i] = from[3 - i];
}

// Joins word and number with a dot, so "comm" and 2 look up "comm.2". Callers take a null result
// to mean that the object does not exist.
registry_object *find_name(const char *word, int n) {
    std::string name = std::string(word) + "." + std::to_string(n);
    return sm2_find(name.c_str());
}

void set_pager(sm2_comm_data *d, std::uint16_t word) {
    std::int32_t v[4];
    sm2_line_decode(word, true, v);
    d->pager_baud = v[0];
    d->pager_parity = v[1];
    d->pager_data_bits = v[2];
    d->pager_stop_bits = v[3];
}

// Values for a port that does not page. The pager decode gives 2 or more for parity, data bits and
// stop bits, so a 1 there cannot be mistaken for a decoded setting.
void pager_defaults(sm2_comm_data *d) {
    d->pager_baud = 0;
    d->pager_parity = d->pager_data_bits = d->pager_stop_bits = 1;
}

void set_line(sm2_comm_data *d, std::uint16_t word) {
    std::int32_t v[4];
    sm2_line_decode(word, false, v);
    d->baud = v[0];
    d->parity = v[1];
    d->data_bits = v[2];
    d->stop_bits = v[3];
}

// The caller names the value for each state of the bit, because the same bit can mean opposite
// things for the two ports.
std::int32_t bit_value(std::uint16_t word, std::uint16_t bit, std::int32_t set, std::int32_t clear) {
    return (word & bit) ? set : clear;
}

// The event objects event.0 .. event.(n - 1) removed; 0 when one is missing or fails.
int delete_events(int n) {
    // Stops at the first failure; the objects with lower numbers are gone by then.
    for (int i = 0; i < n; ++i) {
        registry_object *o = find_name("event", i);
        if (!o) return 0;
        if (delete_obj(&agent_objects, o, 0) != 0) {
            log_message(stderr, "voksm2d : delete_obj() failed\n");
            return 0;
        }
    }
    return 1;
}

// Unpacks the board's 32-bit time, the reverse of sm2_pack_time: from the top 6 bits of year, 4 of
// month, 5 of day, 5 of hour, 6 of minute and 6 of second. The year counts from 2000 on newer
// boards and from 1990 on others. A year field of 5 on a newer board gives 2005, stored as the
// bytes 7 and 213.
void event_date(unsigned char *d, std::uint32_t w) {
    const unsigned year = (w >> 26) + (sm2.newer ? 2000u : 1990u);
    d[0] = static_cast<unsigned char>(year >> 8);
    d[1] = static_cast<unsigned char>(year);
    d[2] = static_cast<unsigned char>((w >> 22) & 15);
    d[3] = static_cast<unsigned char>((w >> 17) & 31);
    d[4] = static_cast<unsigned char>((w >> 12) & 31);
    d[5] = static_cast<unsigned char>((w >> 6) & 63);
    d[6] = static_cast<unsigned char>(w & 63);
}

// One event log read of `count` entries into a fresh buffer of `size` bytes.
int event_read(std::uint16_t count, std::uint8_t *answer, std::uint32_t size) {
    // This request is longer than the plain 8-byte packet of sm2_request, so it is built by hand:
    // length at 0, command at 4, a word of all ones at 8 and the entry count at 12.
    std::uint8_t req[14] = {};
    const std::uint16_t len = 14, cmd = KCB_CMD_GET_EVENT_LOG;
    const std::uint32_t all = 0xFFFFFFFFu;
    std::memcpy(req, &len, 2);
    std::memcpy(req + 4, &cmd, 2);
    std::memcpy(req + 8, &all, 4);
    std::memcpy(req + 12, &count, 2);
    int r = sm2_send(req, sizeof req, answer, size);
    // sm2_send looks for error answers only; this also demands that the answer carries the event
    // log command. A mismatch is reported as 2, like an error response, while 0 stays a failed
    // exchange.
    if (r == 1 && le16(answer + 4) != (KCB_CMD_GET_EVENT_LOG | KCB_ANSWER_BIT)) return 2;
    return r;
}

}  // namespace

// Puts the flags and counts back to their starting values, so the next pass creates its objects
// and reads the log anew. It deletes nothing from the registry.
void sm2_groups_reset() { g = groups_state(); }

// Splits a line word into baud rate, parity, data bits and stop bits, the last three as small
// codes. The word 0x0203 has 0x20, or 32, above its low four bits and gives 32 * 300 = 9600 baud,
// parity 2, data bits 2 and stop bits 3.
void sm2_line_decode(std::uint16_t w, bool pager, std::int32_t out[4]) {
    // A pager word has only eight bits of rate, and what lies above them is masked off. 0x1201 is
    // 9600 baud for a pager but 288 * 300 = 86400 for a line.
    out[0] = static_cast<std::int32_t>((pager ? (w >> 4) & 0xFF : w >> 4) * 300);
    switch (w & 0xC) {
    case 0: out[1] = 2; break;
    case 4: out[1] = 3; break;
    case 8: out[1] = 4; break;
    // Both parity bits set: the pager decode folds this into the same code as no bits set, while a
    // line reports it as 1.
    default: out[1] = pager ? 2 : 1;
    }
    out[2] = (w & 2) ? 2 : 3;
    out[3] = (w & 1) ? 3 : 2;
}

// ---- communication ----
registry_object *comm_init(int port) {
    return make_object(&agent_objects, sm2_dir().c_str(), ("comm." + std::to_string(port)).c_str(), 1,
                       sizeof(sm2_comm_data), kCommItems);
}

// One answer describes both ports: port 1 from offset 12, port 2 from offset 142, and shared dial,
// trap, page and pager words from 316. Returns 1 when d was refilled, 0 when the exchange failed
// and 2 on an error answer; in the last two cases d keeps its old contents.
int upd_comm(sm2_comm_data *d, int port) {
    std::uint8_t a[366];
    int r = sm2_fetch(KCB_CMD_GET_COMM_QRL, a, sizeof a);
    if (r == 0) {
        log_message(stderr, "voksm2d : KCB_SENDPKT-Get Communication parameters ioctl failed\n");
        return 0;
    }
    if (r == 2) {
        log_message(stderr, "voksm2d : KCB_SENDPKT - Error response received \n");
        return 2;
    }
    const std::uint16_t dial = le16(a + 316), trap = le16(a + 318), page = le16(a + 320), pager = le16(a + 322);
    char model[81];
    // This answer has no card model, so the text already in the object is carried across the
    // memset that empties everything else.
    std::memcpy(model, d->pcmcia_model, sizeof model);
    std::memset(d, 0, sizeof *d);
    std::memcpy(d->pcmcia_model, model, sizeof model);
    d->port = port;
    if (port == 1) {
        const std::uint16_t type = le16(a + 12);
        // Type 0 becomes 2 and type 1 becomes 3; other types become 1.
        d->type = type == 0 ? 2 : type == 1 ? 3 : 1;
        set_line(d, le16(a + 14));
        text(d->modem_reset, 43, a + 16, 42);
        text(d->modem_init, 43, a + 58, 42);
        text(d->dial_prefix, 43, a + 100, 42);
        // No init string is read for port 1, so the field gets the literal word NULL rather than
        // staying empty.
        std::snprintf(d->port_init, sizeof d->port_init, "%s", "NULL");
        // Bit 1 of the dial word picks the port that takes calls. Clear, it gives port 1 the value
        // 2 and port 2 the value 3; set, it is the other way round. The trap word works the same
        // way.
        d->dialin = bit_value(dial, 1, 3, 2);
        d->dialback = bit_value(dial, 2, 2, 3);
        d->non_ppp = bit_value(dial, 8, 2, 3);
        d->trap_delivery = bit_value(trap, 1, 3, 2);
        // A set bit assigns paging to port 2, so port 1 shows the defaults here and the shared
        // pager word is decoded in the port 2 branch instead.
        if (page & 1) {
            d->page_delivery = 3;
            pager_defaults(d);
        } else {
            d->page_delivery = 2;
            set_pager(d, pager);
        }
        return 1;
    }
    const std::uint16_t type = le16(a + 142);
    // Types 0 to 3 map to 2 to 5 by adding 2; anything higher becomes 1.
    d->type = type <= 3 ? static_cast<std::int32_t>(type) + 2 : 1;
    // For type 0 the line word and texts are not looked at: the settings get fixed values and the
    // texts stay empty from the memset.
    if (type == 0) {
        d->baud = 0;
        d->parity = d->data_bits = d->stop_bits = 1;
        d->dialin = d->dialback = d->non_ppp = d->trap_delivery = d->page_delivery = 1;
        pager_defaults(d);
        return 1;
    }
    set_line(d, le16(a + 144));
    text(d->modem_reset, 43, a + 146, 42);
    text(d->modem_init, 43, a + 188, 42);
    text(d->dial_prefix, 43, a + 230, 42);
    text(d->port_init, 43, a + 272, 42);
    d->dialin = bit_value(dial, 1, 2, 3);
    d->dialback = bit_value(dial, 2, 2, 3);
    d->non_ppp = bit_value(dial, 4, 2, 3);
    d->trap_delivery = bit_value(trap, 1, 2, 3);
    if (page & 1) {
        d->page_delivery = 2;
        set_pager(d, pager);
    } else {
        d->page_delivery = 3;
        pager_defaults(d);
    }
    return 1;
}

int do_comm() {
    sm2_debug("voksm2d : Updating Comunication parameter group\n");
    if (g.comm_first) {
        for (int port = 1; port <= 2; ++port)
            if (!comm_init(port)) return 0;
        g.comm_first = 0;
    }
    for (int port = 1; port <= 2; ++port) {
        registry_object *o = find_name("comm", port);
        if (!o) return 0;
        int r = upd_comm(data_of<sm2_comm_data>(o), port);
        // A failure on port 1 ends the pass, so port 2 keeps its earlier data, and the 0 or 2 goes
        // to the caller unchanged.
        if (r != 1) return r;
        log_data(o);
    }
    return 1;
}

// Fills one port from the single-port answer, whose offsets differ from those in upd_comm. The
// port is checked before anything is written, and d is not zeroed first, so the card model copied
// on an earlier pass survives.
void zub_comm_det(sm2_comm_data *d, const std::uint8_t *a, int port) {
    if (port != 1 && port != 2) {
        log_message(stderr, "voksm2d : zub_comm_det : unknown card type\n");
        return;
    }
    d->port = port;
    // There is no case for 3: it is logged and stored as 1, like other unknown types.
    switch (le16(a + 12)) {
    case 0: d->type = 2; break;
    case 1: d->type = 3; break;
    case 2: d->type = 4; break;
    case 4: d->type = 5; break;
    default:
        log_message(stderr, "voksm2d : zub_comm_det : unable to det comm_type\n");
        d->type = 1;
    }
    set_line(d, le16(a + 14));
    text(d->modem_reset, 43, a + 16, 42);
    text(d->modem_init, 43, a + 58, 42);
    text(d->dial_prefix, 43, a + 120, 42);
    text(d->port_init, 43, a + 162, 42);
    d->dialin = 2;
    d->dialback = bit_value(le16(a + 206), 2, 2, 3);
    d->non_ppp = d->trap_delivery = d->page_delivery = 1;
    set_pager(d, le16(a + 208));
    // do_zubcomm has read the model before this runs, and one copy is enough because nothing on
    // this path clears the field later.
    if (!g.pcmcia_model_given) {
        std::memcpy(d->pcmcia_model, g.pcmcia_model, sizeof d->pcmcia_model);
        g.pcmcia_model_given = 1;
    }
}

int upd_zub_comm(sm2_comm_data *d, int port) {
    std::uint8_t a[268];
    int r = sm2_fetch(KCB_CMD_GET_COMM, a, sizeof a);
    if (r == 0) {
        log_message(stderr, "voksm2d : upd_zub_comm : KCB_SENDPKT parameters ioctl failed\n");
        return 0;
    }
    if (r == 2) {
        log_message(stderr, "voksm2d : upd_zub_comm : KCB_SENDPKT - Error response received\n");
        return 2;
    }
    zub_comm_det(d, a, port);
    return 1;
}

// Card type 2 is served by comm.1 and type 3 by comm.2. With another type no comm object is made,
// and the pass still returns 1.
int do_zubcomm() {
    sm2_debug("voksm2d : do_zubcomm : Updating Comunication parameter group\n");
    if (g.pcmcia_first) {
        std::uint8_t a[80];
        int r = sm2_fetch(KCB_CMD_GET_PCMCIA, a, sizeof a);
        if (r == 0) {
            log_message(stderr, "voksm2d : KCB_SENDPKT-Get PCMCIA_INFO  ioctl failed\n");
            return 0;
        }
        if (r == 2) {
            log_message(stderr, "voksm2d : do_zubcomm : KCB_SENDPKT - Error response received \n");
            return 2;
        }
        // Cleared before the type is checked, so a board without a usable card is not asked again
        // on each pass. A failed query returns earlier and is repeated next time.
        g.pcmcia_first = 0;
        g.pcmcia_type = le16(a + 12);
        // The 60 bytes from offset 20 end exactly at the end of the 80-byte answer.
        text(g.pcmcia_model, sizeof g.pcmcia_model, a + 20, 60);
        if (g.pcmcia_type != 2 && g.pcmcia_type != 3) {
            log_message(stderr, "voksm2d : do_zubcomm : inst<%d>, not calling init_comm\n", g.pcmcia_type);
            return 1;
        }
        if (!comm_init(g.pcmcia_type - 1)) return 0;
    }
    if (g.pcmcia_type != 2 && g.pcmcia_type != 3) return 1;
    registry_object *o = find_name("comm", g.pcmcia_type - 1);
    if (!o) return 0;
    int r = upd_zub_comm(data_of<sm2_comm_data>(o), g.pcmcia_type - 1);
    if (r != 1) return r;
    log_data(o);
    return 1;
}

// ---- event log ----
registry_object *entries_init() {
    // The object is a single 4-byte total, and set_event_entries is attached to it so that a SET
    // can clear the log.
    return make_object(&agent_objects, sm2_dir().c_str(), "entries", 0, 4, kEntriesItems, 0, set_event_entries);
}

registry_object *event_init(int i) {
    return make_object(&agent_objects, sm2_dir().c_str(), ("event." + std::to_string(i)).c_str(), 1,
                       sizeof(sm2_event_data), kEventItems);
}

// Works in two steps: a one-entry read gives the total and a marker, and only if either differs
// from the last rebuild is the whole log read and the event objects made again. Returns 1 when
// done or unchanged, 0 or 2 as from event_read, 0 also for lack of memory or a failed delete, and
// -1 when an object cannot be created.
int read_board_event_log() {
    auto *first = static_cast<std::uint8_t *>(std::malloc(124));
    if (!first) {
        log_message(stderr, "voksm2d : malloc for resp failed\n");
        return 0;
    }
    // 124 bytes hold the 16-byte header and one 108-byte entry.
    int r = event_read(1, first, 124);
    if (r == 0) log_message(stderr, "voksm2d : sm2_cntrl_set():KCB_SENDPKT ioctl failed\n");
    // These may be read before r is tested because sm2_send zeroes the buffer first, so a failed
    // exchange leaves zeros here.
    const int total = le16(first + 12);
    const std::uint32_t marker = le32(first + 20);
    std::free(first);
    if (r != 1) return r;
    if (!g.event_first_read && total == g.event_total && marker == g.event_marker) return 1;
    registry_object *entries = sm2_find("entries");
    if (entries) {
        std::int32_t t = total;
        std::memcpy(entries->data, &t, 4);
        log_data(entries);
    }
    // An empty log is good: no event objects.
    std::uint8_t *all = nullptr;
    int entries_in_answer = 0;
    if (total > 0) {
        // The answer's length word is 16 bits: the buffer never outgrows it.
        const std::uint32_t fit = (0xFFFFu - 16) / 108;
        // The limit is 65519 / 108 = 606 entries, or a buffer of 65464 bytes. A total of 700
        // therefore gets room for 606.
        const std::uint32_t count = static_cast<std::uint32_t>(total) < fit ? static_cast<std::uint32_t>(total) : fit;
        const std::uint32_t size = 16 + 108 * count;
        all = static_cast<std::uint8_t *>(std::malloc(size));
        if (!all) {
            log_message(stderr, "voksm2d : malloc failed for second resp\n");
            return 0;
        }
        r = event_read(static_cast<std::uint16_t>(total), all, size);
        if (r != 1) {
            if (r == 0) log_message(stderr, "voksm2d : sm2_cntrl_set():KCB_SENDPKT ioctl failed\n");
            std::free(all);
            return r;
        }
        // The answer's own length decides how many entries are used: 232 bytes give (232 - 16) /
        // 108 = 2. It is capped by the buffer size, and a length below the header gives none.
        std::uint32_t got = le16(all);
        if (got > size) got = size;
        entries_in_answer = got >= 16 ? static_cast<int>((got - 16) / 108) : 0;
        if (entries_in_answer > static_cast<int>(count)) entries_in_answer = static_cast<int>(count);
    }
    // Reached only when the reads have worked, so a failed first read is tried again on the next
    // pass.
    g.event_first_read = 0;
    // The old objects go before the new ones are filled, or a shorter log would leave stale
    // entries at the end.
    if (!g.event_cleared && !delete_events(g.event_objects)) {
        std::free(all);
        return 0;
    }
    g.event_objects = 0;
    // The board's own total is kept, not the number of objects built, because the next pass
    // compares it with the board's total.
    g.event_total = total;
    g.event_marker = marker;
    for (int i = 0; i < entries_in_answer; ++i) {
        registry_object *o = find_name("event", i);
        if (!o) o = event_init(i);
        if (!o) {
            log_message(stderr, "voksm2d : event_init() :fail to create obj for event no: <%d>\n", i);
            std::free(all);
            return -1;
        }
        // Raised with each object, so that after an early return a later delete_events covers just
        // the ones that exist.
        g.event_objects = i + 1;
        // An entry is 108 bytes: the number at 0, the packed date at 4 and the message text from
        // 8.
        const std::uint8_t *e = all + 16 + 108 * i;
        auto *d = data_of<sm2_event_data>(o);
        d->index = i;
        d->number = static_cast<std::int32_t>(le32(e));
        event_date(d->date, le32(e + 4));
        text(d->message, sizeof d->message, e + 8, 99);
        log_data(o);
    }
    std::free(all);
    return 1;
}

int do_event() {
    sm2_debug("voksm2d : Updating Event Group variables  \n");
    // From here on objects are present again or about to be rebuilt, so the read below must delete
    // the old ones itself.
    g.event_cleared = 0;
    if (g.entries_first) {
        registry_object *o = entries_init();
        if (!o) {
            log_message(stderr, "voksm2d : entries_init() : failed \n");
            return -1;
        }
        log_data(o);
        g.entries_first = 0;
    }
    return read_board_event_log();
}

// Accepts only the value 0 on the first item, which means clear the log. Calls with another op
// than commit merely check the value, so the board is not touched until the commit.
int set_event_entries(long op, registry_object *, registry_item *item, void *value) {
    if (item->index != 0) {
        log_message(stderr, "voksm2d : set for event entries failed \n");
        return -1;
    }
    sm2_debug("voksm2d : vnlSm2EventEntries set routine is called \n");
    std::int32_t v;
    std::memcpy(&v, value, sizeof v);
    if (v != 0) return -1;
    if (op != SET_OP_COMMIT) return 0;
    if (clear_board_event_log() != 1) {
        log_message(stderr, "voksm2d : Event log clear ioctl failed\n");
        return -1;
    }
    sm2_debug("voksm2d : Deleting Logical objects for Event Group Variables \n");
    delete_events(g.event_objects);
    g.event_objects = 0;
    g.event_cleared = 1;
    // Reads again at once, so that the total and any entries the board still reports show without
    // waiting for the next pass. The SET succeeds whatever this returns, as the board's log has
    // been cleared by now.
    read_board_event_log();
    return 0;
}

// ---- board NIC ----
registry_object *niccfg_init() {
    return make_object(&agent_objects, sm2_dir().c_str(), "niccfg.2", 1, sizeof(sm2_niccfg_data), kNiccfgItems);
}

// Both queries must succeed before d is written, so a failed one leaves the previous values whole.
int upd_niccfg(sm2_niccfg_data *d, int instance) {
    std::uint8_t a[276];
    int r = sm2_fetch(KCB_CMD_GET_NIC_CONFIG, a, sizeof a);
    if (r == 0) {
        log_message(stderr, "voksm2d : upd_niccfg : KCB_SENDPKT ioctl failed\n");
        return 0;
    }
    if (r == 2) {
        log_message(stderr, "voksm2d : upd_niccfg : KCB_SENDPKT - Error response received \n");
        return 2;
    }
    // Only these boards are asked for the DNS answer; the others go on with dns all zero and an
    // empty name.
    const bool names = sm2.model4 || sm2.newer;
    std::uint8_t dns[348] = {};
    if (names) {
        r = sm2_fetch(KCB_CMD_GET_DNS, dns, sizeof dns);
        if (r == 0) {
            log_message(stderr, "voksm2d : upd_niccfg : KCB_SENDPKT ioctl failed\n");
            return 0;
        }
        if (r == 2) {
            log_message(stderr, "voksm2d : upd_niccfg : KCB_SENDPKT - Error response received (DNS )\n");
            return 2;
        }
    }
    const std::uint32_t flags = le32(a + 16);
    d->location = instance;
    text(d->model, sizeof d->model, a + 98, 80);
    d->type = 2;
    std::memcpy(d->mac, a + 26, 6);
    reversed(d->ip, a + 32);
    reversed(d->mask, a + 36);
    reversed(d->gateway, a + 40);
    d->enabled = (flags & 1) ? 2 : 3;
    // Boards with a DNS answer report DHCP in bit 0 of its word at 12; the others use bit 1 of the
    // configuration flags.
    d->dhcp = (names ? (le32(dns + 12) & 1) : (flags & 2)) ? 2 : 3;
    d->condition = a[23];
    // Also kept in the shared state, where do_niccfg compares it after this returns.
    sm2.nic_condition = a[23];
    d->mtu = le16(a + 24);
    std::memset(d->dns_name, 0, sizeof d->dns_name);
    if (names) {
        char host[51], domain[257];
        text(host, sizeof host, a + 48, 50);
        text(domain, sizeof domain, dns + 92, 256);
        std::string name = std::string(host) + "." + domain;
        // Host and domain can reach 50 + 1 + 256 = 307 characters. The copy stops one short of the
        // field, and the memset above supplies the closing zero.
        std::memcpy(d->dns_name, name.data(), name.size() < sizeof d->dns_name - 1 ? name.size() : sizeof d->dns_name - 1);
    }
    return 1;
}

int do_niccfg() {
    sm2_debug("voksm2d : do_niccfg  : BEGIN \n");
    if (g.niccfg_first) {
        sm2.nic_at_condition = 99;
        if (!niccfg_init()) return 0;
        g.niccfg_first = 0;
    }
    registry_object *o = sm2_find("niccfg.2");
    if (!o) return 0;
    int r = upd_niccfg(data_of<sm2_niccfg_data>(o), 2);
    if (r != 1) return r;
    // The object's data is refreshed on each pass, but it is logged only when the condition
    // differs from nic_at_condition.
    if (sm2.nic_condition != sm2.nic_at_condition) log_data(o);
    return 1;
}

registry_object *nicstat_init() {
    return make_object(&agent_objects, sm2_dir().c_str(), "nicstat.2", 1, sizeof(sm2_nicstat_data), kNicstatItems);
}

int upd_nicstat(sm2_nicstat_data *d, int instance) {
    std::uint8_t a[156];
    int r = sm2_fetch(KCB_CMD_GET_NIC_STATS, a, sizeof a);
    if (r == 0) {
        log_message(stderr, "voksm2d : upd_nicstat: KCB_SENDPKT:Get NIC statistics ioctl faliled\n");
        return 0;
    }
    if (r == 2) {
        log_message(stderr, "voksm2d : upd_nicstat : KCB_SENDPKT - Error response received \n");
        return 2;
    }
    // Duplex state and speed arrive with the statistics but belong to niccfg.2, so do_niccfg must
    // have created that object first. Without it this returns 0 and leaves the counters as they
    // were.
    registry_object *cfg = sm2_find("niccfg.2");
    if (!cfg) return 0;
    auto *c = data_of<sm2_niccfg_data>(cfg);
    c->duplex = a[19] ? 3 : 2;
    c->speed = static_cast<std::int32_t>(le32(a + 12));
    log_data(cfg);
    // Where each counter lies in the answer. They are not evenly spaced, so the table cannot be
    // replaced by a fixed step.
    static const int offsets[14] = {44, 52, 56, 60, 64, 68, 72, 100, 108, 112, 116, 120, 124, 128};
    d->location = instance;
    for (int i = 0; i < 14; ++i) d->counters[i] = le32(a + offsets[i]);
    return 1;
}

int do_nicstat() {
    sm2_debug("voksm2d : do_nicstat  : BEGIN \n");
    if (g.nicstat_first) {
        if (!nicstat_init()) return 0;
        g.nicstat_first = 0;
    }
    registry_object *o = sm2_find("nicstat.2");
    if (!o) return 0;
    int r = upd_nicstat(data_of<sm2_nicstat_data>(o), 2);
    if (r != 1) return r;
    log_data(o);
    return 1;
}
