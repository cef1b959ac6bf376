// The MIB text loader, the object tree and its lookups, the value encoders and
// the peer table.
#include "platform/smux/smux.h"
#include "tests/support/test_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// The ofstream is a temporary, so the text is flushed and the file closed at the end of that
// statement, before the path is handed to a loader. An existing file of the same name is
// truncated, which lets the bad-text loop reuse one name for all its cases.
std::string write_file(const std::string &name, const std::string &text) {
    std::string path = vnl_test::root() + "/tmp/" + name;
    std::ofstream(path) << text;
    return path;
}

// EXPECT rather than ASSERT, because the ASSERT macros return without a value and only work in
// void functions. A bad literal is reported with its text and the test carries on.
smux_oid oid(const char *text) {
    smux_oid o;
    EXPECT_EQ(make_obj_id_from_dot(text, &o), 0) << text;
    return o;
}

// Columns are name, OID, syntax and access. An OID is numeric or starts with a name from an
// earlier line, so parents come first. A "-" fills the syntax column where only the access is
// given. The entry's columns are listed as .2, .10, .3, .4 on purpose, so that text order and MIB
// order differ, and .5 to .9 stay unused for the lookup of a name in a gap.
const char *kDefs =
    "# test MIB\n"
    "sysName          1.3.6.1.2.1.1.5        DisplayString read-write\n"
    "vnlThresholdMgmt 1.3.6.1.4.1.48391.10\n"
    "\n"
    "vnlThMibRev      vnlThresholdMgmt.1\n"
    "vnlThMibRevMajor vnlThMibRev.1          INTEGER       read-only\n"
    "vnlThMibRevMinor vnlThMibRev.2          INTEGER       read-only\n"
    "vnlThCondition   vnlThMibRev.3          INTEGER\n"
    "vnlThAlarmTable  vnlThresholdMgmt.2     -             not-accessible\n"
    "vnlThAlarmEntry  vnlThAlarmTable.1\n"
    "vnlThAlarmVar    vnlThAlarmEntry.2      DisplayString read-write\n"
    "vnlThAlarmCount  vnlThAlarmEntry.10     Counter       read-only\n"
    "vnlThAlarmOid    vnlThAlarmEntry.3      ObjectID      read-only\n"
    "vnlThAlarmAddr   vnlThAlarmEntry.4      IpAddress     read-only\n"
    "vnlHostOs        1.3.6.1.4.1.48391.11\n"
    "vnlHoName        vnlHostOs.1.0          DisplayString read-only\n";

class SmuxMib : public ::testing::Test {
protected:
    // The object tree is shared by the whole process, so it is emptied before kDefs is loaded and
    // again in TearDown. A failed ASSERT here makes gtest skip the test body, which would
    // otherwise dereference objects that were not loaded.
    void SetUp() override {
        smux_clear_objects();
        ASSERT_EQ(readobjects(write_file("test.defs", kDefs).c_str()), 0) << smux_info;
    }
    void TearDown() override { smux_clear_objects(); }
};

TEST_F(SmuxMib, LoadsNamesOidsSyntaxAndAccessInMibOrder) {
    smux_object *ot = text2obj("vnlThAlarmCount");
    ASSERT_NE(ot, nullptr);
    // The name resolves through a chain of parents: vnlThresholdMgmt is 1.3.6.1.4.1.48391.10, the
    // table adds .2, the entry .1 and the column .10.
    EXPECT_STREQ(sprintoid(&ot->oid), "1.3.6.1.4.1.48391.10.2.1.10");
    ASSERT_NE(ot->syntax, nullptr);
    EXPECT_EQ(ot->syntax->type, SMUX_COUNTER);
    EXPECT_EQ(ot->access, SMUX_READ_ONLY);
    EXPECT_TRUE(ot->leaf);
    // The definition has a syntax but no access column, and the missing access loads as
    // not-accessible.
    EXPECT_EQ(text2obj("vnlThCondition")->access, SMUX_NOT_ACCESSIBLE);
    EXPECT_EQ(text2obj("vnlThAlarmTable")->syntax, nullptr);
    EXPECT_FALSE(text2obj("vnlThAlarmEntry")->leaf);
    EXPECT_EQ(text2obj("vnlNothing"), nullptr);

    // MIB order is numeric: entry .2, .3, .4 come before .10.
    std::string order;
    // Follows the next links from the first object. Each name is followed by a space, so the
    // expected text ends with one too.
    for (smux_object *o = smux_first_object(); o; o = o->next) order += std::string(o->name) + " ";
    EXPECT_EQ(order,
              "sysName vnlThresholdMgmt vnlThMibRev vnlThMibRevMajor vnlThMibRevMinor "
              "vnlThCondition vnlThAlarmTable vnlThAlarmEntry vnlThAlarmVar vnlThAlarmOid "
              "vnlThAlarmAddr vnlThAlarmCount vnlHostOs vnlHoName ");
}

