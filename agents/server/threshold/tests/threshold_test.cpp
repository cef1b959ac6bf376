// The alarm table without the run time: sampling over a scripted reader,
// the traps it raises, the set callbacks and the table kept over a restart.
#include "agents/server/threshold/threshold_groups.h"
#include "framework/registry.h"
#include "framework/util.h"
#include "tests/support/test_root.h"
#include "vnl/mail.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The scripted reader: the variable reads `g_value`, or fails.
std::int32_t g_value = 0;
bool g_fail = false;
// Counts failed reads too; the interval test compares it before and after a pass to see whether
// that pass sampled.
int g_reads = 0;
int scripted_read(const char *, std::int32_t *value) {
    ++g_reads;
    if (g_fail) return -1;
    *value = g_value;
    return 0;
}

struct sent_trap {
    int number;
    std::vector<long> items;
    std::string text;
    long value_in_file;  // the value item as the file holds it when the trap goes
};
std::vector<sent_trap> g_traps;
// Stands in for send_trap. It reads the object back from its file while the trap is being sent, so
// a test can tell what was on disk at that moment; -999 means that no file could be read. The
// items are copied because the caller's array need not outlive the call.
int record_trap(registry_object *object, const long *items, int count, const char *text, int number) {
    registry_object *file = object_read(object->path);
    long v = file ? data_of<alarm_entry_data>(file)->value : -999;
    g_traps.push_back({number, std::vector<long>(items, items + count), text, v});
    return 0;
}

std::string dir() { return vnl_test::root() + "/var/spool/varnel/foundation/registry/threshold"; }
// Where load_alarm_table puts its copy of the registry directory during a start; a successful
// start leaves nothing here.
std::string copy_dir() { return vnl_test::root() + "/tmp/vnlalarm"; }

class Threshold : public ::testing::Test {
protected:
    // Clears both the disk and the agent's memory, then puts the scripted reader and the recording
    // sender in the seams. SampleSequences calls it again for each case, so it must not depend on
    // what an earlier case left.
    void SetUp() override {
        vnl_test::root();
        fs::remove_all(dir());
        fs::remove_all(copy_dir());
        fs::create_directories(dir());
        threshold_reset();
        alarm_reader = scripted_read;
        alarm_trap_sender = record_trap;
        g_value = 0;
        g_fail = false;
        g_reads = 0;
        g_traps.clear();
    }
    // Puts the real reader and sender back, so the seams don't keep pointing at this file's
    // functions.
    void TearDown() override {
        threshold_reset();
        alarm_reader = read_alarm_variable;
        alarm_trap_sender = send_trap;
    }
    // Goes through the same callback as a manager's set. A successful commit is followed by
    // log_data, so the file matches memory; SET_OP_TEST asks for the verdict and writes no file
    // here.
    static int set(alarm_entry *e, int item, long value, long op = SET_OP_COMMIT) {
        registry_item *it = &e->object->items[item];
        int rc = alarm_entry_set_action(op, e->object, it, &value);
        if (rc == 0 && op == SET_OP_COMMIT) log_data(e->object);
        return rc;
    }
    // The callback takes a non-const pointer, hence the copy in a buffer with its own terminator.
    // Unlike set(), this doesn't call log_data, so a test that wants the text in the file must
    // write the object itself.
    static int set_text(alarm_entry *e, int item, const std::string &text) {
        std::vector<char> v(text.begin(), text.end());
        v.push_back('\0');
        return alarm_entry_set_action(SET_OP_COMMIT, e->object, &e->object->items[item], v.data());
    }
    // The ready entry, created and set going as a manager does it.
    static alarm_entry *sampling_entry(long sample_type, long startup, long rising = 80, long falling = 20,
                                       long severity = 1) {
        // The ready entry is the one whose index equals next_index. It has to be found before
        // ALARM_CREATE is set, because creation moves next_index on to the following ready entry.
        alarm_entry *e = find_alarm_entry(nullptr);
        for (alarm_entry &x : alarm_entries)
            if (x.index == data_of<threshold_misc_data>(threshold_misc())->next_index) e = &x;
        EXPECT_NE(e, nullptr);
        EXPECT_EQ(set(e, ALARM_STATUS, ALARM_CREATE), 0);
        EXPECT_EQ(e->data->status, ALARM_SETUP);
        EXPECT_EQ(set_text(e, ALARM_VARIABLE, "vnlHoOsCommonPollFreq"), 0);
        EXPECT_EQ(set(e, ALARM_SAMPLE_TYPE, sample_type), 0);
        EXPECT_EQ(set(e, ALARM_STARTUP, startup), 0);
        EXPECT_EQ(set(e, ALARM_RISING, rising), 0);
        EXPECT_EQ(set(e, ALARM_FALLING, falling), 0);
        EXPECT_EQ(set(e, ALARM_SEVERITY, severity), 0);
        // Set last, when the variable and the thresholds are in place, so that the first pass
        // samples a complete row.
        EXPECT_EQ(set(e, ALARM_STATUS, ALARM_SAMPLING), 0);
        return e;
    }
    // Holding each value for two passes shows that an unchanged reading doesn't raise its trap
    // twice. The result covers all traps since g_traps was last cleared, not just those of this
    // call.
    static std::vector<int> run(const std::vector<std::int32_t> &values, int passes_each = 2) {
        for (std::int32_t v : values) {
            g_value = v;
            for (int i = 0; i < passes_each; ++i) do_alarm_entries();
        }
        std::vector<int> numbers;
        for (const sent_trap &t : g_traps) numbers.push_back(t.number);
        return numbers;
    }
};

