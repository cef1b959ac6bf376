/*
 * Checks the two text helpers behind the SNMP queries, the OID parser and the choice of agent
 * address, without opening a session or needing an agent. The address test changes the process
 * environment and clears its variable at both ends, so it neither depends on an outer setting nor
 * leaves one behind.
 */
#include "platform/snmp/snmp_query.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(SnmpQuery, ObjectIdentifierTexts) {
    struct Case {
        const char *text;
        bool ok;
        std::vector<unsigned long> oid;
    } cases[] = {
        {"1.3.6.1.2.1.1.6.0", true, {1, 3, 6, 1, 2, 1, 1, 6, 0}},
        {".1.3.6.1.2.1.1.1.0", true, {1, 3, 6, 1, 2, 1, 1, 1, 0}},
        {"enterprises.48391.11.1.3.0", true, {1, 3, 6, 1, 4, 1, 48391, 11, 1, 3, 0}},
        {"sysDescr.0", true, {1, 3, 6, 1, 2, 1, 1, 1, 0}},
        {"1.3.6.1.4.1.4294967295", true, {1, 3, 6, 1, 4, 1, 4294967295ul}},
        {"1.3.6.1.4.1.4294967296", false, {}},
        {"1.3..6", false, {}},
        {"1.3.6.", false, {}},
        {"1.3.x", false, {}},
        {"nosuchname.1", false, {}},
        {"1", false, {}},
        {"", false, {}},
        {"1.3.6;rm", false, {}},
    };
    for (const auto &c : cases) {
        std::vector<unsigned long> oid;
        EXPECT_EQ(parse_oid_text(c.text, &oid), c.ok) << c.text;
        // The numbers are compared only on success, since a refused text may leave some components
        // in the vector.
        if (c.ok) {
            EXPECT_EQ(oid, c.oid) << c.text;
        }
    }
}

TEST(SnmpQuery, LoopbackHostsMeanTheLocalDaemonAddress) {
    unsetenv("VARNEL_SNMP_ADDR");
    EXPECT_EQ(snmp_peer_for("127.0.0.1"), "127.0.0.1:161");
    setenv("VARNEL_SNMP_ADDR", "127.0.0.1:16100", 1);
    EXPECT_EQ(snmp_peer_for("127.0.0.1"), "127.0.0.1:16100");
    EXPECT_EQ(snmp_peer_for("localhost"), "127.0.0.1:16100");
    EXPECT_EQ(snmp_peer_for("10.1.2.3"), "10.1.2.3:161");
    // A host that brings its own port gets no second one.
    EXPECT_EQ(snmp_peer_for("10.1.2.3:162"), "10.1.2.3:162");
    unsetenv("VARNEL_SNMP_ADDR");
}

}  // namespace