TEST_F(SmuxMib, TextToOid) {
    smux_oid o;
    ASSERT_EQ(text2oid("sysName.0", &o), 0);
    EXPECT_STREQ(sprintoid(&o), "1.3.6.1.2.1.1.5.0");
    // What follows the name is appended to its OID as it stands: the column ends in .2.1.2, and
    // .3.7 becomes the instance.
    ASSERT_EQ(text2oid("vnlThAlarmVar.3.7", &o), 0);
    EXPECT_STREQ(sprintoid(&o), "1.3.6.1.4.1.48391.10.2.1.2.3.7");
    ASSERT_EQ(text2oid(".1.3.6", &o), 0);
    EXPECT_STREQ(sprintoid(&o), "1.3.6");
    EXPECT_EQ(text2oid("vnlNothing.0", &o), -1);
    EXPECT_EQ(text2oid("sysName.x", &o), -1);
    EXPECT_EQ(text2oid("", &o), -1);
}

// No fixture: numeric text is parsed without looking up any object.
TEST(SmuxOid, DottedText) {
    struct {
        const char *text;
        const char *want;   // nullptr: refused
    } cases[] = {
        {"1.3.6.1.4.1.48391", "1.3.6.1.4.1.48391"},
        {".1.3.6.1", "1.3.6.1"},
        {"2.999.4294967295", "2.999.4294967295"},
        {"", nullptr},
        {".", nullptr},
        {"1", nullptr},              // BER needs two sub-identifiers
        {"3.1", nullptr},            // first above 2
        {"1.40", nullptr},           // second too large under 1
        {"1.3.", nullptr},
        {"1..3", nullptr},
        {"1.3.6x", nullptr},
        {"1.3.-6", nullptr},
        {"1.3.4294967296", nullptr}, // sub-identifier over 32 bits
        {" 1.3", nullptr},
    };
    for (const auto &c : cases) {
        smux_oid o;
        int rc = make_obj_id_from_dot(c.text, &o);
        if (c.want) {
            // Stops here on a refusal, so sprintoid is not given an OID that was never filled in.
            ASSERT_EQ(rc, 0) << c.text;
            EXPECT_STREQ(sprintoid(&o), c.want);
        } else {
            EXPECT_EQ(rc, -1) << c.text;
        }
    }
    // "1.3" already holds two sub-identifiers, so starting the loop at 2 gives exactly
    // SMUX_OID_MAX of them. One more must be refused.
    std::string longest = "1.3";
    for (int i = 2; i < SMUX_OID_MAX; ++i) longest += ".1";
    smux_oid o;
    EXPECT_EQ(make_obj_id_from_dot(longest.c_str(), &o), 0);
    EXPECT_EQ(make_obj_id_from_dot((longest + ".1").c_str(), &o), -1);
    // o was filled to the maximum by the accepted parse, so there is no room for another
    // sub-identifier.
    EXPECT_EQ(oid_append(&o, 1), -1);
    EXPECT_EQ(oid_resize(&o, SMUX_OID_MAX + 1), -1);
    smux_oid a = oid("1.3.6.1"), b = oid("1.3.6.1.0"), c = oid("1.3.7");
    // A prefix sorts before its extensions. In the next comparison the third sub-identifier
    // decides, 6 against 7, although the smaller OID is the longer one.
    EXPECT_LT(oid_cmp(&a, &b), 0);
    EXPECT_LT(oid_cmp(&b, &c), 0);
    EXPECT_EQ(oid_cmp(&a, &a), 0);
    EXPECT_TRUE(oid_is_prefix(&a, &b));
    EXPECT_FALSE(oid_is_prefix(&b, &a));
}

