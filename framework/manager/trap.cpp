// Trap relay: mail, SMUX trap and board packet for every trap mail.
#include "framework/manager/trap.h"

#include "framework/config/config.h"
#include "framework/log.h"
#include "framework/manager/manager.h"
#include "framework/manager/manager_state.h"
#include "framework/registry.h"
#include "framework/util.h"
#include "framework/util_internal.h"
#include "platform/devio/devio.h"
#include "vnl/rcard.h"
#include "vnl/vnl_path.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>

namespace {

constexpr const char *kHostMisc = "host/misc";
// A zero-based index, so relay_trap needs an object of at least nine items before it uses this
// one.
constexpr int kHostMiscItem = 8;  // vnlHoMibStatusArray
constexpr const char *kHostStatusOid = "1.3.6.1.4.1.48391.11.2.11.1.0";
constexpr const char *kGetone = "/usr/bin/getone";
constexpr long kEnterprise[KCB_TRAP_ENTERPRISE_LEN] = {1, 3, 6, 1, 4, 1, 48391};

// Kept across traps.
bool g_node_name_read = false;
// As large as the buffer in build_varbind_sysname, so the copy there, terminator included, fits.
char g_node_name[80];
bool g_ppp_sent = true;         // the last board send succeeded (set at start)
// Both read and given_up end the reading and differ only in how they came about; unread lets the
// next trap try again.
enum class host_value_state { unread, read, given_up };
host_value_state g_host_state = host_value_state::unread;
// Stays 0 until a read succeeds, and that 0 is what the varbind then carries.
long g_host_value = 0;

// A registry object of the package: sub-path relative to the registry root.
registry_object *read_registry(const char *subpath) {
    std::string path = vnl_path(registry_root) + "/" + subpath;
    return object_read(path.c_str());
}

// The host status value of the server, storage and NIC builds: read from
// the local SNMP daemon until it is had once; no community ends the tries.
long host_status_value() {
    if (g_host_state != host_value_state::unread) return g_host_value;
    // Static, so the community is looked up once and reused while later traps repeat a failed
    // query.
    static char *community = nullptr;
    if (!community) {
        community = find_community();
        if (!community) {
            g_host_state = host_value_state::given_up;
            return g_host_value;
        }
    }
    std::string out;
    // A failed run leaves the state at unread, so this trap goes out with the old value and the
    // next one asks again.
    if (vnl_util::run_words({kGetone, "127.0.0.1", community, kHostStatusOid}, &out) < 0) return g_host_value;
    // The newline in the pattern makes the label match only at the start of a line after the
    // first. The 7 added below is the pattern's length, so "\nValue: 3" leaves p at " 3".
    std::size_t at = out.find("\nValue:");
    if (at == std::string::npos) return g_host_value;
    const char *p = out.c_str() + at + 7;
    while (*p == ' ' || *p == '\t') ++p;
    g_host_value = std::strtol(p, nullptr, 10);
    g_host_state = host_value_state::read;
    return g_host_value;
}

// A failed daemon query is no error here: the varbind is then made with 0. The result is -1 only
// when the OID text or the varbind itself cannot be made.
int build_varbind_host_value(smux_varbind **list) {
    smux_oid name;
    if (make_obj_id_from_dot(kHostStatusOid, &name) < 0) return -1;
    smux_value value;
    make_number(SMUX_INTEGER, (unsigned long)host_status_value(), &value);
    return make_varbind(list, &name, &value) ? 0 : -1;
}

// Little-endian 32-bit words into the packet.
struct packet_writer {
    // Both fields move together in each put, so the buffer size less left is the number of bytes
    // written.
    unsigned char *at;
    std::size_t left;
    bool put(std::uint32_t v) {
        // A value goes in whole or not at all; a refused put leaves the position as it was.
        if (left < 4) return false;
        // Written byte by byte, so the host's byte order does not matter: 0x01020304 becomes 04 03
        // 02 01.
        for (int i = 0; i < 4; ++i) at[i] = (unsigned char)(v >> (8 * i));
        at += 4;
        left -= 4;
        return true;
    }
    bool put(const unsigned char *bytes, std::size_t n) {
        if (left < n) return false;
        // An empty value may come with a null pointer, which memcpy must not be given even for
        // zero bytes.
        if (n) std::memcpy(at, bytes, n);
        at += n;
        left -= n;
        return true;
    }
};

void put16(unsigned char *at, std::uint16_t v) {
    at[0] = (unsigned char)v;
    at[1] = (unsigned char)(v >> 8);
}

// One varbind in the board's encoding; false when it has none or does not fit.
bool put_board_varbind(packet_writer *w, const smux_varbind *v) {
    const smux_value &val = v->value;
    long type;
    std::size_t value_len;
    // Counter and gauge go out under the integer type, while timeticks keep their own. value_len
    // counts bytes, except for an object identifier, where it counts sub-identifiers.
    switch (val.type) {
    case SMUX_INTEGER:
    case SMUX_COUNTER:
    case SMUX_GAUGE: type = SMUX_INTEGER, value_len = 4; break;
    case SMUX_TIMETICKS: type = SMUX_TIMETICKS, value_len = 4; break;
    case SMUX_OCTETS: type = SMUX_OCTETS, value_len = val.octets.size(); break;
    case SMUX_OBJID: type = SMUX_OBJID, value_len = (std::size_t)val.oid.len; break;
    default: return false;
    }
    // The 12 bytes are the three words for type, name length and value length. An integer under a
    // name of 9 sub-identifiers needs 12 + 36 + 4 = 52 bytes.
    std::size_t need = 12 + 4 * (std::size_t)v->name.len +
                       (type == SMUX_OBJID ? 4 * value_len : type == SMUX_OCTETS ? value_len : 4);
    // Checked for the whole varbind before the first write, so the packet never holds part of one
    // and the results of the puts below need no test.
    if (need > w->left) return false;
    w->put((std::uint32_t)type);
    w->put((std::uint32_t)v->name.len);
    w->put((std::uint32_t)value_len);
    for (int i = 0; i < v->name.len; ++i) w->put(v->name.ids[i]);
    // Octets are not padded: after a text of 5 bytes the next varbind starts 5 bytes on, not at a
    // multiple of 4.
    if (type == SMUX_OCTETS) w->put(val.octets.data(), value_len);
    else if (type == SMUX_OBJID)
        for (int i = 0; i < val.oid.len; ++i) w->put(val.oid.ids[i]);
    else w->put((std::uint32_t)val.number);
    return true;
}

// A NUL-terminated copy of a bounded text.
std::string bounded(const char *text, std::size_t size) { return std::string(text, strnlen(text, size)); }

}  // namespace