TEST_F(Threshold, StartWritesMiscCommonAndTheReadyEntry) {
    ASSERT_EQ(threshold_start(), 0);
    registry_object *misc = object_read((dir() + "/misc").c_str());
    ASSERT_NE(misc, nullptr);
    auto *m = data_of<threshold_misc_data>(misc);
    // Five longs of 4 bytes each; the sizes in this test hold for a build with 32-bit long.
    EXPECT_EQ(misc->data_size, 20);
    EXPECT_EQ(m->rev_major, 1);
    EXPECT_EQ(m->rev_minor, 4);
    EXPECT_EQ(m->condition, 2);
    EXPECT_EQ(m->next_index, 1);
    registry_object *entry = object_read((dir() + "/entry.1").c_str());
    ASSERT_NE(entry, nullptr);
    // 252 bytes of object header, 80 for each of the 13 items and 424 of data: 1716 in all.
    EXPECT_EQ(entry->total_size, 252 + 80 * 13 + 424);
    EXPECT_EQ(entry->instance_count, 1);
    EXPECT_EQ(entry->instance[0], 1);
    auto *d = data_of<alarm_entry_data>(entry);
    EXPECT_EQ(d->status, ALARM_UNUSED);
    EXPECT_STREQ(d->variable, "enterprises.48391.1.2.5.4.1.1");
    EXPECT_EQ(d->interval, 1);
    EXPECT_EQ(entry->items[ALARM_VARIABLE].type, REG_OID);
    registry_object *common = object_read((dir() + "/common.1").c_str());
    ASSERT_NE(common, nullptr);
    // The same sum with 5 items and 532 bytes of data: 1184.
    EXPECT_EQ(common->total_size, 252 + 80 * 5 + 532);
    EXPECT_EQ(common->items[3].max_size, 4);
    EXPECT_EQ(common->items[3].length, 7);
}