TEST_F(SmuxMib, BadMibTextIsRefusedWithTheLineAndLeavesTheTree) {
    struct {
        const char *text;
        int line;
    } cases[] = {
        {"onlyname\n", 1},
        {"a 1.3.6 INTEGER read-only extra\n", 1},
        {"# c\n9bad 1.3.6\n", 2},
        {"x 1.3.z\n", 1},
        {"x nowhere.1\n", 1},
        {"x sysName.1.y\n", 1},
        {"x 1.3.6.9 Floaty\n", 1},
        {"x 1.3.6.9 INTEGER read-mostly\n", 1},
        {"sysName 1.3.6.1.2.1.1.6\n", 1},                 // name again, other OID
        {"otherName 1.3.6.1.2.1.1.5\n", 1},               // OID again, other name
        {"y 1.3.6.7\ny 1.3.6.8\n", 2},
    };
    // The tree is not reset between cases, so anything a refused text left behind would show up in
    // the checks below. In the last case the first line is valid by itself, yet y must be absent
    // afterwards: a load takes effect as a whole or not at all.
    for (const auto &c : cases) {
        ASSERT_EQ(readobjects(write_file("bad.defs", c.text).c_str()), -1) << c.text;
        EXPECT_NE(std::string(smux_info).find("line " + std::to_string(c.line) + ":"), std::string::npos)
            << c.text << " -> " << smux_info;
        EXPECT_EQ(text2obj("x"), nullptr);
        EXPECT_EQ(text2obj("y"), nullptr);
        EXPECT_STREQ(sprintoid(&text2obj("sysName")->oid), "1.3.6.1.2.1.1.5");
    }
    EXPECT_EQ(readobjects((vnl_test::root() + "/tmp/missing.defs").c_str()), -1);
    // Loading the same text again changes nothing; a new object joins the tree.
    EXPECT_EQ(readobjects(write_file("again.defs", std::string(kDefs) + "vnlHoExtra vnlHostOs.2.0 Gauge read-only\n").c_str()), 0)
        << smux_info;
    // vnlHoName at .11.1.0 was the last object, so the new one at .11.2.0 must be linked directly
    // behind it.
    EXPECT_EQ(text2obj("vnlHoName")->next, text2obj("vnlHoExtra"));
}

TEST_F(SmuxMib, InstancesAndNextInstances) {
    struct {
        const char *name;
        const char *inst;   // object of name2inst, "" none
        const char *next;   // object of next2inst, "" none
    } cases[] = {
        {"1.3.6.1.4.1.48391.10.1.1.0", "vnlThMibRevMajor", "vnlThMibRevMinor"},
        {"1.3.6.1.4.1.48391.10.1.1.7", "vnlThMibRevMajor", "vnlThMibRevMinor"},
        {"1.3.6.1.4.1.48391.10.1.1", "vnlThMibRevMajor", "vnlThMibRevMinor"},
        {"1.3.6.1.4.1.48391.10.2.1.2.3", "vnlThAlarmVar", "vnlThAlarmOid"},
        {"1.3.6.1.4.1.48391.10.2.1.4.9.9", "vnlThAlarmAddr", "vnlThAlarmCount"},
        {"1.3.6.1.4.1.48391.10", "", "vnlThMibRevMajor"},          // a group: under no leaf
        {"1.3.6.1.4.1.48391.10.2.1.5", "", "vnlThAlarmCount"},     // a gap between columns
        {"1.3.6.1.4.1.48391.10.9", "", "vnlHoName"},
        {"1.3.6.1.2.1.1.5.0", "sysName", "vnlThMibRevMajor"},
        {"1.3.6.1.4.1.48391.11.1.0.5", "vnlHoName", ""},
        {"1.3.6.1.4.1.48391.12", "", ""},
        {"0.0", "", "sysName"},
    };
    for (const auto &c : cases) {
        smux_oid n = oid(c.name);
        smux_instance oi;
        smux_instance *got = name2inst(&n, &oi);
        if (*c.inst) {
            ASSERT_NE(got, nullptr) << c.name;
            EXPECT_STREQ(got->type->name, c.inst) << c.name;
            // The instance keeps the full name asked for, index included.
            EXPECT_EQ(oid_cmp(&got->name, &n), 0);
        } else {
            EXPECT_EQ(got, nullptr) << c.name;
        }
        got = next2inst(&n, &oi);
        if (*c.next) {
            ASSERT_NE(got, nullptr) << c.name;
            EXPECT_STREQ(got->type->name, c.next) << c.name;
            // Here the name is the bare OID of the next object, with no index appended.
            EXPECT_EQ(oid_cmp(&got->name, &got->type->oid), 0);
        } else {
            EXPECT_EQ(got, nullptr) << c.name;
        }
    }
}