int mail_trap_text(const char *text) {
    for (const mail_entry &m : mail_list)
        if (send_mail(m.command, text) != 0) return -1;
    return 0;
}

// The node name is asked for once and kept for later traps. A failed uname is not kept, so the
// next trap runs it again.
int build_varbind_sysname(smux_varbind **list) {
    if (!g_node_name_read) {
        char out[80];
        if (read_command_output("uname -n", out, sizeof out) != 0) {
            log_message(stderr, "Unable to execute uname\n");
            return -1;
        }
        out[std::strcspn(out, "\n")] = '\0';
        // Trailing blanks are dropped too; the cast in the loop keeps bytes above 127 within the
        // range isspace accepts.
        std::size_t n = std::strlen(out);
        while (n > 0 && std::isspace((unsigned char)out[n - 1])) --n;
        out[n] = '\0';
        std::memcpy(g_node_name, out, n + 1);
        g_node_name_read = true;
    }
    smux_oid name;
    if (text2oid("sysName.0", &name) < 0) return -1;
    smux_value value;
    if (make_octet_from_text(g_node_name, &value) < 0) {
        log_message(stderr, "build_varbind_sysname: make_octet_from_text() failed\n");
        return -1;
    }
    return make_varbind(list, &name, &value) ? 0 : -1;
}

