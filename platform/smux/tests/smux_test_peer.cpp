// A small SMUX peer over the library, for end-to-end tests against snmpd:
// opens a session as the peer table's entry, registers one subtree, sends
// coldStart and one enterprise-specific trap, and answers get, getnext and
// set from a tiny in-memory table until the session closes.
//
//   smux_test_peer PEER-NAME DEFS-FILE
//
// The MIB text must define vnlTestGroup with vnlTestInt (INTEGER), vnlTestName
// (DisplayString), vnlTestRo (Counter), vnlTestOid (ObjectID), vnlTestBig
// (OctetString) and the column vnlTestRowName (DisplayString, rows 1, 3, 10).
// Progress goes to standard output, one line per event.
#include "platform/smux/smux.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <poll.h>
#include <string>
#include <vector>

namespace {

// The signal handler only sets this flag. The main loop tests it before each poll, so the closing
// calls run outside the handler.
volatile std::sig_atomic_t g_stop = 0;

// One accepted set waiting for its commit: set_scalar checks and queues it, and only commit
// changes the variables.
struct pending_set {
    smux_object *ot;
    smux_value value;
};

long g_int = 17;
std::string g_name = "peer";
const unsigned long kRo = 1234;
// getnext relies on the map's ascending key order to find the row after a given one.
std::map<unsigned, std::string> g_rows = {{1, "one"}, {3, "three"}, {10, "ten"}};
std::vector<pending_set> g_pending;
smux_object *g_int_ot, *g_name_ot, *g_ro_ot, *g_oid_ot, *g_big_ot, *g_row_ot;

// The text argument comes first, so a format must start with a %s even when there is no text to
// show, as in "open%s\n". The flush lets a reader on a pipe see each event at once.
void say(const char *fmt, const char *a = "", long n = 0) {
    std::printf(fmt, a, n);
    std::fflush(stdout);
}

void fail(const char *call) {
    std::printf("error %s: %s [%s]\n", call, smux_error(smux_errno), smux_info);
    std::fflush(stdout);
    std::exit(1);
}

// Chooses the value by comparing object pointers, so the g_*_ot variables must be bound before the
// first request. The row column is not handled here because get_row encodes its own value.
int encode(smux_instance *oi, smux_varbind *v) {
    smux_object *ot = oi->type;
    if (ot == g_int_ot) return o_longword(oi, v, (unsigned long)g_int);
    if (ot == g_name_ot) return o_string(oi, v, g_name.data(), g_name.size());
    if (ot == g_ro_ot) return o_longword(oi, v, kRo);
    if (ot == g_oid_ot) {
        smux_oid id;
        make_obj_id_from_dot("1.3.6.1.4.1.48391.99", &id);
        return o_specific(oi, v, &id);
    }
    if (ot == g_big_ot) {
        std::string big(1480, 'B');   // cannot fit in one answer
        return o_string(oi, v, big.data(), big.size());
    }
    return smux_genErr;
}

// Scalars: any one sub-identifier after the OID for get; getnext from the
// object's own OID gives instance 0.
int get_scalar(smux_instance *oi, smux_varbind *v, int type) {
    smux_object *ot = oi->type;
    if (type == SMUX_GET) {
        if (oi->name.len != ot->oid.len + 1) return smux_noSuchName;
    } else {
        // A name longer than the object's OID is already at or past instance 0, the only one
        // getnext offers. The -1 is no SMUX status but tells request() to try the next object.
        if (oi->name.len > ot->oid.len) return -1;
        // The answer must carry the name of the instance found, so the request's own name is
        // overwritten before encoding.
        v->name = ot->oid;
        oid_append(&v->name, 0);
    }
    return encode(oi, v);
}

int get_row(smux_instance *oi, smux_varbind *v, int type) {
    smux_object *ot = oi->type;
    const std::string *text = nullptr;
    if (type == SMUX_GET) {
        if (oi->name.len != ot->oid.len + 1) return smux_noSuchName;
        auto it = g_rows.find(oi->name.ids[ot->oid.len]);
        if (it == g_rows.end()) return smux_noSuchName;
        text = &it->second;
    } else {
        auto it = g_rows.begin();
        // upper_bound finds the first row strictly after the given index: 3 or 4 leads to row 10,
        // and 10 leads to the end and -1. A name without an index starts at row 1.
        if (oi->name.len > ot->oid.len) it = g_rows.upper_bound(oi->name.ids[ot->oid.len]);
        if (it == g_rows.end()) return -1;
        v->name = ot->oid;
        oid_append(&v->name, it->first);
        text = &it->second;
    }
    return o_string(oi, v, text->data(), text->size());
}

int set_scalar(smux_instance *oi, smux_varbind *v, int type) {
    smux_object *ot = oi->type;
    // The access test matters for vnlTestRo, which is bound with this method too and is refused
    // unless the definitions make it read-write.
    if (oi->name.len != ot->oid.len + 1 || ot->access != SMUX_READ_WRITE) return smux_noSuchName;
    if (ot == g_int_ot) {
        if (v->value.type != SMUX_INTEGER) return smux_badValue;
        long n = (long)v->value.number;
        if (n < 0 || n > 100) return smux_badValue;   // the "agent" refuses
    } else if (v->value.type != SMUX_OCTETS) {
        return smux_badValue;
    }
    // The answer is noError although nothing has changed yet; a get before the commit still
    // returns the old value.
    g_pending.push_back({ot, v->value});
    return smux_noError;
}

// Ends the set begun by set_scalar: 0 applies the queued values in order, so the later of two sets
// of one object wins, and any other number drops them. The queue is emptied either way, so no
// value can slip into a later commit.
void commit(long how) {
    if (how == 0)
        for (const pending_set &p : g_pending) {
            // Everything but vnlTestInt goes to the name, which holds as long as set_scalar
            // refuses vnlTestRo.
            if (p.ot == g_int_ot) g_int = (long)p.value.number;
            else g_name.assign(p.value.octets.begin(), p.value.octets.end());
        }
    say("%scommit %ld\n", "", how);
    g_pending.clear();
}

// get, getnext and set over the tree, answered in one response.
void request(smux_pdu *pdu) {
    int index = 0, status = smux_noError;
    // Stops at the first variable that fails, leaving index at its position counted from 1. If the
    // second of three fails, error_index is 2 and the third is not looked at.
    for (smux_varbind *v = pdu->varbinds; v && status == smux_noError; v = v->next) {
        ++index;
        smux_instance inst;
        smux_instance *oi = name2inst(&v->name, &inst);
        if (pdu->type != SMUX_GETNEXT) {
            // A name that matches no object and an object without the needed method give the same
            // noSuchName, as for a set of vnlTestOid.
            smux_method m = oi ? (pdu->type == SMUX_GET ? oi->type->get_method : oi->type->set_method) : nullptr;
            status = m ? m(oi, v, pdu->type) : smux_noSuchName;
            continue;
        }
        if (!oi) oi = next2inst(&v->name, &inst);
        if (!oi) {
            status = smux_noSuchName;
            continue;
        }
        // An object without a get method, such as the group, counts as exhausted, so the walk
        // below moves past it.
        int rc = oi->type->get_method ? oi->type->get_method(oi, v, SMUX_GETNEXT) : -1;
        // Walks on along the object list while the methods answer -1. For getnext of vnlTestInt.0,
        // get_scalar gives -1 and the following objects are tried until one has a value. Any other
        // result, errors included, ends the walk.
        for (smux_object *ot = oi->type->next; rc == -1; ot = ot->next) {
            if (!ot) {
                rc = smux_noSuchName;
                break;
            }
            if (!ot->get_method) continue;
            // Starting from the bare OID makes a scalar answer with instance 0 and the column with
            // its first row.
            smux_instance next;
            next.name = ot->oid;
            next.type = ot;
            rc = ot->get_method(&next, v, SMUX_GETNEXT);
        }
        status = rc;
    }
    pdu->error_status = status;
    pdu->error_index = status == smux_noError ? 0 : index;
    if (smux_response(pdu) != 0) fail("smux_response");
}

// Attaches the methods to an object of the loaded definitions, so readobjects must have run. A
// missing name ends the program, which is why the callers use the result unchecked.
smux_object *bind(const char *name, smux_method get, smux_method set) {
    smux_object *ot = text2obj(name);
    if (!ot) {
        std::printf("error text2obj: %s\n", name);
        std::exit(2);
    }
    ot->get_method = get;
    ot->set_method = set;
    return ot;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: smux_test_peer PEER-NAME DEFS-FILE\n");
        return 2;
    }
    smux_peer *peer = getsmuxEntrybyname(argv[1]);
    if (!peer) {
        std::printf("error getsmuxEntrybyname: [%s]\n", smux_info);
        return 2;
    }
    smux_peer me = *peer;
    if (readobjects(argv[2]) != 0) {
        std::printf("error readobjects: [%s]\n", smux_info);
        return 2;
    }
    // Has no methods, as only its OID is needed, to register and later delete the subtree.
    smux_object *group = bind("vnlTestGroup", nullptr, nullptr);
    g_int_ot = bind("vnlTestInt", get_scalar, set_scalar);
    g_name_ot = bind("vnlTestName", get_scalar, set_scalar);
    g_ro_ot = bind("vnlTestRo", get_scalar, set_scalar);
    g_oid_ot = bind("vnlTestOid", get_scalar, nullptr);
    g_big_ot = bind("vnlTestBig", get_scalar, nullptr);
    g_row_ot = bind("vnlTestRowName", get_row, nullptr);

