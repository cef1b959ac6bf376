// The agents' option reader over a table of texts and letters.
#include "framework/options.h"

#include "framework/agent.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

// Only the first usage line takes the program name; the second is printed as it stands.
const char *const kUsage[] = {"USAGE %s: \n", "  -p arg\n"};
std::vector<std::string> g_letters;

// -c ends the options; -d is recorded.
int letter(int option, const char *argument, int, char **) {
    // Stores the letter with its argument joined on, so "-c node" is recorded as "cnode" and "-d"
    // as "d".
    g_letters.push_back(std::string(1, char(option)) + (argument ? argument : ""));
    return option == 'c' ? 1 : 0;
}

// One shared bad_switch text serves both -s and -t, with the word "set" or "trap" filled in. The
// limit of 60 caps the polling rate, so "-p 90" gives 60.
constexpr agent_options kOneText = {
    .letters = "c:d",
    .poll_limit = 60,
    .bad_poll = "%s: Invalid polling rate\n",
    .bad_poll_value = "poll time %d\n",
    .bad_switch = "%s: Bad %s argument: %s\n",
    .unknown = "%s: Unknown command line option: %c\n",
    .usage = kUsage,
    .usage_lines = 2,
    .letter = letter,
};

// Uses separate texts for -s and -t. A limit of 0 means no cap, so "-p 90" stays 90. There is no
// letter function, yet "-x 1" is still accepted, and without bad_poll_value a bad rate gives one
// line instead of two.
constexpr agent_options kTwoTexts = {
    .letters = "x:",
    .poll_limit = 0,
    .bad_poll = "%s: Bad poll time argument\n",
    .bad_set = "%s: Bad set argument: %s\n",
    .bad_trap = "%s: Bad trap argument: %s\n",
    .unknown = "%s: Unknown option: %c\n",
    .usage = kUsage,
    .usage_lines = 2,
};

// The messages without their time stamp and program prefix.
std::string run(const agent_options &t, std::vector<std::string> words, int *rc) {
    // The program name goes in before the pointers are taken, since inserting later would move the
    // strings. The closing null is not part of the count passed on.
    words.insert(words.begin(), "agent");
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    *rc = agent_read_options(t, "agent", int(words.size()), argv.data());
    // The node, program and process id are optional in the pattern, because they appear only if
    // log_init has run in this process.
    static const std::regex stamp(R"(^[A-Z][a-z]{2} [ 0-9]{2} [0-9:]{8} ([^ \n]+ [^ \n]+\[[0-9]+\]: )?)",
                                  std::regex::multiline);
    return std::regex_replace(testing::internal::GetCapturedStderr(), stamp, "");
}

TEST(AgentOptions, ReadsTheCommonLettersAndTheAgentsOwn) {
    const std::string usage = "USAGE agent: \n  -p arg\n";
    // After "-h" or an error reading stops, so a later "-p 9" leaves the rate at 5. A "-p" without
    // its argument is reported like an unknown letter.
    struct row {
        const agent_options *table;
        std::vector<std::string> words;
        int rc, poll;
        std::string messages, letters;
    } rows[] = {
        {&kOneText, {"-p", "90", "-d"}, 0, 60, "", "d"},
        {&kTwoTexts, {"-p", "90", "-x", "1"}, 0, 90, "", ""},
        {&kOneText, {"-p", "-1"}, -1, 5, "agent: Invalid polling rate\npoll time -1\n", ""},
        {&kTwoTexts, {"-p", "-1"}, -1, 5, "agent: Bad poll time argument\n", ""},
        {&kOneText, {"-s", "OK", "-t", "NOT_OK", "-i"}, 0, 5, "", ""},
        {&kTwoTexts, {"-s", "NOT_OK", "-t", "NOT_OK"}, 0, 5, "", ""},
        {&kOneText, {"-s", "yes"}, -1, 5, "agent: Bad set argument: yes\n", ""},
        {&kOneText, {"-t", "no"}, -1, 5, "agent: Bad trap argument: no\n", ""},
        {&kTwoTexts, {"-t", "no"}, -1, 5, "agent: Bad trap argument: no\n", ""},
        {&kTwoTexts, {"-z"}, -1, 5, "agent: Unknown option: z\n" + usage, ""},
        {&kOneText, {"-p"}, -1, 5, "agent: Unknown command line option: p\n" + usage, ""},
        {&kOneText, {"-h", "-p", "9"}, -1, 5, usage, ""},
        {&kOneText, {"-c", "node", "-z", "-p", "9"}, 0, 5, "", "cnode"},
    };
    for (const auto &r : rows) {
        // The settings are process-wide, so each row starts from the same ones; 5 is the rate seen
        // wherever a row doesn't change it.
        set_poll_interval(5);
        configure_sets(0);
        configure_traps(0);
        set_ignore_stop(0);
        g_letters.clear();
        // 99 is not a result that a row expects, so a value left unset would show.
        int rc = 99;
        std::string messages = run(*r.table, r.words, &rc);
        const std::string what = r.words[0] + " " + (r.words.size() > 1 ? r.words[1] : "");
        EXPECT_EQ(rc, r.rc) << what;
        EXPECT_EQ(agent_poll_interval(), r.poll) << what;
        EXPECT_EQ(messages, r.messages) << what;
        std::string letters;
        for (const auto &l : g_letters) letters += l;
        EXPECT_EQ(letters, r.letters) << what;
    }
}

// A -s word mapping of the agent's own: any word but OK switches the sets off.
TEST(AgentOptions, TheAgentsSetWordNeverRefuses) {
    agent_options t = kTwoTexts;
    // With this function set, "maybe" is accepted without a message, where a table lacking it
    // refuses "yes".
    t.set_word = [](const char *w) { return std::string(w) == "OK" ? 0 : -1; };
    int rc = 99;
    EXPECT_EQ(run(t, {"-s", "maybe"}, &rc), "");
    EXPECT_EQ(rc, 0);
}

}  // namespace