// Names the varbind after the item's MIB name plus the object's instance, then converts the value
// by item type. The value must hold 4 bytes for a number, max_size for text and length for raw
// data.
int build_varbind(smux_varbind **list, const registry_object *object, const registry_item *item,
                  const unsigned char *value) {
    // The name may fill its whole field without a NUL, hence the bounded copy.
    std::string mib_name = bounded(item->name, REGISTRY_ITEM_NAME_SIZE);
    smux_oid name;
    if (mib_name.empty() || text2oid(mib_name.c_str(), &name) < 0) return -1;
    // An object with instances 2 and 1 gives name.2.1; one without instances is a scalar and gets
    // name.0.
    if (object->instance_count > 0) {
        for (long i = 0; i < object->instance_count && i < (long)REGISTRY_MAX_INSTANCES; ++i)
            if (oid_append(&name, (unsigned int)object->instance[i]) < 0) return -1;
    } else if (oid_append(&name, 0) < 0) {
        return -1;
    }
    smux_value v;
    std::uint32_t number = 0;
    switch (item->type) {
    case REG_UNSIGNED:
        std::memcpy(&number, value, 4);
        make_number(SMUX_COUNTER, number, &v);
        break;
    case REG_SIGNED:
        std::memcpy(&number, value, 4);
        make_number(SMUX_INTEGER, number, &v);
        break;
    case REG_STRING: {
        // Text ends at its first NUL or at max_size, whereas raw data below is taken by its length
        // with zero bytes included.
        std::string text = bounded(reinterpret_cast<const char *>(value), item->max_size);
        if (make_octet_from_text(text.c_str(), &v) < 0) {
            log_message(stderr, "build_varbind: make_octet_from_text() failed (1)\n");
            return -1;
        }
        break;
    }
    case REG_RAW:
        if (make_octetstring(value, item->length, &v) < 0) {
            log_message(stderr, "build_varbind: make_octetstring() failed (2)\n");
            return -1;
        }
        break;
    // The registry holds the identifier as text, so it is parsed here and an unknown one fails the
    // varbind.
    case REG_OID: {
        std::string text = bounded(reinterpret_cast<const char *>(value), item->max_size);
        smux_oid oid;
        if (text2oid(text.c_str(), &oid) < 0) return -1;
        make_objid(&oid, &v);
        break;
    }
    // Other types still give a varbind, with a NULL value: the SMUX trap carries it, and the board
    // packet leaves it out.
    default: v.type = SMUX_NULL; break;
    }
    return make_varbind(list, &name, &v) ? 0 : -1;
}

int send_smux_trap(long trap_number, smux_varbind *list) {
    if (smux_trap(6, (int)trap_number, list) < 0) {
        log_message(stderr, "%s: Can't send snmp trap: %s [%s]  (SMUX4022)\n", manager_program(),
                    smux_error(smux_errno), smux_info);
        return -1;
    }
    return 0;
}

// Lays out an 8-byte head of four 16-bit fields, then words for generic trap, trap number, varbind
// count, enterprise length and enterprise, then the varbinds. The head is filled last because it
// holds the total length.
std::size_t build_ppp_packet(long trap_number, const smux_varbind *list, unsigned char *packet,
                             std::size_t size) {
    if (size > KCB_TRAP_PACKET_SIZE) size = KCB_TRAP_PACKET_SIZE;
    if (size < KCB_TRAP_HEAD_SIZE) return 0;
    std::memset(packet, 0, size);
    packet_writer w{packet + 8, size - 8};
    w.put(6);  // enterpriseSpecific
    w.put((std::uint32_t)trap_number);
    // The count is known only after the varbinds are written, so its place is kept and filled with
    // 0 for now.
    unsigned char *count_at = w.at;
    w.put(0);
    w.put(KCB_TRAP_ENTERPRISE_LEN);
    for (long id : kEnterprise) w.put((std::uint32_t)id);
    std::uint32_t count = 0;
    // A varbind that is skipped does not end the walk: a smaller one after it may still fit. Only
    // those written are counted, so the count matches the packet.
    for (const smux_varbind *v = list; v; v = v->next)
        if (put_board_varbind(&w, v)) ++count;
    for (int i = 0; i < 4; ++i) count_at[i] = (unsigned char)(count >> (8 * i));
    // Includes the head: seven enterprise identifiers and no varbinds make 8 + 16 + 28 = 52 bytes.
    std::size_t length = size - w.left;
    put16(packet, (std::uint16_t)length);
    put16(packet + 2, 0);
    put16(packet + 4, KCB_CMD_TRAP);
    put16(packet + 6, 0);
    return length;
}