    struct sigaction sa {};
    sa.sa_handler = [](int) { g_stop = 1; };
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    int fd = smux_init(0);
    if (fd < 0) fail("smux_init");
    bool opened = false;
    while (!g_stop) {
        // Until the session is open the loop waits for the socket to become writable, afterwards
        // for incoming PDUs.
        pollfd p{smux_fd(), (short)(opened ? POLLIN : POLLOUT), 0};
        // A timeout and a poll interrupted by a signal both lead back to the test of g_stop.
        if (poll(&p, 1, 500) <= 0) continue;
        if (!opened) {
            if (smux_simple_open(&me.identity, "Varnel test SMUX peer", me.password,
                                 (int)std::strlen(me.password)) != 0) {
                // Not a failure: the open is simply tried again after the next poll.
                if (smux_errno == SMUX_E_INPROGRESS) continue;
                fail("smux_simple_open");
            }
            opened = true;
            say("open%s\n");
            if (smux_register(&group->oid, -1, SMUX_READWRITE) != 0) fail("smux_register");
            continue;
        }
        smux_pdu *pdu = nullptr;
        if (smux_wait(&pdu, 0) != 0) {
            if (smux_errno == SMUX_E_INPROGRESS) continue;
            fail("smux_wait");
        }
        switch (pdu->type) {
        case SMUX_RRSP: {
            say("registered %s%ld\n", "", pdu->value);
            // A refused registration sends no traps, but the session stays up and the loop goes
            // on.
            if (pdu->value == -1) break;
            if (smux_trap(0, 0, nullptr) != 0) fail("smux_trap");
            say("coldStart sent%s\n");
            smux_varbind *list = nullptr;
            smux_value v;
            smux_oid n;
            make_octet_from_text("testnode", &v);
            make_obj_id_from_dot("1.3.6.1.2.1.1.5.0", &n);
            make_varbind(&list, &n, &v);
            make_number(SMUX_COUNTER, kRo, &v);
            n = g_ro_ot->oid;
            // The object's OID names the type; the trap has to name its instance, hence the added
            // 0.
            oid_append(&n, 0);
            make_varbind(&list, &n, &v);
            if (smux_trap(6, 42, list) != 0) fail("smux_trap");
            free_varbind_list(list);
            say("trap sent%s\n");
            break;
        }
        case SMUX_GET:
        case SMUX_GETNEXT:
        case SMUX_SET: request(pdu); break;
        case SMUX_SOUT: commit(pdu->value); break;
        case SMUX_CLOSE:
            say("closed %s%ld\n", "", pdu->value);
            smux_free_pdu(pdu);
            return 0;
        default:
            say("unexpected %s%ld\n", "", pdu->type);
            smux_close(SMUX_protocolError);
            smux_free_pdu(pdu);
            return 1;
        }
        // Cases that break out of the switch release their PDU here; the two that return do it
        // themselves.
        smux_free_pdu(pdu);
    }
    if (opened) smux_register(&group->oid, -1, SMUX_DELETE);
    smux_close(SMUX_goingDown);
    say("stopped%s\n");
    return 0;
}
