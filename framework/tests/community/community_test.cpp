// The current community search (sysLocation.0, WRITE preferred) against a
// getone that records its argument vectors. One binary of its own: the
// search counts its failures for the whole process.
#include "framework/tests/fakes.h"
#include "framework/util.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Runs the community search and the value query against a scripted getone, and checks both the
// results and the exact commands run. Each case writes snmpd.comm, names the communities that get
// an answer, calls the library and reads back the recorded argument vectors. set_good_communities
// also deletes that record, so it has to come before the call being measured. The library keeps
// state for the whole process, which is why the test that uses up the allowed failures stands
// last.
const char *kLocation = "1.3.6.1.2.1.1.6.0";

struct Case {
    const char *what;
    const char *comm;                 // snmpd.comm
    std::vector<std::string> good;    // communities getone accepts
    const char *want;                 // the result
    std::vector<std::string> tested;  // getone runs, in order
};

// The ASSERT lines leave only this function, so one of them failing skips the remaining cases of
// this list but not the rest of the calling test.
void run_cases(const std::vector<Case> &cases, const char *oid) {
    fakes::install_getone();
    for (const auto &c : cases) {
        fakes::write_comm(c.comm);
        fakes::set_good_communities(c.good);
        char *got = find_community();
        ASSERT_NE(got, nullptr) << c.what;
        EXPECT_STREQ(got, c.want) << c.what;
        // The result is heap memory that the caller has to free.
        std::free(got);
        std::vector<std::string> tested;
        for (const auto &argv : fakes::getone_calls()) {
            // Host, community and OID: a community split into several words would change this
            // count.
            ASSERT_EQ(argv.size(), 3u) << c.what;
            EXPECT_EQ(argv[0], "127.0.0.1");
            EXPECT_EQ(argv[2], oid);
            tested.push_back(argv[1]);
        }
        EXPECT_EQ(tested, c.tested) << c.what;
    }
}

TEST(FindCommunity, ChoosesLocalBeforeRemoteAndPrefersWrite) {
    // Local lines are tried in file order: a READ only while there is no result yet, a WRITE even
    // after one, and the later success wins. Remote lines run from the last to the first under the
    // same preference. With remote WRITE lines w1 and w2, w2 is tested first and works, then w1 is
    // tested and replaces it, so w1 is returned.
    run_cases(
        {
            {"first word must be exactly ip", "ipx pub 127.0.0.1 READ\nip loc 127.0.0.1 READ\n", {"pub", "loc"}, "loc", {"loc"}},
            {"comments and NONE are dropped",
             "# ip c1 127.0.0.1 WRITE\nip n1 127.0.0.1 NONE\nip n2 10.0.0.1 none\nip r 127.0.0.1 read\n",
             {"c1", "n1", "n2", "r"}, "r", {"r"}},
            {"a working local WRITE replaces a working READ",
             "ip ro 127.0.0.1 READ\nip rw 0.0.0.0 write\n", {"ro", "rw"}, "rw", {"ro", "rw"}},
            {"a READ working when no WRITE works", "ip ro 127.0.0.1 READ\nip rw 127.0.0.1 WRITE\n", {"ro"}, "ro", {"ro", "rw"}},
            {"after a result further READ lines are not tried",
             "ip ro1 127.0.0.1 READ\nip ro2 127.0.0.1 READ\n", {"ro1", "ro2"}, "ro1", {"ro1"}},
            {"the last working local WRITE", "ip w1 127.0.0.1 WRITE\nip w2 127.0.0.1 WRITE\n", {"w1", "w2"}, "w2", {"w1", "w2"}},
            {"local lines before remote ones", "ip rem 10.0.0.1 READ\nip loc 127.0.0.1 READ\n", {"rem", "loc"}, "loc", {"loc"}},
            {"remote lines newest first", "ip r1 10.0.0.1 READ\nip r2 10.0.0.2 READ\n", {"r1", "r2"}, "r2", {"r2"}},
            {"the first remote WRITE in file order", "ip w1 10.0.0.1 WRITE\nip w2 10.0.0.2 WRITE\n", {"w1", "w2"}, "w1", {"w2", "w1"}},
            {"a failing local line, then remote", "ip bad 127.0.0.1 READ\nip rem 10.1.1.1 READ\n", {"rem"}, "rem", {"bad", "rem"}},
            {"short lines are skipped", "ip\nip only 127.0.0.1\nip ok 127.0.0.1 READ\n", {"only", "ok"}, "ok", {"ok"}},
        },
        kLocation);
}