TEST_F(SmuxMib, EncodersFollowTheSyntax) {
    // Builds an instance by hand, without a lookup. The encoders take the value type from the
    // syntax of oi.type, so the same o_longword call yields a Counter for one object and an
    // INTEGER for another.
    auto inst = [](const char *name) {
        smux_instance oi;
        oi.type = text2obj(name);
        oi.name = oi.type->oid;
        return oi;
    };
    smux_varbind v;
    v.name = oid("1.3.6.1.4.1.48391.10.1.1.0");
    smux_instance count = inst("vnlThAlarmCount"), major = inst("vnlThMibRevMajor"),
                  var = inst("vnlThAlarmVar"), id = inst("vnlThAlarmOid"),
                  addr = inst("vnlThAlarmAddr"), table = inst("vnlThAlarmTable");
    EXPECT_EQ(o_longword(&count, &v, 7), smux_noError);
    EXPECT_EQ(v.value.type, SMUX_COUNTER);
    // Negative numbers travel as unsigned long and come back through the cast to long below.
    EXPECT_EQ(o_longword(&major, &v, (unsigned long)-2), smux_noError);
    EXPECT_EQ(v.value.type, SMUX_INTEGER);
    EXPECT_EQ((long)v.value.number, -2);
    EXPECT_EQ(o_string(&var, &v, "abc", 3), smux_noError);
    EXPECT_EQ(v.value.type, SMUX_OCTETS);
    EXPECT_EQ(std::string(v.value.octets.begin(), v.value.octets.end()), "abc");
    smux_oid val = oid("1.3.6.1.4.1.48391");
    EXPECT_EQ(o_specific(&id, &v, &val), smux_noError);
    EXPECT_EQ(v.value.type, SMUX_OBJID);
    EXPECT_EQ(o_string(&addr, &v, "\x7f\0\0\1", 4), smux_noError);
    EXPECT_EQ(v.value.type, SMUX_IPADDRESS);

    // Values the syntax does not take, or no syntax at all.
    EXPECT_EQ(o_longword(&var, &v, 1), smux_genErr);
    EXPECT_EQ(o_string(&count, &v, "x", 1), smux_genErr);
    // The kind of value fits, but an IpAddress takes four bytes and this is one.
    EXPECT_EQ(o_string(&addr, &v, "x", 1), smux_genErr);
    EXPECT_EQ(o_specific(&major, &v, &val), smux_genErr);
    EXPECT_EQ(o_longword(&table, &v, 1), smux_genErr);
    // The syntax matches this time, so the answer is badValue, not genErr. BER packs the first two
    // sub-identifiers together, so an OID with one cannot be encoded.
    smux_oid short_oid;
    short_oid.len = 1;
    EXPECT_EQ(o_specific(&id, &v, &short_oid), smux_badValue);
}