// The sample sequences: values each held two passes, the trap numbers raised.
TEST_F(Threshold, SampleSequences) {
    struct seq_case {
        const char *what;
        long sample_type, startup, severity;
        std::vector<std::int32_t> values;
        std::vector<int> traps;
    };
    // With thresholds 80 and 20, "both ways" goes: 50 nothing, 85 rising, 90 and 70 nothing, 15
    // falling, 85 rising again. A rising trap is rearmed by reaching the falling threshold, not by
    // dropping below 80. Sample type 4 shows that this rearming happens even when the falling trap
    // itself isn't sent: 15 is silent, yet the second 85 raises 10005. A reading equal to a
    // threshold counts as reaching it. Read as unsigned, -5 would be a huge number and rise
    // instead of fall.
    const seq_case cases[] = {
        {"both ways", 1, 3, 1, {50, 85, 90, 70, 15, 85}, {10005, 10006, 10005}},
        {"severity 6", 1, 3, 6, {50, 85, 90, 70, 15, 85}, {10007, 10008, 10007}},
        {"sample type 3 sends no rising trap", 3, 3, 1, {50, 85, 90, 70, 15, 85}, {10006}},
        {"sample type 4 sends no falling trap", 4, 3, 1, {50, 85, 90, 70, 15, 85}, {10005, 10005}},
        {"startup 1 never falls", 1, 1, 1, {50, 85, 15, 10, 85, 5, 85}, {10005, 10005, 10005}},
        {"startup 2 never rises", 1, 2, 1, {50, 85, 15, 90, 15}, {10006, 10006}},
        {"first sample at the rising threshold", 1, 3, 1, {80, 90, 70}, {10005}},
        {"first sample at the falling threshold", 1, 3, 1, {20, 10}, {10006}},
        {"in between: nothing", 1, 3, 1, {21, 79, 50}, {}},
        {"negative values compare signed", 1, 3, 1, {-5, 50, 85}, {10006, 10005}},
    };
    for (const seq_case &c : cases) {
        // The fixture runs SetUp once per test, not per case; without this, the traps and rows of
        // one case would show up in the next.
        SetUp();
        ASSERT_EQ(threshold_start(), 0);
        sampling_entry(c.sample_type, c.startup, 80, 20, c.severity);
        EXPECT_EQ(run(c.values), c.traps) << c.what;
        TearDown();
    }
}

// Checks the trap as the receiver sees it: the items sent along, the text, and the value the file
// holds at that moment.
TEST_F(Threshold, TrapTextItemsAndTheReadingInTheFile) {
    ASSERT_EQ(threshold_start(), 0);
    alarm_entry *e = sampling_entry(1, 3);
    ASSERT_EQ(set_text(e, ALARM_OWNER, "ops"), 0);
    ASSERT_EQ(set_text(e, ALARM_DESCRIPTION, "poll too slow"), 0);
    // 50 lies between the thresholds, so the first sample raises nothing and the one trap comes
    // from 85.
    run({50, 85});
    ASSERT_EQ(g_traps.size(), 1u);
    const sent_trap &t = g_traps[0];
    // Indices from alarm_item: variable, sample type, value, rising threshold, owner, severity and
    // description. The falling trap below has item 7, its own threshold, in place of 6.
    EXPECT_EQ(t.items, (std::vector<long>{2, 3, 4, 6, 9, 11, 12}));
    // The reading must be written before the trap goes, or the file would still show 50.
    EXPECT_EQ(t.value_in_file, 85);
    EXPECT_EQ(t.text, "Rising Threshold Trap\n  Alarm Variable\t  vnlHoOsCommonPollFreq\n  Threshold Value  \t  80\n"
                      "  Alarm Value \t\t  85\n  Alarm Sample Type\t  ABSOLUTE VALUE\n  Alarm Owner\t\t  ops\n"
                      "  Alarm Severity\t  1\n  Alarm Description\t  poll too slow\n");
    run({15});
    ASSERT_EQ(g_traps.size(), 2u);
    EXPECT_EQ(g_traps[1].items, (std::vector<long>{2, 3, 4, 7, 9, 11, 12}));
    EXPECT_NE(g_traps[1].text.find("Falling Threshold Trap\n"), std::string::npos);
    EXPECT_NE(g_traps[1].text.find("Threshold Value  \t  20\n"), std::string::npos);
}