// Quotes, semicolons and shell syntax reach getone as one argument.
TEST(FindCommunity, CommunityIsOneArgumentWhateverItHolds) {
    // The text holds no blank, because a blank would end the word in snmpd.comm; ${IFS} would
    // supply one if a shell expanded it.
    const std::string odd = "q'u\"o;t$(touch${IFS}pwned)|&`id`";
    // The strings behind both c_str() pointers outlive the call: the temporary line lasts until
    // the end of the full expression, and odd until the end of the test.
    run_cases({{"odd characters", ("ip " + odd + " 127.0.0.1 WRITE\n").c_str(), {odd}, odd.c_str(), {odd}}},
              kLocation);
    // A relative path, so this looks in the working directory, where touch would have left the
    // file had the substitution run.
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(SnmpGetone, KeepsTheCommunityAndReadsTheValue) {
    fakes::install_getone();
    fakes::write_comm("ip pub 127.0.0.1 READ\n");
    fakes::set_good_communities({"pub"});
    // The script prints this file's text as the value, so the number has to be taken from the
    // front of "17 units" and the rest ignored.
    fakes::write_file(fakes::rooted("/tmp/getone.value"), "17 units");
    int v = 0;
    ASSERT_EQ(snmp_getone("enterprises.48391.6.1.3.0", &v), 0);
    EXPECT_EQ(v, 17);
    fakes::write_file(fakes::rooted("/tmp/getone.value"), "-3");
    ASSERT_EQ(snmp_getone("1.3.6.1.4.1.48391.6.1.1.0", &v), 0);
    EXPECT_EQ(v, -3);
    auto calls = fakes::getone_calls();
    // The second query adds a single call, which shows that the community found for the first one
    // is reused; a fresh search would make it four.
    ASSERT_EQ(calls.size(), 3u);  // one community test, two queries
    EXPECT_EQ(calls[1], (std::vector<std::string>{"127.0.0.1", "pub", "enterprises.48391.6.1.3.0"}));
    EXPECT_EQ(calls[2][2], "1.3.6.1.4.1.48391.6.1.1.0");

    fakes::set_good_communities({});  // now no value line comes back
    EXPECT_EQ(snmp_getone("1.3.6.1.4.1.48391.6.1.1.0", &v), -1);
    // Without this file the script answers 42 again.
    std::remove(fakes::rooted("/tmp/getone.value").c_str());
}

// Last in this binary: the failures count for the whole process.
TEST(FindCommunityFailures, TheFiftyFirstFailureIsReportedAndThenNoSearchIsMade) {
    fakes::install_getone();
    fakes::write_comm("ip bad 127.0.0.1 WRITE\nip nope 10.0.0.1 READ\n");
    // The loop relies on no search having failed earlier in the process; each earlier failure
    // would bring the report one round forward.
    for (int i = 1; i <= 51; ++i) {
        // Needed in every round, since it also empties the call record; otherwise the count of 2
        // below would grow to 4, 6 and so on.
        fakes::set_good_communities({});
        testing::internal::CaptureStderr();
        EXPECT_EQ(find_community(), nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(fakes::getone_calls().size(), 2u) << i;
        if (i < 51) {
            EXPECT_EQ(err, "") << i;
        } else {
            // One record: a single time stamp (15 characters), then the whole text.
            EXPECT_EQ(err.size() > 15 ? err.substr(15) : err,
                      " \nFailed to find a valid Community String from /etc/netmgt/snmpd.comm,\n"
                      "Please fix it and verify the following command works:\n"
                      "   \"getone 127.0.0.1 your_community_string 1.3.6.1.2.1.1.6.0\n")
                << err;
        }
    }
    // Now "bad" would be answered, yet the result stays null, getone is not run and the report is
    // not repeated: the limit holds even once the configuration works.
    fakes::set_good_communities({"bad"});
    testing::internal::CaptureStderr();
    EXPECT_EQ(find_community(), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(fakes::getone_calls().empty());
}

}  // namespace