TEST_F(SmuxMib, AnswerPastTheLimitIsBadValueAndKeepsTheVarbind) {
    // Two varbinds of a response in the making: the second value would push
    // the PDU over the limit, so it stays NULL and the encoder says badValue.
    smux_pdu pdu;
    smux_value null_value;
    smux_oid n = oid("1.3.6.1.4.1.48391.10.2.1.2.1");
    // The link back to the PDU is set by hand, so that the encoder can reach the other varbinds
    // when it checks the size of the whole response.
    make_varbind(&pdu.varbinds, &n, &null_value)->pdu = &pdu;
    make_varbind(&pdu.varbinds, &n, &null_value)->pdu = &pdu;
    smux_instance oi;
    oi.type = text2obj("vnlThAlarmVar");
    oi.name = n;
    std::string half(800, 'a');
    EXPECT_EQ(o_string(&oi, pdu.varbinds, half.data(), half.size()), smux_noError);
    EXPECT_EQ(o_string(&oi, pdu.varbinds->next, half.data(), half.size()), smux_badValue);
    EXPECT_EQ(pdu.varbinds->next->value.type, SMUX_NULL);
    // A refusal does not spoil the varbind: 800 and 100 bytes fit together where 800 and 800 did
    // not.
    EXPECT_EQ(o_string(&oi, pdu.varbinds->next, half.data(), 100), smux_noError);
    std::string huge(100000, 'b');
    // This varbind is not linked to any PDU, and an oversized value is still refused.
    smux_varbind lone;
    lone.name = n;
    EXPECT_EQ(o_string(&oi, &lone, huge.data(), huge.size()), smux_badValue);
    EXPECT_EQ(lone.value.type, SMUX_NULL);
}

TEST(SmuxPeers, EntryLookup) {
    // Covers the forms a line can take: comment, blank, spaces or a tab between fields, a leading
    // dot, no password, a bad OID and a repeated name. The stream closes at the end of the
    // statement, before the first lookup.
    std::ofstream(vnl_test::root() + "/etc/netmgt/snmpd.peers")
        << "# peers\n"
           "\n"
           "vokfdtnsmuxd   1.3.6.1.4.1.48391.100.1   topsecret\n"
           "voksvrsmuxd\t.1.3.6.1.4.1.48391.100.2\n"
           "vokbad         1.3.x                     hidden\n"
           "vokfdtnsmuxd   1.3.6.1.4.1.48391.100.9   later\n"
        << "# " << std::string(1100, '-') << " vokevil 1.3.6.1.4.1.1 pw\n";
    smux_peer *p = getsmuxEntrybyname("vokfdtnsmuxd");
    ASSERT_NE(p, nullptr) << smux_info;
    EXPECT_STREQ(p->name, "vokfdtnsmuxd");
    // The name is listed twice, with .100.1 and later .100.9; the first entry wins.
    EXPECT_STREQ(sprintoid(&p->identity), "1.3.6.1.4.1.48391.100.1");
    EXPECT_STREQ(p->password, "topsecret");
    p = getsmuxEntrybyname("voksvrsmuxd");
    ASSERT_NE(p, nullptr);
    // A missing password reads as an empty string, not a null pointer.
    EXPECT_STREQ(p->password, "");
    EXPECT_EQ(getsmuxEntrybyname("vokbad"), nullptr);
    // Comment and blank lines count towards the number. The message names the line but must not
    // repeat the password on it.
    EXPECT_NE(std::string(smux_info).find("line 5"), std::string::npos) << smux_info;
    EXPECT_EQ(std::string(smux_info).find("hidden"), std::string::npos);
    EXPECT_EQ(getsmuxEntrybyname("vokstorsmuxd"), nullptr);
    EXPECT_EQ(getsmuxEntrybyname("vokfdtnsmux"), nullptr);   // whole names only
    // The name sits more than 1100 characters into a comment line. A reader that took long lines
    // in pieces could mistake the last piece for an entry.
    EXPECT_EQ(getsmuxEntrybyname("vokevil"), nullptr);       // not the tail of a long line
    std::remove((vnl_test::root() + "/etc/netmgt/snmpd.peers").c_str());
    // The same name was found earlier, so this shows that a lookup reads the file afresh and does
    // not answer from a cached table.
    EXPECT_EQ(getsmuxEntrybyname("vokfdtnsmuxd"), nullptr);
}

}  // namespace