// Sample type 2 compares the change between two samples with the thresholds, here 100 and 0,
// instead of the reading itself.
TEST_F(Threshold, DeltaFirstSampleTestsTheChangeSinceTheBaseline) {
    ASSERT_EQ(threshold_start(), 0);
    // Startup 1 matters here: the first change is 0, which reaches the falling threshold of 0, and
    // with another startup value that could raise a trap.
    alarm_entry *e = sampling_entry(2, 1, 100, 0);
    g_value = 1000;
    do_alarm_entries();
    EXPECT_TRUE(g_traps.empty());       // 1000 - 1000 = 0 on the first sample
    EXPECT_EQ(e->data->value, 0);
    // 1050 - 1000 = 50, below the rising threshold of 100.
    g_value = 1050;
    do_alarm_entries();
    EXPECT_EQ(e->data->value, 50);
    // 1200 - 1050 = 150 reaches 100 and raises the trap.
    g_value = 1200;
    do_alarm_entries();
    ASSERT_EQ(g_traps.size(), 1u);
    EXPECT_EQ(g_traps[0].value_in_file, 1200);  // the trap shows the absolute reading
    EXPECT_NE(g_traps[0].text.find("DELTA VALUE"), std::string::npos);
    // After the trap the value item holds the change again, so 1200 is there just while the trap
    // is sent.
    EXPECT_EQ(e->data->value, 150);
    // A counter that wraps still gives the change.
    g_value = (std::int32_t)0x7FFFFFF0;
    // This pass moves the baseline close to the signed limit; its own change isn't checked.
    do_alarm_entries();
    // 0x80000010 - 0x7FFFFFF0 = 0x20 when taken modulo 2^32, although the second reading is
    // negative as a signed number.
    g_value = (std::int32_t)0x80000010u;
    do_alarm_entries();
    EXPECT_EQ(e->data->value, 0x20);
}

// The first sample is taken on the next pass whatever its number; after that the row samples when
// threshold_pass is a multiple of the interval.
TEST_F(Threshold, IntervalThreeSamplesOnMultiplesOfThreeBesidesTheFirst) {
    ASSERT_EQ(threshold_start(), 0);
    alarm_entry *e = sampling_entry(1, 3);
    ASSERT_EQ(set(e, ALARM_INTERVAL, 3), 0);
    std::vector<unsigned long> sampled;
    // Ten passes, numbered from 1 as threshold_reset starts the counter again: 1 for the first
    // sample, then 3, 6 and 9, while 10 is no multiple of 3.
    for (int i = 0; i < 10; ++i) {
        int before = g_reads;
        do_alarm_entries();
        if (g_reads != before) sampled.push_back(threshold_pass);
    }
    EXPECT_EQ(sampled, (std::vector<unsigned long>{1, 3, 6, 9}));
}

// A failed read is no sample. It changes the status in memory, raises nothing and, before the
// first good reading, leaves the entry not started.
TEST_F(Threshold, AFailedReadGivesStatusFiveAndNoTrap) {
    ASSERT_EQ(threshold_start(), 0);
    alarm_entry *e = sampling_entry(1, 3);
    g_fail = true;
    run({90});
    EXPECT_FALSE(e->started);
    EXPECT_EQ(e->data->status, ALARM_READ_FAILED);
    g_fail = false;
    // A good reading of 50 starts the entry, so the next failure hits a row that has already
    // sampled.
    run({50});
    g_fail = true;
    // g_value is 90 here, over the threshold, but the reader fails, so the value must not be
    // tested.
    run({90});
    EXPECT_TRUE(g_traps.empty());
    EXPECT_EQ(e->data->status, ALARM_READ_FAILED);
    // The file shows it once the object is next written.
    ASSERT_EQ(set_text(e, ALARM_OWNER, "x"), 0);
    log_data(e->object);
    EXPECT_EQ(data_of<alarm_entry_data>(object_read(e->object->path))->status, ALARM_READ_FAILED);
    g_fail = false;
    // The same 90, now readable, brings the status back and raises the one trap: the failures
    // before it neither used it up nor blocked it.
    run({90});
    EXPECT_EQ(e->data->status, ALARM_SAMPLING);
    EXPECT_EQ(g_traps.size(), 1u);
}