int send_ppp_trap(long trap_number, smux_varbind *list) {
    auto *packet = static_cast<unsigned char *>(std::calloc(1, KCB_TRAP_PACKET_SIZE));
    if (!packet) {
        log_message(stderr, "Unable to allocate memory for PPP trap pkt\n");
        return -1;
    }
    // Zeroed, so bytes the driver does not fill read as no error below.
    auto *answer = static_cast<unsigned char *>(std::calloc(1, KCB_TRAP_ANSWER_SIZE));
    if (!answer) {
        std::free(packet);
        log_message(stderr, "Unable to allocate memory for PPP trap pkt\n");
        return -1;
    }
    std::size_t length = build_ppp_packet(trap_number, list, packet, KCB_TRAP_PACKET_SIZE);
    KCB_IOCTL_HEADER header{};
    header.request = (std::uint32_t)reinterpret_cast<std::uintptr_t>(packet);
    header.request_length = (std::uint32_t)length;
    header.answer = (std::uint32_t)reinterpret_cast<std::uintptr_t>(answer);
    header.answer_length = KCB_TRAP_ANSWER_SIZE;

    int rc = 0;
    int fd = devio_open(RCARD_DEVICE, O_RDWR);
    if (fd < 0) {
        // Saved at once, since later calls such as logging may change errno.
        int e = errno;
        rc = -1;
        // Only the first failed open after a good send is reported; the mark then keeps later ones
        // quiet until a send succeeds again.
        if (g_ppp_sent) {
            g_ppp_sent = false;
            if (e == ENODEV || e == ENOENT) {
                rc = 0;  // no board driver
            } else {
                log_message(stderr, "%s : Traps will not be sent through PPP connection, if any configured. \n",
                            manager_program());
                if (e == EPERM)
                    log_message(stderr, "        -  Superuser permission required to send traps through PPP "
                                        "connection.\n");
                else
                    log_message(stderr, "        -  Initialisation of Varnel Remote Lumeris Board failed, check "
                                        "Varnel Remote Lumeris Board configuraion. \n");
            }
        }
    } else if (devio_ioctl(fd, KCB_SENDPKT, &header) != 0) {
        log_message(stderr, "KCB_SENDPKT-send trap failed\n");
        rc = -1;
    } else {
        // The command sits at offset 4, low byte first, as in the head that build_ppp_packet
        // writes.
        std::uint16_t command = (std::uint16_t)(answer[4] | answer[5] << 8);
        std::uint32_t error = 0;
        std::memcpy(&error, answer + KCB_ERROR_CODE_OFFSET, 4);
        if (command == KCB_ERROR_RESPONSE || error != 0) {
            log_message(stderr, "%s : Quarl Error Response / error code received\n", manager_program());
            rc = -1;
        } else if (!g_ppp_sent) {
            // Logged only for the first good send after a failed open, which sets the mark again.
            log_message(stderr, "PPP trap is being sent for trap # %d \n", (int)trap_number);
            g_ppp_sent = true;
        }
    }
    if (fd >= 0) devio_close(fd);
    std::free(packet);
    std::free(answer);
    return rc;
}

