// The smallest useful SMUX peer over platform/smux, for the manager benchmark:
// one scalar and one column of ROWS rows, answered from memory. It marks the
// limit of the snmpd-to-peer path that the manager is measured against.
//
//   smux_min_peer PEER-NAME DEFS-FILE ROWS
//
// The MIB text defines vnlMinGroup, vnlMinScalar (INTEGER) and the column
// vnlMinName (DisplayString). "open" and "registered N" go to standard output.
#include "platform/smux/smux.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>

namespace {

// Rows of vnlMinName run from 1 to this number. main sets it from the command line before the poll
// loop starts, and get_row uses it as the upper bound of the index.
unsigned g_rows = 0;

// For GET the name must be exactly one sub-identifier longer than the object's OID. For GETNEXT a
// name that already goes past that OID gets -1, which tells request() to try the next object;
// otherwise the varbind is renamed to instance 0, as the reply must carry the name of what it
// answers.
int get_scalar(smux_instance *oi, smux_varbind *v, int type) {
    smux_object *ot = oi->type;
    if (type == SMUX_GET) {
        if (oi->name.len != ot->oid.len + 1) return smux_noSuchName;
    } else {
        if (oi->name.len > ot->oid.len) return -1;
        v->name = ot->oid;
        oid_append(&v->name, 0);
    }
    return o_longword(oi, v, 42);
}

// The sub-identifier after the column's OID is the row number. GET takes it as it stands, GETNEXT
// moves to the row after it, and -1 again means that this column has nothing further.
int get_row(smux_instance *oi, smux_varbind *v, int type) {
    smux_object *ot = oi->type;
    unsigned row;
    if (type == SMUX_GET) {
        if (oi->name.len != ot->oid.len + 1) return smux_noSuchName;
        row = oi->name.ids[ot->oid.len];
        if (row < 1 || row > g_rows) return smux_noSuchName;
    } else {
        // A bare column name starts at row 1, and index 3 leads to row 4. The largest 32-bit index
        // wraps to 0, which the test for row < 1 catches, so the walk ends there instead of
        // starting again.
        row = oi->name.len > ot->oid.len ? oi->name.ids[ot->oid.len] + 1 : 1;
        if (row < 1 || row > g_rows) return -1;
        v->name = ot->oid;
        oid_append(&v->name, row);
    }
    // The longest text, "row 4294967295", has 14 characters, so snprintf never truncates here and
    // n is the true length.
    char text[32];
    int n = std::snprintf(text, sizeof text, "row %u", row);
    return o_string(oi, v, text, (std::size_t)n);
}

// Answers a PDU in place: the varbinds are filled one by one until the first error, whose 1-based
// position becomes error_index. The same PDU then goes back as the response, and the process ends
// if it cannot be sent.
void request(smux_pdu *pdu) {
    int index = 0, status = smux_noError;
    for (smux_varbind *v = pdu->varbinds; v && status == smux_noError; v = v->next) {
        ++index;
        smux_instance inst;
        smux_instance *oi = name2inst(&v->name, &inst);
        if (pdu->type != SMUX_GETNEXT) {
            // A SET also comes through here; it gets no method and so ends as noSuchName.
            smux_method m = oi && pdu->type == SMUX_GET ? oi->type->get_method : nullptr;
            status = m ? m(oi, v, pdu->type) : smux_noSuchName;
            if (status < 0) status = smux_noSuchName;
            continue;
        }
        if (!oi) oi = next2inst(&v->name, &inst);
        int rc = oi && oi->type->get_method ? oi->type->get_method(oi, v, SMUX_GETNEXT) : -1;
        // While the result is -1, the walk goes on along the object list. Each further object
        // starts from its bare OID, so get_scalar gives instance 0 and get_row gives row 1.
        // Objects without a get method, such as a group, are passed over, and the end of the list
        // leaves -1, reported as noSuchName.
        for (smux_object *ot = oi ? oi->type->next : nullptr; rc == -1; ot = ot->next) {
            if (!ot) break;
            if (!ot->get_method) continue;
            smux_instance next;
            next.name = ot->oid;
            next.type = ot;
            rc = ot->get_method(&next, v, SMUX_GETNEXT);
        }
        status = rc == -1 ? smux_noSuchName : rc;
    }
    pdu->error_status = status;
    pdu->error_index = status == smux_noError ? 0 : index;
    if (smux_response(pdu) != 0) std::exit(1);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: smux_min_peer PEER-NAME DEFS-FILE ROWS\n");
        return 2;
    }
    smux_peer *peer = getsmuxEntrybyname(argv[1]);
    if (!peer || readobjects(argv[2]) != 0) {
        std::fprintf(stderr, "smux_min_peer: %s\n", smux_info);
        return 2;
    }
    smux_peer me = *peer;
    g_rows = (unsigned)std::strtoul(argv[3], nullptr, 10);
    smux_object *group = text2obj("vnlMinGroup");
    smux_object *scalar = text2obj("vnlMinScalar");
    smux_object *column = text2obj("vnlMinName");
    if (!group || !scalar || !column) {
        std::fprintf(stderr, "smux_min_peer: vnlMinGroup, vnlMinScalar or vnlMinName missing\n");
        return 2;
    }
    // request() finds the methods through the object's type, so they are attached before the peer
    // registers and can be asked.
    scalar->get_method = get_scalar;
    column->get_method = get_row;

    if (smux_init(0) < 0) return 1;
    bool opened = false;
    for (;;) {
        // Until the open succeeds the loop waits for writability, the sign that a pending connect
        // has finished; after that it waits for incoming PDUs.
        pollfd p{smux_fd(), (short)(opened ? POLLIN : POLLOUT), 0};
        if (poll(&p, 1, 500) <= 0) continue;
        if (!opened) {
            if (smux_simple_open(&me.identity, "Varnel minimal SMUX peer", me.password,
                                 (int)std::strlen(me.password)) != 0) {
                if (smux_errno == SMUX_E_INPROGRESS) continue;
                return 1;
            }
            opened = true;
            std::printf("open\n");
            std::fflush(stdout);
            // Priority -1 leaves the choice to the agent. Its answer arrives later as an RRSP,
            // whose value is the priority given, or -1 for a refusal.
            if (smux_register(&group->oid, -1, SMUX_READONLY) != 0) return 1;
            continue;
        }
        smux_pdu *pdu = nullptr;
        if (smux_wait(&pdu, 0) != 0) {
            if (smux_errno == SMUX_E_INPROGRESS) continue;
            return 1;
        }
        switch (pdu->type) {
        case SMUX_RRSP:
            std::printf("registered %ld\n", pdu->value);
            std::fflush(stdout);
            break;
        case SMUX_GET:
        case SMUX_GETNEXT:
        case SMUX_SET: request(pdu); break;
        // Returning skips the common free below the switch, so the PDU is freed here.
        case SMUX_CLOSE: smux_free_pdu(pdu); return 0;
        default: break;
        }
        smux_free_pdu(pdu);
    }
}