// Verdicts on a row that is already sampling. The same bad value on a row still being set up has a
// harsher result, shown in RowCreationAndRemoval.
TEST_F(Threshold, SetChecks) {
    ASSERT_EQ(threshold_start(), 0);
    alarm_entry *e = sampling_entry(1, 3);
    struct set_case {
        int item;
        long value;
        int rc;
    };
    // The pairs mark the edges of the ranges: sample type up to 4, startup 1 to 3, severity 1 to
    // 6. Intervals 0 and 1 are refused while -1 and 2 pass. Statuses 3 and 5 are set by the agent
    // itself, and 2 is refused for a row that already exists. Index and value can't be set from
    // outside.
    const set_case cases[] = {
        {ALARM_INTERVAL, 0, -1},  {ALARM_INTERVAL, 1, -1},    {ALARM_INTERVAL, -1, 0},  {ALARM_INTERVAL, 2, 0},
        {ALARM_SAMPLE_TYPE, 0, -1}, {ALARM_SAMPLE_TYPE, 5, -1}, {ALARM_SAMPLE_TYPE, 4, 0},
        {ALARM_STARTUP, 4, -1},   {ALARM_STARTUP, 0, -1},     {ALARM_PERMANENCE, 3, -1},
        {ALARM_PERMANENCE, 2, 0}, {ALARM_SEVERITY, 7, -1},    {ALARM_SEVERITY, 0, -1},  {ALARM_SEVERITY, 6, 0},
        {ALARM_RISING, -100, 0},  {ALARM_STATUS, 3, -1},      {ALARM_STATUS, 5, -1},    {ALARM_STATUS, 2, -1},
        {ALARM_INDEX, 5, -1},     {ALARM_VALUE, 5, -1},
    };
    for (const set_case &c : cases)
        EXPECT_EQ(set(e, c.item, c.value, SET_OP_TEST), c.rc) << "item " << c.item << " value " << c.value;
    // 127 characters and the terminator exactly fill ALARM_TEXT_SIZE, 128; one more leaves no room
    // for the terminator.
    EXPECT_EQ(set_text(e, ALARM_OWNER, std::string(127, 'o')), 0);
    EXPECT_EQ(set_text(e, ALARM_OWNER, std::string(128, 'o')), -1);
    EXPECT_EQ(e->data->status, ALARM_SAMPLING);  // a sampling row is not removed by a refusal
}

// Follows three rows through their life: entry 1 is removed by request, entry 2 by a bad value,
// and entry 3 is the ready one that must survive.
TEST_F(Threshold, RowCreationAndRemoval) {
    ASSERT_EQ(threshold_start(), 0);
    auto *m = data_of<threshold_misc_data>(threshold_misc());
    alarm_entry *e = sampling_entry(1, 3);
    EXPECT_EQ(e->index, 1);
    // Creating row 1 has already made the next ready entry, so a manager finds entry 2 waiting,
    // unused, on disk.
    EXPECT_EQ(m->next_index, 2);
    ASSERT_TRUE(fs::exists(dir() + "/entry.2"));
    EXPECT_EQ(data_of<alarm_entry_data>(object_read((dir() + "/entry.2").c_str()))->status, ALARM_UNUSED);

    // A bad value while being set up removes the row.
    alarm_entry *ready = nullptr;
    // alarm_entries is a std::list, so this pointer stays valid when the creation below adds
    // another entry.
    for (alarm_entry &x : alarm_entries)
        if (x.index == 2) ready = &x;
    ASSERT_EQ(set(ready, ALARM_STATUS, ALARM_CREATE), 0);
    EXPECT_EQ(m->next_index, 3);
    // The row is in ALARM_SETUP here, so the refusal marks it deleted as well as returning -1.
    EXPECT_EQ(set(ready, ALARM_SEVERITY, 7), -1);
    EXPECT_EQ(ready->data->status, ALARM_UNUSED);
    EXPECT_TRUE(ready->deleted);

    // Status 4: the file lingers five passes and is gone on the sixth.
    ASSERT_EQ(set(e, ALARM_STATUS, ALARM_UNUSED), 0);
    for (int pass = 1; pass <= 5; ++pass) {
        do_alarm_entries();
        EXPECT_TRUE(fs::exists(dir() + "/entry.1")) << pass;
    }
    do_alarm_entries();
    EXPECT_FALSE(fs::exists(dir() + "/entry.1"));
    EXPECT_FALSE(fs::exists(dir() + "/entry.2"));
    // The ready entry stays however long; the next creation takes the lowest free index.
    EXPECT_TRUE(fs::exists(dir() + "/entry.3"));
    alarm_entry *third = nullptr;
    for (alarm_entry &x : alarm_entries)
        if (x.index == 3) third = &x;
    ASSERT_NE(third, nullptr);
    // Setting the ready entry to the status it already has must not start a countdown; the eight
    // passes below are more than the six a removal takes.
    ASSERT_EQ(set(third, ALARM_STATUS, ALARM_UNUSED), 0);
    for (int pass = 0; pass < 8; ++pass) do_alarm_entries();
    EXPECT_TRUE(fs::exists(dir() + "/entry.3"));
    ASSERT_EQ(set(third, ALARM_STATUS, ALARM_CREATE), 0);
    // Entry 3 is now taken and 1 and 2 are free again, so the new ready entry gets 1 and not 4.
    EXPECT_EQ(m->next_index, 1);
}

