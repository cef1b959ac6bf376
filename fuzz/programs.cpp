// The programs a reader in a fuzz target would run, none of them started
// (run_program is wrapped): getone answers a value for communities of even
// length, mail takes its text (nothing after its subject may read as an
// option), and every other program cannot be started.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "vnl/run_program.h"

extern "C" int __wrap__Z11run_programRK11run_requestP10run_result(const run_request &req, run_result *res) {
    *res = run_result{};
    const char *program = req.argv && req.argv[0] ? req.argv[0] : "";
    const char *base = std::strrchr(program, '/');
    base = base ? base + 1 : program;
    if (std::strcmp(base, "getone") == 0 && req.argv[1] && req.argv[2] && req.argv[3]) {
        const std::string community = req.argv[2];
        std::string out = std::string("Name: ") + req.argv[3] + "\n";
        if (community.size() % 2 == 0 || community == "fuzzfallback") out += "Type: OCTET STRING\nValue:\nvm\n";
        if (req.output && req.output_size) {
            const std::size_t n = std::min(out.size(), req.output_size - 1);
            std::memcpy(req.output, out.data(), n);
            req.output[n] = '\0';
            res->output_len = n;
        }
        res->exit_status = 0;
        return 0;
    }
    if (std::strcmp(base, "mail") == 0) {
        // mail -s SUBJECT ADDRESS: nothing after the subject reads as an option.
        for (int i = 3; req.argv[i]; ++i)
            if (req.argv[i][0] == '-') __builtin_trap();
        res->exit_status = 0;
        return 0;
    }
    res->error = ENOENT;
    return -1;
}