// The length is tested first, so a mail too short to hold items or text is refused before its
// count is read.
bool trap_mail_ok(const trap_request *mail, std::size_t length, const char **text) {
    if (length <= TRAP_REQUEST_ITEMS_OFFSET || mail->item_count < 0) return false;
    // Computed in 64 bits so that a huge count cannot wrap to a small offset. With 3 items the
    // text starts 12 bytes after the items offset.
    std::uint64_t text_at = TRAP_REQUEST_ITEMS_OFFSET + 4 * (std::uint64_t)mail->item_count;
    if (text_at >= length) return false;
    const char *t = reinterpret_cast<const char *>(mail) + text_at;
    // The search stops at the end of the received bytes, so a text without its NUL is refused
    // rather than read past.
    if (!std::memchr(t, '\0', length - (std::size_t)text_at)) return false;
    *text = t;
    return true;
}

int relay_trap(const trap_request *mail, std::size_t length) {
    const char *text = nullptr;
    if (!trap_mail_ok(mail, length, &text)) {
        log_message(stderr, "%s: relay_trap: malformed trap mail from %ld dropped\n", manager_program(),
                    mail->head.sender);
        return -1;
    }
    std::string mailed = std::string(text) + "\n";
    // Mailed before any varbind is built, so a trap that fails below has still reached the mail
    // commands. A failed mail command does not hold up the other two ways.
    mail_trap_text(mailed.c_str());

    const int host_item = vnl_package.manager.host_item;
    smux_varbind *list = nullptr;
    // Each exit after this point must release the list; this helper does so for the failures, the
    // end of the function for success.
    auto fail = [&list] {
        free_varbind_list(list);
        return -1;
    };
    if (build_varbind_sysname(&list) < 0) return fail();

    if (host_item == HOST_ITEM_MISC) {
        registry_object *misc = read_registry(kHostMisc);
        if (!misc || misc->item_count <= kHostMiscItem) return fail();
        registry_item *item = &misc->items[kHostMiscItem];
        if (build_varbind(&list, misc, item, registry_item_value(item)) < 0) return fail();
    } else if (build_varbind_host_value(&list) < 0 && host_item == HOST_ITEM_SNMP) {
        // Reached only for HOST_ITEM_SNMP; with HOST_ITEM_SNMP_OPTIONAL the trap goes on without
        // this varbind.
        return fail();
    }

    // With the optional source the object must be readable even when no items are listed; the loop
    // then adds nothing.
    if (mail->item_count > 0 || host_item == HOST_ITEM_SNMP_OPTIONAL) {
        // The sub-path comes from another process: only group/name under the root.
        char subpath[MAIL_SUBPATH_SIZE];
        // Copied and terminated here because the field in the mail may come without a NUL.
        std::memcpy(subpath, mail->subpath, sizeof subpath);
        subpath[sizeof subpath - 1] = '\0';
        registry_object *object = dump_subpath_ok(subpath) ? read_registry(subpath) : nullptr;
        if (!object) return fail();
        for (long i = 0; i < mail->item_count; ++i) {
            long index;
            std::memcpy(&index, reinterpret_cast<const unsigned char *>(mail) + TRAP_REQUEST_ITEMS_OFFSET + 4 * i,
                        sizeof index);
            // trap_mail_ok checks only that the indices lie inside the mail; their values can be
            // checked only now, against the object read.
            if (index < 0 || index >= object->item_count) return fail();
            registry_item *item = &object->items[index];
            if (build_varbind(&list, object, item, registry_item_value(item)) < 0) return fail();
        }
    }

    // The two sends are independent: a failed SMUX trap does not keep the packet from the board.
    // Both only read the list, which is freed after them.
    send_smux_trap(mail->trap_number, list);
    send_ppp_trap(mail->trap_number, list);
    free_varbind_list(list);
    return 0;
}

void trap_relay_reset() {
    g_node_name_read = false;
    g_ppp_sent = true;
    g_host_state = host_value_state::unread;
    g_host_value = 0;
}