// A registry file as an earlier run left it.
void write_entry(int index, long status, long permanence, const char *variable) {
    // Starts from empty memory, so that the entry made here takes exactly the requested index.
    threshold_reset();
    ASSERT_EQ(create_threshold_misc(), 0);
    // new_alarm_entry(false) uses next_index as it stands, which lets the test choose the file's
    // number.
    data_of<threshold_misc_data>(threshold_misc())->next_index = index;
    alarm_entry *e = new_alarm_entry(false);
    ASSERT_NE(e, nullptr);
    e->data->status = status;
    e->data->permanence = permanence;
    std::snprintf(e->data->variable, sizeof e->data->variable, "%s", variable);
    e->data->rising_threshold = 77;
    ASSERT_EQ(log_data(e->object), 0);
    // Forgets the entries and takes the objects off the list without delete_obj, as that would
    // remove the file this helper is meant to leave behind.
    alarm_entries.clear();
    while (list_pop(&agent_objects, LIST_HEAD)) {
    }
}

// Of the three files, just entry 7 is both sampling and of permanence 2. Entry 3 fails on
// permanence and entry 10 on status.
TEST_F(Threshold, RestartKeepsSamplingPermanentRowsRenumbered) {
    write_entry(7, ALARM_SAMPLING, 2, "vnlHoOsCommonPollFreq");
    write_entry(3, ALARM_SAMPLING, 1, "sysName.0");
    write_entry(10, ALARM_UNUSED, 2, "x.1");
    threshold_reset();
    ASSERT_EQ(threshold_start(), 0);
    auto *d = data_of<alarm_entry_data>(object_read((dir() + "/entry.1").c_str()));
    EXPECT_STREQ(d->variable, "vnlHoOsCommonPollFreq");
    EXPECT_EQ(d->index, 1);
    // A kept row comes back with status 5 until its first sample, since nothing has been read for
    // it in this run.
    EXPECT_EQ(d->status, ALARM_READ_FAILED);
    EXPECT_EQ(d->rising_threshold, 77);
    // The ready entry follows the single kept row, so it gets index 2, as next_index confirms
    // below.
    EXPECT_EQ(data_of<alarm_entry_data>(object_read((dir() + "/entry.2").c_str()))->status, ALARM_UNUSED);
    for (const char *gone : {"entry.3", "entry.7", "entry.10"}) EXPECT_FALSE(fs::exists(dir() + "/" + gone)) << gone;
    EXPECT_FALSE(fs::exists(copy_dir()));
    EXPECT_EQ(data_of<threshold_misc_data>(threshold_misc())->next_index, 2);
    // Its first sample gives status 1.
    g_value = 5;
    do_alarm_entries();
    EXPECT_EQ(data_of<alarm_entry_data>(object_read((dir() + "/entry.1").c_str()))->status, ALARM_SAMPLING);

    // At shutdown permanence 1 rows go, permanence 2 rows stay.
    ASSERT_EQ(shutdown_agent(), 0);
    EXPECT_TRUE(fs::exists(dir() + "/entry.1"));
    // The ready entry goes too: shutdown_agent deletes entries of permanence 1, and a new entry
    // starts with that.
    EXPECT_FALSE(fs::exists(dir() + "/entry.2"));
    EXPECT_FALSE(fs::exists(dir() + "/misc"));
    EXPECT_FALSE(fs::exists(dir() + "/common.1"));
}

