// The SNMP community of the local daemon and one value read from it with getone.
#include "framework/log.h"
#include "framework/util.h"
#include "framework/util_internal.h"
#include "vnl/vnl_path.h"

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace vnl_util;

namespace {

constexpr const char *kCommunityFile = "/etc/netmgt/snmpd.comm";
constexpr const char *kGetone = "/usr/bin/getone";
constexpr int kCommunityMaxFailures = 51;

bool community_works(const std::string &community, const char *oid) {
    // A finished run is not enough: the output must also hold a line starting with "Value:", and
    // the leading newline means that line cannot be the very first one.
    std::string out;
    if (run_words({kGetone, "127.0.0.1", community, oid}, &out) < 0) return false;
    return out.find("\nValue:") != std::string::npos;
}

// Counts whole searches that found nothing, not single candidates that failed, and a later success
// does not reset it.
int g_community_failures = 0;

}  // namespace

const community_policy community_current = {"1.3.6.1.2.1.1.6.0", true};
const community_policy community_legacy = {"1.3.6.1.2.1.1.1.0", false};

// The string returned comes from strdup, so it belongs to the caller; nullptr means no candidate
// worked or the failure limit was reached.
char *find_community_with(const community_policy &policy) {
    if (g_community_failures >= kCommunityMaxFailures) return nullptr;
    struct line {
        std::string community, access;
    };
    // Lines for other addresses wait here until the local ones have been tried; inserting at the
    // front means file order A, B is tested as B, A.
    std::vector<line> remote;  // newest first
    std::string result;
    bool found = false;
    if (FILE *f = std::fopen(vnl_path(kCommunityFile).c_str(), "re")) {
        char buf[128];
        while (std::fgets(buf, sizeof buf, f)) {
            if (buf[0] == '#') continue;
            std::vector<std::string> w = blank_words(buf);
            // A usable line has at least four words: "ip", the community, the address and the
            // access.
            if (w.size() < 4 || w[0] != "ip") continue;
            line l{w[1], upper(w[3])};
            if (l.access == "NONE") continue;
            if (w[2] != "127.0.0.1" && w[2] != "0.0.0.0") {
                remote.insert(remote.begin(), l);
                continue;
            }
            // Once something works, further lines are tested only if they grant WRITE, and each
            // success replaces the last: working lines READ a, WRITE b, WRITE c give c.
            if (policy.prefer_write) {
                if (found && l.access != "WRITE") continue;
                if (community_works(l.community, policy.test_oid)) result = l.community, found = true;
            } else if (community_works(l.community, policy.test_oid)) {
                result = l.community, found = true;
                break;
            }
        }
        std::fclose(f);
    }
    for (const line &l : remote) {
        // With prefer_write a working remote WRITE line replaces even a local result; otherwise
        // remote lines matter only when no local one worked.
        if (policy.prefer_write) {
            if (found && l.access != "WRITE") continue;
        } else if (found) {
            break;
        }
        if (community_works(l.community, policy.test_oid)) result = l.community, found = true;
    }
    if (found) return strdup(result.c_str());
    // Equality makes the message appear once, on search 51; from then on the check at the top
    // returns early.
    if (++g_community_failures == kCommunityMaxFailures)
        log_message(stderr,
                    "\nFailed to find a valid Community String from %s,\nPlease fix it and verify "
                    "the following command works:\n   \"getone 127.0.0.1 your_community_string "
                    "%s\n",
                    kCommunityFile, policy.test_oid);
    return nullptr;
}

namespace {

// getone's output for the OID with the community found once; false on any failure.
bool getone_output(const char *oid, std::string *out) {
    // A failed search leaves this null, so the next call searches again.
    static char *community = nullptr;
    if (!community) community = find_community();
    if (!community || !oid) return false;
    return run_words({kGetone, "127.0.0.1", community, oid}, out) >= 0;
}

}  // namespace

int getone_parse_text(const std::string &out, char *value, int size) {
    std::size_t at = out.find("\nValue: ");
    if (at == std::string::npos) return -1;
    at += 8;   // "\nValue: "
    std::size_t end = out.find('\n', at);
    std::string text = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (value && size > 0) {
        // One byte is kept for the terminator: "12345" with size 4 is stored as "123", and the
        // result is still 0.
        std::size_t n = text.size() < (std::size_t)size - 1 ? text.size() : (std::size_t)size - 1;
        std::memcpy(value, text.data(), n);
        value[n] = '\0';
    }
    return 0;
}

// "Value: 4294967295" is stored as -1, and output that ends right after "Value:" gives 0.
int getone_parse_integer(const std::string &out, int *value) {
    std::size_t at = out.find("\nValue:");
    if (at == std::string::npos) return -1;
    // The number starts one character after "\nValue:".
    // Counters above 2^31 are taken as unsigned 32-bit, then as the signed word.
    if (value) *value = at + 8 <= out.size() ? (int)(std::uint32_t)std::strtoul(out.c_str() + at + 8, nullptr, 10) : 0;
    return 0;
}

int snmp_getone_text(const char *oid, char *value, int size) {
    std::string out;
    if (!getone_output(oid, &out)) return -1;
    return getone_parse_text(out, value, size);
}

int snmp_getone(const char *oid, int *value) {
    std::string out;
    if (!getone_output(oid, &out)) return -1;
    return getone_parse_integer(out, value);
}