// Anything at the copy path other than a directory of this user must stop the start before the
// registry directory is changed, or the kept rows could be lost.
TEST_F(Threshold, ALinkAtTheCopyPathIsRefused) {
    write_entry(7, ALARM_SAMPLING, 2, "vnlHoOsCommonPollFreq");
    std::string target = vnl_test::root() + "/tmp/elsewhere";
    fs::create_directories(target);
    std::ofstream(target + "/keep") << "keep";
    fs::create_directory_symlink(target, copy_dir());
    threshold_reset();
    EXPECT_EQ(threshold_start(), -1);
    EXPECT_TRUE(fs::is_symlink(copy_dir()));
    // The listing must hold "keep" alone: nothing was written or removed through the link.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(target), fs::directory_iterator()),
              std::vector<fs::path>{target + "/keep"});
    EXPECT_TRUE(fs::exists(dir() + "/entry.7"));  // the threshold directory untouched
    // Removes the link itself and leaves its target, which is still needed until the end of the
    // test.
    fs::remove(copy_dir());
    // A plain file there is refused too; an own directory left over is replaced.
    std::ofstream(copy_dir()) << "x";
    threshold_reset();
    EXPECT_EQ(threshold_start(), -1);
    fs::remove(copy_dir());
    // A leftover copy that isn't empty, as an interrupted start could leave it.
    fs::create_directories(copy_dir() + "/stale");
    threshold_reset();
    EXPECT_EQ(threshold_start(), 0);
    EXPECT_FALSE(fs::exists(copy_dir()));
    fs::remove_all(target);
}

// The source has a regular file, a link and a directory; the destination already has a link under
// the regular file's name.
TEST_F(Threshold, CopyTakesRegularFilesOnlyNeverThroughLinks) {
    std::string from = vnl_test::root() + "/tmp/copyfrom", to = vnl_test::root() + "/tmp/copyto";
    fs::remove_all(from);
    fs::remove_all(to);
    fs::create_directories(from);
    fs::create_directories(to);
    std::ofstream(from + "/entry.1") << "one";
    std::ofstream(vnl_test::root() + "/tmp/secret") << "secret";
    fs::create_symlink(vnl_test::root() + "/tmp/secret", from + "/entry.2");
    fs::create_directories(from + "/entry.3");
    std::ofstream(vnl_test::root() + "/tmp/victim") << "victim";
    fs::create_symlink(vnl_test::root() + "/tmp/victim", to + "/entry.1");
    ASSERT_EQ(copy_registry_dir(from.c_str(), to.c_str()), 0);
    // The link at the destination must be replaced by a new file. Opening it for writing would
    // have put "one" into the file it points to, which is read back below.
    EXPECT_FALSE(fs::is_symlink(to + "/entry.1"));
    std::ifstream one(to + "/entry.1"), victim(vnl_test::root() + "/tmp/victim");
    std::string a, b;
    one >> a;
    victim >> b;
    EXPECT_EQ(a, "one");
    EXPECT_EQ(b, "victim");
    // Entries that aren't regular files are skipped without making the copy fail, as the 0 above
    // shows.
    EXPECT_FALSE(fs::exists(to + "/entry.2"));
    EXPECT_FALSE(fs::exists(to + "/entry.3"));
    fs::remove_all(from);
    fs::remove_all(to);
}

}  // namespace
