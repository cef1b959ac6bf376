// zorvasmxl's health library in process: the SDR repository parse against
// the simulated controller's repository, the feature lists and their reset,
// the generic sensor read and the reading conversion.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mpdriver/zorvasmxl/tests/zorv_umx_fixture.h"
#include "mpdriver/zorvasmxl/zorvasmxl_health.h"
#include "sim/tables/shaft_builder.h"
#include "sim/umx/umx_sdr.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Two lower-case digits for each byte with nothing between them, the form in which the profile
// holds its records and the request journal its data.
std::string hex(const Bytes &b) {
    std::string s;
    char t[4];
    for (auto v : b) std::snprintf(t, sizeof t, "%02x", v), s += t;
    return s;
}

// The settings from which full_record and extension make one sensor. The default length of 59
// gives a record of 5 + 59 = 64 bytes, and `feature` and `index` go into the extension only.
struct Sensor {
    std::uint8_t number, entity, instance, type, ertc = 1;
    std::uint8_t feature = 0, index = 0, threshold = 0, length = 59, max_reading = 0;
    const char *name = "";
    std::uint16_t mask = 0x7FFF;
    bool container = false;
};

// Lays out an IPMI full sensor record: the id low byte first, version 0x51, record type 1 and the
// count of bytes after the 5-byte head. Offsets left alone stay zero.
Bytes full_record(std::uint16_t id, const Sensor &s) {
    Bytes r(5 + s.length, 0);
    r[0] = std::uint8_t(id), r[1] = std::uint8_t(id >> 8), r[2] = 0x51, r[3] = 1, r[4] = s.length;
    // Bit 7 of the instance byte marks a container, so container instance 1 is written as 0x81,
    // the value its association record has to name.
    r[7] = s.number, r[8] = s.entity, r[9] = std::uint8_t(s.instance | (s.container ? 0x80 : 0));
    r[12] = s.type, r[13] = s.ertc, r[18] = std::uint8_t(s.mask), r[19] = std::uint8_t(s.mask >> 8);
    // With B and both exponents left at 0, M 1 makes a reading convert to itself: raw 31 is 31
    // degrees.
    r[24] = 1;   // M 1
    // The size tests matter for short records: length 47 gives 52 bytes, where offset 46 still
    // exists but only four letters of a name fit.
    if (r.size() > 37) r[37] = s.threshold, r[34] = s.max_reading;
    if (r.size() > 46) r[46] = s.instance;
    for (std::size_t i = 0; s.name[i] && 48 + i < r.size(); ++i) r[48 + i] = std::uint8_t(s.name[i]);
    return r;
}

// The 64 bytes the controller keeps beside a sensor record. The parse takes the redundant reaction
// from byte 20, the normal one from byte 22, the kind of feature from byte 41 and the descriptor
// from bytes 42 and 43, low byte first: index 2 gives 0x0142.
Bytes extension(const Sensor &s) {
    Bytes e(64, 0);
    e[20] = 0x11, e[22] = 0x22, e[24] = 0x01;
    e[41] = s.feature, e[42] = std::uint8_t(0x40 + s.index), e[43] = 0x01;
    e[47] = std::uint8_t(s.index << 2 | 1);
    return e;
}

// An entity association record of 16 bytes. `pairs` holds up to four entity and instance pairs,
// filled up with zeros. With `ranges` set, bit 0x80 makes the pairs count two by two, as the first
// and last member of a range.
Bytes association(std::uint16_t id, std::uint8_t entity, std::uint8_t instance, bool ranges, Bytes pairs) {
    Bytes r = {std::uint8_t(id), std::uint8_t(id >> 8), 0x51, 8, 11, entity, instance,
               std::uint8_t(ranges ? 0x80 : 0)};
    pairs.resize(8, 0);
    r.insert(r.end(), pairs.begin(), pairs.end());
    return r;
}

// The record that describes the table itself: type 0xC0 with the version in bytes 8 to 11 and the
// table length in bytes 12 and 13, low byte first (0x2710, 10000). It is 64 bytes with a name and
// 18 without.
Bytes oem_header(std::uint16_t id, bool named) {
    Bytes r(named ? 5 + 0x3B : 5 + 13, 0);
    r[0] = std::uint8_t(id), r[1] = std::uint8_t(id >> 8), r[2] = 0x51, r[3] = 0xC0, r[4] = named ? 0x3B : 13;
    r[8] = 1, r[9] = 2, r[10] = 3, r[11] = 4, r[12] = 0x10, r[13] = 0x27;
    // Copies exactly 32 characters, so the name fills its field and has no terminating zero.
    if (named) std::memcpy(r.data() + 18, "P56 SENSOR TABLE WITH A NAME LONGER THAN 32", 32);
    return r;
}

// A repository in the controller's profile: records in order, extensions by record id.
struct Repo {
    nlohmann::json profile = zorvtest::umx_profile();
    // The id of the next record, which is also its position in the list. Afterwards it serves as
    // the number of records the controller should be asked for.
    std::uint16_t next = 0;
    Repo() {
        // The profile's own sensor list is taken out, so the repository holds just what a test
        // adds.
        profile["controller"].erase("sensors");
        profile["controller"]["sdr"] = nlohmann::json::array();
        profile["controller"]["sdr_ext"] = nlohmann::json::object();
    }
    void raw(const Bytes &r) {
        profile["controller"]["sdr"].push_back(hex(r));
        ++next;
    }
    void sensor(const Sensor &s, bool with_ext = true) {
        // Must come before `raw`, which moves `next` on. Stored later, the extension would belong
        // to the following record.
        if (with_ext) profile["controller"]["sdr_ext"][std::to_string(next)] = hex(extension(s));
        raw(full_record(next, s));
    }
};

// A threshold sensor of entity 3 whose threshold follows its index: index 2 gives 72.
Sensor temp(std::uint8_t n, std::uint8_t inst, std::uint8_t idx) {
    return {n, 0x03, inst, 1, 1, 2, idx, std::uint8_t(70 + idx)};
}

// The machine's profile: three temperatures, two fans, two supplies in one
// container with its association, the UID, a power meter and the OEM header.
Repo machine_repo() {
    // Twelve records, ids 0 to 11. Nine of them carry an extension; the header, the container and
    // the association do not.
    Repo r;
    r.raw(oem_header(0, true));
    for (std::uint8_t i = 0; i < 3; ++i) r.sensor(temp(std::uint8_t(1 + i), std::uint8_t(1 + i), std::uint8_t(1 + i)));
    // A maximum of 220 makes the reading 55 used later come out as 55 * 100 / 220 = 25 percent.
    r.sensor({10, 0x1D, 1, 4, 1, 3, 1, 0, 59, 220});
    r.sensor({11, 0x1D, 2, 4, 1, 3, 2, 0, 59, 0});   // no maximum: never a percent
    r.sensor({20, 0x0A, 1, 8, 0x6F, 4, 1});
    r.sensor({21, 0x0A, 2, 8, 0x6F, 4, 2});
    Sensor box{30, 0x0A, 1, 0x0B, 11};
    box.container = true;
    r.sensor(box, false);
    // 0x81 is the container's instance 1 with bit 7 set, as full_record writes it, and the two
    // pairs name supplies 1 and 2.
    r.raw(association(r.next, 0x0A, 0x81, false, {0x0A, 1, 0x0A, 2}));
    r.sensor({40, 0x17, 1, 0xC0, 0x6F, 5, 0});
    r.sensor({50, 0x15, 1, 3, 1, 10, 0});
    return r;
}

int list_length(OSFEATUREHNDLERS *f) {
    // The cap of 1000 lets a list that was linked into a circle end in a wrong count instead of a
    // hang. A null list counts 0.
    int n = 0;
    for (; f && n < 1000; f = f->pNextFtr) ++n;
    return n;
}

TEST(ZorvHealth, ParsesTheRepositoryIntoFeatures) {
    Repo repo = machine_repo();
    Umx u(repo.profile);
    u.advance_mode = 0;   // machine time stands: no command time-out under a loaded host
    ASSERT_EQ(u.m->added, 1);
    // Taken after the board was added, so the difference later on is the memory of the parse
    // alone.
    const long blocks = ddi::counters().kmem_blocks;
    HEALTH_DATA *hd = u.hd();
    ASSERT_EQ(ParseSDRRepository(hd), 1);
    const PUBLIC_HEALTH_DATA &pub = hd->Public;
    EXPECT_EQ(pub.TempHeader.ucNumSupportedByChassis, 3);
    EXPECT_EQ(pub.TempHeader.ucMaximum_ucID, 3);
    EXPECT_EQ(pub.FanHeader.ucNumSupportedByChassis, 2);
    EXPECT_EQ(pub.PowerHeader.ucNumSupportedByChassis, 2);
    EXPECT_EQ(pub.IndcHeader.ucNumSupportedByChassis, 1);
    EXPECT_EQ(pub.PwrMeterHeader.ucNumSupportedByChassis, 1);
    // Position 1 is the second temperature, made with number 2, instance 2 and index 2. The values
    // below all follow from that.
    const ZORV_TEMPDATA *t = pub_temp(hd, 1);
    EXPECT_EQ(t->CommonInfo.ucId, 2);
    EXPECT_EQ(t->CommonInfo.ucTypeOf, 1);
    EXPECT_EQ(t->CommonInfo.DeviceState & 1, 1);
    EXPECT_EQ(t->CommonInfo.Location, 3 | 2 << 5 | 1 << 10);   // zone 3, instance 2, external
    EXPECT_EQ(t->CommonInfo.Reaction, 0x22);
    EXPECT_EQ(t->usDescriptor, 0x0142);
    EXPECT_EQ(t->ucThreshold, 72);
    EXPECT_EQ(t->bThresholdValid, 1);
    // The parse does not read sensors, so the value is 255 and marked not valid until a first
    // reading arrives.
    EXPECT_EQ(t->ucCurrentTemp, 255);
    EXPECT_EQ(t->bCurrentTempValid, 0);
    EXPECT_EQ(pub_fan(hd, 0)->ucSpinType, 2);
    EXPECT_EQ(pub_fan(hd, 0)->ucSpeedState, 1);
    EXPECT_EQ(pub_power(hd, 1)->LastEventBody.ucSupplyId, 2);
    EXPECT_EQ(pub_indc(hd)->CommonInfo.ucTypeOf, 2);
    const ZORV_SDRTABLEINFO *info = pub_sdrinfo(hd);
    EXPECT_EQ(info->ucDataAvailable, 1);
    EXPECT_EQ(info->ucTableMinor, 4);
    EXPECT_EQ(info->ulTableLength, 0x2710u);
    // The record carries 32 characters without a zero, and the table keeps 31 of them so that it
    // can end the string.
    EXPECT_EQ(std::string(info->TableName), std::string("P56 SENSOR TABLE WITH A NAME LO"));

    HLTH_PRIVATE *p = zorvasmxl_hlth(hd);
    EXPECT_EQ(zorvasmxl_hlth(hd)->Temp[0].S.RedReaction, 0x11);
    // Polling list: temperatures, fans and the meter in record order.
    std::vector<int> polled;
    // Byte 7 of the SDR a feature points to is its sensor number.
    for (auto *f = p->pPollingFtrHndlrs; f; f = f->pNextFtr) polled.push_back(f->pFtrSDR[7]);
    EXPECT_EQ(polled, (std::vector<int>{1, 2, 3, 10, 11, 50}));
    // The event lists are indexed by sensor number and hold the supplies, the container and the
    // UID too, which the polling list leaves out.
    for (int n : {1, 2, 3, 10, 11, 20, 21, 30, 40, 50}) EXPECT_EQ(list_length(p->pEventFtrHndlrs[n]), 1) << n;
    EXPECT_EQ(p->pEventFtrHndlrs[30]->FtrPointers.pReadStatus, nullptr);
    EXPECT_EQ(p->ucNumContainers, 1);
    // Members carry the sensor number of their container, and 0 means no container. That is why a
    // container at sensor 0 cannot work, as RepositoryVariants checks.
    EXPECT_EQ(p->pEventFtrHndlrs[20]->ucFtrRedundRec, 30);
    EXPECT_EQ(p->pEventFtrHndlrs[21]->ucFtrRedundRec, 30);
    EXPECT_EQ(p->pEventFtrHndlrs[10]->ucFtrRedundRec, 0);

    // One repository info, one Get SDR per record, one extension per sensor.
    int infos = 0, gets = 0, exts = 0;
    // Requests are told apart by their first two bytes: 0a 20 asks for the repository information,
    // 0a 23 for a record and 36 05 for an extension.
    for (auto &r : u.ipmi_requests()) {
        infos += r == "request 0a 20";
        gets += r.rfind("request 0a 23", 0) == 0;
        exts += r.rfind("request 36 05", 0) == 0;
    }
    EXPECT_EQ(infos, 1);
    EXPECT_EQ(gets, repo.next);
    EXPECT_EQ(exts, 9);

    // A reset drops every feature and gives the memory back.
    OsHlthReset(hd);
    EXPECT_EQ(ddi::counters().kmem_blocks, blocks);
    EXPECT_EQ(pub.TempHeader.ucNumSupportedByChassis, 0);
    EXPECT_EQ(p->pPollingFtrHndlrs, nullptr);
    EXPECT_EQ(p->ucNumContainers, 0);
    // Parsing again works only because the reset emptied the lists and counts. Left in place, the
    // same sensors would be reported as duplicates.
    ASSERT_EQ(ParseSDRRepository(hd), 1);   // a second bring-up builds the same lists
    EXPECT_EQ(list_length(p->pPollingFtrHndlrs), 6);
    OsHlthReset(hd);
    EXPECT_EQ(ddi::counters().kmem_blocks, blocks);
}

// The machine repository with a live reading behind its sensors, ready for OsHlthInit. `repo` is
// declared before `u` because members are built in that order and `u` takes its profile.
struct Running {
    Repo repo = machine_repo();
    Umx u{repo.profile};
    Running() {
        u.advance_mode = 0;
        zorvtest::health_rows();
        // The arguments are sensor number, raw reading, state bits, flag byte and completion code.
        // The three temperatures read 31, 32 and 33.
        for (int n : {1, 2, 3}) u.umx->set_sensor(std::uint8_t(n), 30 + n, 0, 0xC0, 0);
        u.umx->set_sensor(10, 55, 0, 0xC0, 0);
        u.umx->set_sensor(11, 80, 0, 0xC0, 0);
        u.umx->set_sensor(20, 0, 1, 0xC0, 0);
        u.umx->set_sensor(21, 0, 1, 0xC0, 0);
        u.umx->set_sensor(30, 0, 1, 0xC0, 0);   // the container: redundant
        u.umx->set_sensor(50, 120, 0, 0xC0, 0);
    }
    // The requests sent after a mark. The caller notes ipmi_requests().size() first and passes it
    // in later.
    std::vector<std::string> since(std::size_t from) {
        auto all = u.ipmi_requests();
        return {all.begin() + std::ptrdiff_t(from), all.end()};
    }
};

// Follows the library through its whole life on one machine: bring-up, one good poll pass, one
// that is cut short, and unload.
TEST(ZorvHealth, BringUpReadsEveryFeatureAndTellsTheController) {
    Running r;
    ASSERT_EQ(r.u.m->added, 1);
    HEALTH_DATA *hd = r.u.hd();
    OsBmcInitCRUStatusBits(hd);   // the probes again, with the library's support test
    EXPECT_EQ(zorvasmxl_hlth(hd)->CruStatus, 3u);
    // Bring-up of the board has already talked to the controller, so only requests after this
    // point are examined.
    const std::size_t start = r.u.ipmi_requests().size();
    ASSERT_EQ(OsHlthInit(hd), 1);
    EXPECT_EQ(r.u.journal().count("cru", "function 8 subfunction 1 ebx 0x0 status 0"), 1);
    std::vector<std::string> reads;
    // Keeps sensor readings (04 2d), LED commands (36 01) and notices (36 03) and drops the
    // repository traffic. The load notice has to be the last of them, after every feature has been
    // read.
    for (auto &q : r.since(start))
        if (q.rfind("request 04 2d", 0) == 0 || q.rfind("request 36 01", 0) == 0 || q.rfind("request 36 03", 0) == 0)
            reads.push_back(q);
    // In event-list (sensor number) order; the UID through the LED command.
    EXPECT_EQ(reads, (std::vector<std::string>{"request 04 2d 01", "request 04 2d 02", "request 04 2d 03",
                                               "request 04 2d 0a", "request 04 2d 0b", "request 04 2d 14",
                                               "request 04 2d 15", "request 04 2d 1e", "request 36 01 0101",
                                               "request 04 2d 32", "request 36 03 010000008000000000"}));
    EXPECT_EQ(r.u.journal().count("ipmi", "driver loaded"), 1);
    EXPECT_EQ(hd->Public.BmcHeader[1], 1);
    const ZORV_TEMPDATA *t = pub_temp(hd, 0);
    EXPECT_EQ(t->ucCurrentTemp, 31);
    EXPECT_EQ(t->bCurrentTempValid, 1);
    EXPECT_EQ(t->CommonInfo.FeatureState & 7, 7);
    EXPECT_EQ(pub_fan(hd, 0)->ucSpeedPercent, 25);
    EXPECT_EQ(pub_fan(hd, 0)->ucSpeedState, 1);
    // Fan 11 does read 80, but its record has no maximum to divide by, so the percentage stays 0
    // and is marked not valid.
    EXPECT_EQ(pub_fan(hd, 1)->bSpeedPercentValid, 0);
    EXPECT_EQ(pub_fan(hd, 1)->ucSpeedPercent, 0);
    // The container is redundant: members take the redundant reaction.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(pub_power(hd, i)->CommonInfo.DeviceState & 7, 5) << i;
        EXPECT_EQ(pub_power(hd, i)->CommonInfo.Reaction, 0x11) << i;
    }
    EXPECT_EQ(zorvasmxl_hlth(hd)->ucTotalHealthyPresent, 2);
    EXPECT_EQ(zorvasmxl_hlth(hd)->ucPowerSubsystemRedundant, 1);
    EXPECT_EQ(pub_meter(hd)->usCurrentReading, 120);

    // A poll pass reads temperatures, fans and the meter in list order.
    std::size_t mark = r.u.ipmi_requests().size();
    EXPECT_EQ(OsHlthfncPollFtrs(hd), 1);
    EXPECT_EQ(r.since(mark), (std::vector<std::string>{"request 04 2d 01", "request 04 2d 02", "request 04 2d 03",
                                                        "request 04 2d 0a", "request 04 2d 0b", "request 04 2d 32"}));
    // A refused reading stops the pass there.
    r.u.umx->set_sensor(2, -1, -1, -1, 0xCB);
    mark = r.u.ipmi_requests().size();
    EXPECT_EQ(OsHlthfncPollFtrs(hd), 0);
    EXPECT_EQ(r.since(mark), (std::vector<std::string>{"request 04 2d 01", "request 04 2d 02"}));
    // The message gives the controller's completion code and the number of the sensor at which the
    // pass ended.
    EXPECT_EQ(r.u.m->console_count("zorvasmxl: Failed GET SENSOR READING (0xCB) sensor 2"), 1);

    // Unload: the unload notice, and every feature gone.
    const long blocks = ddi::counters().kmem_blocks;
    OsHlthDelete(hd);
    EXPECT_EQ(r.u.journal().count("ipmi", "driver unloaded"), 1);
    // The enclosure support probe passed at start: the unload's enclosure call.
    EXPECT_EQ(r.u.journal().count("cru", "function 8 subfunction 2 ebx 0x0 status 0"), 1);
    EXPECT_EQ(zorvasmxl_hlth(hd)->pPollingFtrHndlrs, nullptr);
    EXPECT_LT(ddi::counters().kmem_blocks, blocks);
}

// Three ways for OsHlthInit to answer 0: the controller refuses the load notice, refuses the
// repository information, or has no features to offer.
TEST(ZorvHealth, BringUpFailures) {
    {
        Running r;
        const long blocks = ddi::counters().kmem_blocks;
        // The load notice comes after the tables are built, so a refusal at this point has the
        // most to undo.
        r.u.umx->set_completion_code(0x36, 0x03, 0xC1);
        EXPECT_EQ(OsHlthInit(r.u.hd()), 0);
        EXPECT_EQ(r.u.m->console_count("zorvasmxl: uMX did not respond to load notification"), 1);
        // Nothing stays listed: the next bring-up builds the tables afresh.
        EXPECT_EQ(ddi::counters().kmem_blocks, blocks);
        EXPECT_EQ(r.u.hd()->Public.TempHeader.ucNumSupportedByChassis, 0);
        r.u.umx->set_completion_code(0x36, 0x03, 0);
        EXPECT_EQ(OsHlthInit(r.u.hd()), 1);
        EXPECT_EQ(r.u.hd()->Public.TempHeader.ucNumSupportedByChassis, 3);
        // Had the first attempt left its sensors listed, the second parse would meet the same
        // instances and print this line.
        EXPECT_EQ(r.u.m->console_count("zorvasmxl: Duplicate thermal sensor instances: 1"), 0);
        OsHlthReset(r.u.hd());
    }
    {
        Running r;
        r.u.umx->set_completion_code(0x0A, 0x20, 0xC1);
        EXPECT_EQ(OsHlthInit(r.u.hd()), 0);
        EXPECT_EQ(r.u.m->console_count("zorvasmxl: Cannot parse repository - monitoring disabled"), 1);
        int notices = 0;
        for (auto &q : r.u.ipmi_requests()) notices += q.rfind("request 36 03", 0) == 0;
        // With no repository parsed, the controller must not be told that a driver is at work.
        EXPECT_EQ(notices, 0);
    }
    {
        Repo empty;
        Umx u(empty.profile);
        u.advance_mode = 0;   // machine time stands: no command time-out under a loaded host
        // An empty repository parses without error, as RepositoryVariants shows. It is the feature
        // initialisation after it that fails.
        EXPECT_EQ(OsHlthInit(u.hd()), 0);
        EXPECT_EQ(u.m->console_count("zorvasmxl: Empty feature list"), 1);
        EXPECT_EQ(u.m->console_count("zorvasmxl: Cannot init features - monitoring disabled"), 1);
    }
}

// Checks how AdjustTempDynaPolling picks the next poll interval from the reading now, the one
// before and the threshold, first with the state cleared for each step and then with an urgent
// change already noted.
TEST(ZorvHealth, PollTimeFollowsTheReadings) {
    Running r;
    HEALTH_DATA *hd = r.u.hd();
    ASSERT_EQ(OsHlthInit(hd), 1);
    DYNAPOLL &d = zorvasmxl_hlth(hd)->DynaPoll;
    // One degree below the threshold (71): the minimum; equal on the next pass: + 1.
    struct Step {
        std::uint8_t cur, now, before, threshold;
        int want;
    };
    // 70 against 71 gives 10, and an unchanged reading then adds 1. A rise of 6 takes 35 to 10 and
    // 60 to 30, and a rise of 2 leaves 30 alone. An unchanged reading at 120 stays at 120, the
    // upper end.
    const Step steps[] = {{30, 70, 60, 71, 10}, {10, 70, 70, 71, 11}, {35, 46, 40, 90, 10}, {60, 46, 40, 90, 30},
                          {120, 50, 50, 90, 120}, {30, 52, 50, 90, 30}};
    for (const Step &s : steps) {
        // Cleared for each step because an urgent change noted by the previous one would keep this
        // one from moving the time.
        d.ucState = 0;
        d.ucCurrPollTime = s.cur;
        AdjustTempDynaPolling(hd, s.now, s.before, s.threshold);
        EXPECT_EQ(d.ucCurrPollTime, s.want) << int(s.cur) << " " << int(s.now) << " " << int(s.before);
    }
    // Only the first urgent change in a pass moves the time.
    d.ucState = 2;
    d.ucCurrPollTime = 50;
    AdjustTempDynaPolling(hd, 70, 60, 71);
    EXPECT_EQ(d.ucCurrPollTime, 50);
    OsHlthReset(hd);
}

// The LED commands need no sensor, so the repository stays empty. The requests are checked byte
// for byte as they reach the controller.
TEST(ZorvHealth, LedCommands) {
    Repo repo;
    Umx u(repo.profile);
    u.advance_mode = 0;   // machine time stands: no command time-out under a loaded host
    ASSERT_EQ(u.m->added, 1);
    HEALTH_DATA *hd = u.hd();
    std::uint8_t status = 0xEE, rate = 0xEE, error = 0;
    EXPECT_EQ(OsSetUIDLightState(hd, 3, 7, &status, &rate, &error), 1);
    EXPECT_EQ(status, 3);
    EXPECT_EQ(OsGetUIDLightState(hd, &status, &rate, &error), 1);
    EXPECT_EQ(status, 3);
    EXPECT_EQ(OsSetUIDLightState(hd, 1, 7, &status, &rate, &error), 1);   // the rate only for blinking at a rate
    auto req = u.ipmi_requests();
    ASSERT_GE(req.size(), 3u);
    // After 36 01 come the LED, the operation (02 to set, 01 to get), the state, a zero and the
    // rate. The get sends two bytes only, and state 1 goes out with rate 0 although the caller
    // passed 7.
    EXPECT_EQ(req[req.size() - 3], "request 36 01 0102030007");
    EXPECT_EQ(req[req.size() - 2], "request 36 01 0101");
    EXPECT_EQ(req[req.size() - 1], "request 36 01 0102010000");
    // Completion code and the error number callers see: 0xCC, 0xCB and 0xCD all become 2, 0xC1
    // becomes 1 and 0xD5 becomes 3.
    const std::pair<int, int> codes[] = {{0xCC, 2}, {0xCB, 2}, {0xCD, 2}, {0xC1, 1}, {0xD5, 3}};
    for (auto [cc, want] : codes) {
        u.umx->set_completion_code(0x36, 0x01, std::uint8_t(cc));
        const LED_CONTROL_REQUEST rq = {1, 1, 0, 0, 0};
        LED_CONTROL_RESPONSE rs{};
        error = 0;
        EXPECT_EQ(OsExecuteOEMLEDCommand(hd, &rq, &rs, &error), 0) << cc;
        EXPECT_EQ(error, want) << cc;
        // Cleared again so the second call has to set it itself. Both the raw command and the
        // wrapper must report the same error.
        error = 0;
        EXPECT_EQ(OsGetUIDLightState(hd, &status, &rate, &error), 0) << cc;
        EXPECT_EQ(error, want) << cc;
    }
    u.umx->set_completion_code(0x36, 0x01, 0);
    std::uint8_t setting = 0;
    EXPECT_EQ(OsSetHLEDState(hd, 4, 2, &setting), 1);
    // The other LED puts its setting in the fourth byte, with 01 before it, where the UID light
    // has its state in the third.
    EXPECT_EQ(u.ipmi_requests().back(), "request 36 01 0402010200");
    EXPECT_EQ(setting, 2);
}

// One odd repository for each case. Result 1 means the parse went on, perhaps after dropping
// something, and 0 that it gave up. `temps` is what was listed by then, so a duplicate that ends
// the parse still leaves the first sensor counted.
TEST(ZorvHealth, RepositoryVariants) {
    struct Case {
        const char *what;
        void (*build)(Repo &);
        int result;
        const char *message;   // reported once (or nullptr)
        int temps;
    };
    const Case cases[] = {
        {"33 temperatures", [](Repo &r) {
             // Numbers, instances and indexes all differ, so the count of 33 is the only thing
             // that can be objected to. The extra sensor is dropped and the parse still answers 1.
             for (int i = 0; i < 33; ++i) r.sensor(temp(std::uint8_t(i), std::uint8_t(i + 1), std::uint8_t(i)));
             r.sensor({40, 0x1D, 1, 4, 1, 3, 1});
         }, 1, "zorvasmxl: Maximum thermal sensor count (32) exceeded", 32},
        {"duplicate instance", [](Repo &r) {
             r.sensor(temp(1, 1, 1));
             // Same instance with a different index. The next case turns this round, so each check
             // is met by itself.
             r.sensor(temp(2, 1, 2));
         }, 0, "zorvasmxl: Duplicate thermal sensor instances: 1", 1},
        {"duplicate index", [](Repo &r) {
             r.sensor(temp(1, 1, 1));
             r.sensor(temp(2, 2, 1));
         }, 0, "zorvasmxl: Duplicate thermal sensor indices: 1", 1},
        {"temperature not a threshold sensor", [](Repo &r) {
             Sensor s = temp(5, 1, 1);
             s.ertc = 0x6F;
             r.sensor(s);
         }, 0, "zorvasmxl: Unknown type, thermal sensor 5", 0},
        {"full record of length 47", [](Repo &r) {
             Sensor s = temp(1, 1, 1);
             // The record is then 52 bytes long. It fails the parse without a message.
             s.length = 47;
             r.sensor(s);
         }, 0, nullptr, 0},
        {"no extension: ignored", [](Repo &r) { r.sensor(temp(1, 1, 1), false); }, 1, nullptr, 0},
        {"sensor number 64: ignored", [](Repo &r) {
             // Sensor 64 is outside the per-sensor tables. Just this record is skipped, and sensor
             // 2 after it is still listed.
             r.sensor(temp(64, 1, 1));
             r.sensor(temp(2, 2, 2));
         }, 1, "zorvasmxl: Sensor 64 out of range, record ignored", 1},
        {"container at sensor 0", [](Repo &r) {
             // Sensor number 0 stands for "no container" in a member's link, so the association
             // below finds nothing to attach to.
             Sensor box{0, 0x0A, 1, 0x0B, 11};
             box.container = true;
             r.sensor(box, false);
             r.raw(association(r.next, 0x0A, 0x81, false, {0x0A, 1}));
         }, 0, "zorvasmxl: No containers for EAR 1", 0},
        {"container with the wrong code", [](Repo &r) {
             // A container needs code 11 in byte 13, and this one is given 1.
             Sensor box{7, 0x0A, 1, 0x0B, 1};
             box.container = true;
             r.sensor(box, false);
         }, 0, "zorvasmxl: Invalid ERTC for container 7", 0},
        {"record longer than it arrived", [](Repo &r) {
             Bytes rec = full_record(r.next, temp(1, 1, 1));
             rec[4] = 64;   // claims 69 bytes, 64 arrive
             // The extension is stored by hand because the altered record goes in through `raw`,
             // which adds none.
             r.profile["controller"]["sdr_ext"][std::to_string(r.next)] = hex(extension(temp(1, 1, 1)));
             r.raw(rec);
         }, 0, "zorvasmxl: SDR 0 short: 64 bytes", 0},
        {"empty repository", [](Repo &) {}, 1, nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Repo repo;
        c.build(repo);
        Umx u(repo.profile);
        u.advance_mode = 0;   // machine time stands: no command time-out under a loaded host
        ASSERT_EQ(u.m->added, 1);
        HEALTH_DATA *hd = u.hd();
        EXPECT_EQ(ParseSDRRepository(hd), c.result);
        if (c.message) {
            EXPECT_EQ(u.m->console_count(c.message), 1);
        }
        EXPECT_EQ(hd->Public.TempHeader.ucNumSupportedByChassis, c.temps);
        // Needed after the failed parses too, since they may have listed sensors before giving up.
        OsHlthReset(hd);
    }
}

// Refuses first the repository information and then every Get SDR, and checks that the parse ends
// by itself both times.
TEST(ZorvHealth, RepositoryInfoRefusedAndRetries) {
    Repo repo = machine_repo();
    Umx u(repo.profile);
    u.advance_mode = 0;   // machine time stands: no command time-out under a loaded host
    ASSERT_EQ(u.m->added, 1);
    // Without the information there is no record count, so no record is asked for and both
    // messages appear.
    u.umx->set_completion_code(0x0A, 0x20, 0xC1);
    EXPECT_EQ(ParseSDRRepository(u.hd()), 0);
    EXPECT_EQ(u.m->console_count("zorvasmxl: Get SDR Repository Info failed: 0xC1"), 1);
    EXPECT_EQ(u.m->console_count("zorvasmxl: Get SDR Repository Info failed, parse skipped"), 1);
    u.umx->set_completion_code(0x0A, 0x20, 0);
    // Get SDR answered 0xCA: each request fails and asks the same id again,
    // as many times as the count allows.
    u.umx->set_completion_code(0x0A, 0x23, 0xCA);
    EXPECT_EQ(ParseSDRRepository(u.hd()), 0);
    int gets = 0;
    for (auto &r : u.ipmi_requests()) {
        if (r.rfind("request 0a 23", 0) != 0) continue;
        ++gets;
        // The data are a reservation of 0, the record id, an offset of 0 and ff for the whole
        // record. The id stays 0 throughout because a failed request has no next id to follow.
        EXPECT_EQ(r, "request 0a 23 0000000000ff");
    }
    // The record count bounds the requests and not only the successes, so a controller that keeps
    // failing is asked 12 times and no more.
    EXPECT_EQ(gets, repo.next);
    u.umx->set_completion_code(0x0A, 0x23, 0);
    EXPECT_EQ(u.hd()->Public.TempHeader.ucNumSupportedByChassis, 0);
    // The reservation: supported by this repository.
    EXPECT_NE(GetSDRReservation(u.hd()), 0);
}

// IsContainedInThisEAR looks only at the two records, so a feature with nothing but its SDR
// pointer set is enough and no machine is needed.
TEST(ZorvHealth, AssociationRanges) {
    Bytes sdr(64, 0);
    OSFEATUREHNDLERS f{};
    f.pFtrSDR = sdr.data();
    struct Case {
        std::uint8_t entity, instance;
        bool ranges;
        Bytes pairs;
        int in;
    };
    const Case cases[] = {
        {0x0A, 2, false, {0x0A, 1, 0x0A, 2}, 1},
        {0x0A, 3, false, {0x0A, 1, 0x0A, 2}, 0},
        {0x0A, 5, false, {0, 0, 0, 0, 0, 0, 0x0A, 5}, 1},       // the fourth pair
        {0x0A, 3, true, {0x0A, 1, 0x0A, 4}, 1},                  // inside range 1
        {0x0A, 5, true, {0x0A, 1, 0x0A, 4}, 0},
        {0x1D, 7, true, {0x0A, 1, 0x0A, 4, 0x1D, 6, 0x1D, 9}, 1},   // inside range 2
        {0x1E, 7, true, {0x0A, 1, 0x0A, 4, 0x1D, 6, 0x1D, 9}, 0},
    };
    for (const Case &c : cases) {
        // Bytes 8 and 9 of the sensor record are the entity and instance that are compared with
        // the association's pairs.
        sdr[8] = c.entity, sdr[9] = c.instance;
        // Without `ranges` a sensor has to match a pair exactly: instance 3 is not in the list 1,
        // 2. With it, pairs 1 and 4 take in 3 but not 5, and the entity must match as well, so
        // 0x1E/7 is outside 0x1D 6 to 9.
        const Bytes ear = association(1, 0x0A, 0x81, c.ranges, c.pairs);
        EXPECT_EQ(IsContainedInThisEAR(&f, ear.data()), c.in) << int(c.entity) << "/" << int(c.instance);
    }
}

TEST(ZorvHealth, ZoneTypesAndConversion) {
    Bytes r(64, 0);
    // Entity id on the left, zone on the right. Several entities share a zone, and those without
    // one, such as 7, 41 and 2, give 0.
    const std::pair<int, int> zones[] = {{3, 3}, {9, 3}, {8, 4}, {32, 4}, {10, 7}, {11, 2}, {12, 9}, {31, 9},
                                         {15, 5}, {17, 1}, {36, 1}, {39, 8}, {7, 0}, {41, 0}, {2, 0}};
    for (auto [entity, zone] : zones) {
        r[8] = std::uint8_t(entity);
        EXPECT_EQ(GetZORVZoneType(r.data()), zone) << entity;
    }
    r[8] = 7;
    // Entity 7 gave zone 0 just above. With this name at offset 48 the same entity becomes zone
    // 15, so the name is looked at too.
    std::memcpy(r.data() + 48, "Virtual fan", 11);
    EXPECT_EQ(GetZORVZoneType(r.data()), 15);

    SDR_LINEARIZATION lin{};
    // The value is (M * raw + B * 10^BExp) * 10^RExp. Raw 100 gives (200 + 50) / 10 = 25, raw 102
    // gives 25.4 and so 25, and raw 103 gives 25.6 and so 26.
    lin.sM = 2, lin.sB = 5, lin.cBExp = 1, lin.cRExp = -1;
    EXPECT_EQ(OsConvertAnalogReading(100, &lin), 25);
    EXPECT_EQ(OsConvertAnalogReading(102, &lin), 25);
    EXPECT_EQ(OsConvertAnalogReading(103, &lin), 26);
    lin.sM = -2;   // negative results round half away from zero
    EXPECT_EQ(OsConvertAnalogReading(30, &lin), -1);   // (-60 + 50) / 10
    // (-106 + 50) / 10 is -5.6, which rounds to -6. Cutting off the fraction would give -5.
    EXPECT_EQ(OsConvertAnalogReading(53, &lin), -6);   // -56
    lin = {};
    lin.sM = 1, lin.cRExp = 2;
    EXPECT_EQ(OsConvertAnalogReading(7, &lin), 700);
    // Factors past 32 bits are held to the range, not wrapped.
    lin = {};
    lin.sM = 511, lin.sB = 511, lin.cBExp = 7, lin.cRExp = 7;
    // 511 * 10^7 alone is past 32 bits before the second factor of 10^7 is applied, so the result
    // must be held at the limit.
    EXPECT_EQ(OsConvertAnalogReading(255, &lin), INT32_MAX);
    lin.sM = -512, lin.sB = -512;
    EXPECT_EQ(OsConvertAnalogReading(255, &lin), INT32_MIN);
    lin.cRExp = -8, lin.sB = 0;   // -130560 / 10^8 rounds to -0
    EXPECT_EQ(OsConvertAnalogReading(255, &lin), 0);

    // The SDR's 10-bit M and B and 4-bit exponents.
    COMMONFEATUREINFO c{};
    std::uint16_t nr = 0, red = 0;
    Bytes ext(64, 0);
    // M is 0xFE with the top two bits of the next byte above it: 0x3FE, which is -2 in 10 bits.
    // The low six bits of 0xC5 are the tolerance, 5.
    r[24] = 0xFE, r[25] = 0xC5;   // M -2, tolerance 5
    r[26] = 0x05, r[27] = 0x00;   // B 5
    // Two signed 4-bit numbers in one byte: the upper one, F, is -1 and the lower one is 1.
    r[29] = 0xF1;                 // R -1, B exponent 1
    ParseCommonData(r.data(), &c, ext.data(), &lin, &nr, &red);
    EXPECT_EQ(lin.sM, -2);
    EXPECT_EQ(lin.ucTolerance, 5);
    EXPECT_EQ(lin.sB, 5);
    EXPECT_EQ(lin.cRExp, -1);
    EXPECT_EQ(lin.cBExp, 1);
}

// Runs OsHndHandlerRead on a feature made by hand and compares the complete state word, so an
// extra bit fails a case just as a missing one does.
TEST(ZorvHealth, GenericReadDecodes) {
    Repo repo;
    Umx u(repo.profile);
    u.advance_mode = 0;   // machine time stands: no command time-out under a loaded host
    ASSERT_EQ(u.m->added, 1);
    struct Case {
        std::uint8_t type, ertc;
        std::uint16_t mask;
        // `flags` and `state` are what the controller answers. 0xE0 differs from 0xC0 by bit 5,
        // which in IPMI says that the reading is not available, and no analog bit is expected
        // then.
        int flags, state;
        std::uint16_t want;
        const char *message;
    };
    const Case cases[] = {
        {1, 1, 0x7FFF, 0xE0, 0, bit_OpStatesValid, nullptr},
        {1, 1, 0x7FFF, 0xC0, 0, bit_OpStatesValid | bit_AnalogDataValid | bit_Present | bit_Working, nullptr},
        {1, 1, 0x7FFF, 0xC0, 0x10, bit_OpStatesValid | bit_AnalogDataValid | bit_Present, nullptr},
        {1, 0, 0x7FFF, 0xC0, 0, bit_AnalogDataValid, "zorvasmxl: Sensor 9 missing ERTC"},
        {1, 2, 0x7FFF, 0xC0, 0, bit_AnalogDataValid, "zorvasmxl: Sensor 9 invalid ERTC: 0x2"},
        {1, 8, 0x7FFF, 0xC0, 0, bit_AnalogDataValid, "zorvasmxl: Sensor 9 invalid ERTC: 0x8"},
        {8, 0x6F, 0x7FFF, 0xC0, 0x1, bit_OpStatesValid | bit_AnalogDataValid | bit_Present | bit_Working, nullptr},
        {8, 0x6F, 0x7FFF, 0xC0, 0x3, bit_OpStatesValid | bit_AnalogDataValid | bit_Present, nullptr},
        {8, 0x6F, 0x7FFE, 0xC0, 0x1, bit_OpStatesValid | bit_AnalogDataValid | bit_Working, nullptr},   // masked
        {0x28, 0x6F, 0x7FFF, 0xC0, 0x1, bit_OpStatesValid | bit_AnalogDataValid, nullptr},
        {0x28, 0x6F, 0x7FFF, 0xC0, 0x2,
         bit_OpStatesValid | bit_AnalogDataValid | bit_Present | bit_Working | bit_Degraded, nullptr},
        {0x28, 0x6F, 0x7FFF, 0xC0, 0x4, bit_OpStatesValid | bit_AnalogDataValid | bit_Present, nullptr},
        {4, 0x6F, 0x7FFF, 0xC0, 0, bit_AnalogDataValid, "zorvasmxl: Sensor 9 class 0x6F unknown type: 0x4"},
        {0x0B, 11, 0x7FFF, 0xC0, 0x1, bit_AnalogDataValid | bit_RedundantValid | bit_Redundant, nullptr},
        {0x0B, 11, 0x7FFF, 0xC0, 0x2, bit_AnalogDataValid | bit_RedundantValid, nullptr},
        {1, 0x70, 0x7FFF, 0xC0, 0, bit_AnalogDataValid, "zorvasmxl: Invalid ERTC: 0x70"},
    };
    for (const Case &c : cases) {
        Sensor s{9, 3, 1, c.type, c.ertc};
        // Mask 0x7FFE takes bit 0 out of the state, so the supply that was present with state 1 no
        // longer counts as present.
        s.mask = c.mask;
        Bytes sdr = full_record(0, s);
        OSFEATUREHNDLERS f{};
        f.pFtrSDR = sdr.data();
        FTRSTATE st{};
        // The bundle ties together the feature to read, the health data and the state to fill in.
        // The handler returns nothing, so `st` carries the whole result.
        STATEMACHINEBUNDLE b{&f, u.hd(), &st};
        u.umx->set_sensor(9, 42, c.state, c.flags, 0);
        // The messages are compared as a difference, because the console keeps the lines of
        // earlier cases.
        const int before = c.message ? u.m->console_count(c.message) : 0;
        OsHndHandlerRead(&b, nullptr);
        EXPECT_EQ(st.State, c.want) << int(c.type) << "/" << int(c.ertc) << " state " << c.state;
        if (c.message) {
            EXPECT_EQ(u.m->console_count(c.message), before + 1);
        }
        // The raw value is checked only where the controller marked it as available.
        if (c.flags == 0xC0) {
            EXPECT_EQ(st.lAnalogReading, 42);
        }
    }
    Bytes sdr = full_record(0, Sensor{9, 3, 1, 1, 1});
    OSFEATUREHNDLERS f{};
    f.pFtrSDR = sdr.data();
    FTRSTATE st{};
    STATEMACHINEBUNDLE b{&f, u.hd(), &st};
    u.umx->set_sensor(9, -1, -1, -1, 0xCB);
    OsHndHandlerRead(&b, nullptr);
    // After a refused reading the error bit stands alone, with nothing that could be taken for a
    // valid state.
    EXPECT_EQ(st.State, bit_GenError);
    EXPECT_EQ(u.m->console_count("zorvasmxl: Failed GET SENSOR READING (0xCB) sensor 9"), 1);
}

}  // namespace

namespace {

// The temperature entry the golden record was written for.
const char *kGoldenEntry = R"({"kind": "temperature", "number": 5, "entity": 3, "instance": 2, "index": 4,
    "threshold": 80, "m": 2, "b": 5, "b_exp": 1, "r_exp": -1, "name": "CPU 2",
    "reaction": 24, "red_reaction": 8, "group": "0x0201", "descriptor": "0x0144"})";

// Reads the fixture of 128 bytes: the sensor record in the first 64 and its extension in the rest.
Bytes golden() {
    Bytes b;
    std::string error;
    EXPECT_TRUE(sim::tables::hex_file(std::string(VNL_FIXTURES) + "/umx_temperature_record.hex", &b, &error)) << error;
    EXPECT_EQ(b.size(), 128u);
    // The checks above do not stop the test, so a short or unread file is filled out here to keep
    // the caller's slices at 64 and 128 inside the vector.
    b.resize(128);
    return b;
}

}  // namespace

// Ties three things together through one set of bytes: what the builder makes from the entry, what
// the fixture holds, and what the parse reads out of it.
TEST(ZorvHealth, GoldenRecordFromTheBuilderAndIntoTheParse) {
    const Bytes g = golden();
    const Bytes record(g.begin(), g.begin() + 64), ext(g.begin() + 64, g.end());
    sim::UmxRepository built;
    std::string error;
    ASSERT_TRUE(sim::umx_build_repository(nlohmann::json::array({nlohmann::json::parse(kGoldenEntry)}), 0, &built,
                                          &error))
        << error;
    ASSERT_EQ(built.records.size(), 1u);
    EXPECT_EQ(hex(built.records[0]), hex(record));
    EXPECT_EQ(hex(built.extensions.at(0)), hex(ext));

    // The fixture's bytes go in directly, under record id 0, so the parse is checked against them
    // and not against the builder.
    Repo repo;
    repo.profile["controller"]["sdr_ext"]["0"] = hex(ext);
    repo.raw(record);
    Umx u(repo.profile);
    u.advance_mode = 0;
    ASSERT_EQ(u.m->added, 1);
    HEALTH_DATA *hd = u.hd();
    ASSERT_EQ(ParseSDRRepository(hd), 1);
    ASSERT_EQ(hd->Public.TempHeader.ucNumSupportedByChassis, 1);
    const ZORV_TEMPDATA *t = pub_temp(hd, 0);
    EXPECT_EQ(t->CommonInfo.ucId, 4);
    EXPECT_EQ(t->CommonInfo.Location, 3 | 2 << 5 | 1 << 10);
    // The entry's reaction 24 is 0x18, and its redundant reaction 8 is found only in the private
    // data below.
    EXPECT_EQ(t->CommonInfo.Reaction, 0x18);
    EXPECT_EQ(t->CommonInfo.RedundancyGroup, 0x0201);
    EXPECT_EQ(t->usDescriptor, 0x0144);
    EXPECT_EQ(t->ucThreshold, 80);
    const ZORV_PRIV_SENSOR &p = zorvasmxl_hlth(hd)->Temp[0].S;
    EXPECT_EQ(p.RedReaction, 8);
    EXPECT_EQ(p.NonRedReaction, 0x18);
    EXPECT_EQ(p.Lin.sM, 2);
    EXPECT_EQ(p.Lin.sB, 5);
    EXPECT_EQ(p.Lin.cBExp, 1);
    EXPECT_EQ(p.Lin.cRExp, -1);
    // A raw 103 reads as 26 degrees.
    u.umx->set_sensor(5, 103, 0, 0xC0, 0);
    // The event list is indexed by sensor number, hence 5, whereas the public table has the same
    // sensor at position 0.
    EXPECT_EQ(OsHlthfncGetFtrStatus(hd, zorvasmxl_hlth(hd)->pEventFtrHndlrs[5]), 1);
    // (2 * 103 + 5 * 10) / 10 is 25.6, which is rounded to 26.
    EXPECT_EQ(t->ucCurrentTemp, 26);
    OsHlthReset(hd);
}

// Builds each kind of entry by itself and checks selected bytes, the record's size and whether an
// extension was made. The second half feeds in entries the builder must refuse.
TEST(ZorvHealth, BuilderKinds) {
    struct Case {
        const char *entry;
        std::size_t size;                              // the record's bytes
        std::vector<std::pair<int, int>> bytes;        // record offset, value
        int feature;                                   // extension byte 41 (-1: none)
    };
    const Case cases[] = {
        {R"({"kind": "fan", "number": 10, "instance": 1, "index": 1, "max": 220})", 64,
         {{3, 1}, {7, 10}, {8, 0x1D}, {9, 1}, {12, 4}, {13, 1}, {34, 220}}, 3},
        {R"({"kind": "supply", "number": 20, "instance": 2, "index": 2})", 64, {{8, 0x0A}, {9, 2}, {12, 8}, {13, 0x6F}}, 4},
        {R"({"kind": "meter", "number": 50})", 64, {{8, 0x15}, {12, 3}, {13, 1}}, 10},
        {R"({"kind": "blade", "number": 60})", 64, {{12, 0x28}, {13, 0x6F}}, 8},
        {R"({"kind": "uid", "number": 40, "name": "UID"})", 64, {{12, 0xC0}, {47, 0xC3}, {48, 'U'}}, 5},
        {R"({"kind": "temperature", "number": 1, "length": 47})", 52, {{4, 47}}, 2},
        {R"({"kind": "temperature", "number": 1, "extension": false})", 64, {{12, 1}}, -1},
        {R"({"kind": "container", "number": 30, "entity": 10, "instance": 1})", 64,
         {{7, 30}, {8, 10}, {9, 0x81}, {12, 0x0B}, {13, 11}}, -1},
        {R"({"kind": "association", "entity": 10, "instance": 1, "members": [[10, 1], [10, 2]]})", 16,
         {{3, 8}, {4, 11}, {5, 10}, {6, 0x81}, {7, 0}, {8, 10}, {9, 1}, {10, 10}, {11, 2}, {12, 0}}, -1},
        {R"({"kind": "association", "entity": 10, "instance": 1, "ranges": [[10, 1, 10, 4]]})", 16,
         {{7, 0x80}, {8, 10}, {9, 1}, {10, 10}, {11, 4}}, -1},
        {R"({"kind": "header", "version": [1, 2, 3, 4], "table_length": 10000})", 18,
         {{3, 0xC0}, {4, 13}, {8, 1}, {11, 4}, {12, 0x10}, {13, 0x27}}, -1},
        {R"({"kind": "header", "name": "TABLE"})", 64, {{4, 0x3B}, {18, 'T'}, {22, 'E'}, {23, 0}}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entry);
        sim::UmxRepository r;
        std::string error;
        // The first id is 7 and not 0, so that an id taken from the wrong place would show in byte
        // 0 and in the key of the extension.
        ASSERT_TRUE(sim::umx_build_repository(nlohmann::json::array({nlohmann::json::parse(c.entry)}), 7, &r, &error))
            << error;
        ASSERT_EQ(r.records.size(), 1u);
        const Bytes &rec = r.records[0];
        // The size is always 5 plus the length byte: 47 gives 52, 11 gives 16, 13 gives 18 and
        // 0x3B gives 64.
        ASSERT_EQ(rec.size(), c.size);
        EXPECT_EQ(rec[0], 7);   // record id from the position
        EXPECT_EQ(rec[2], 0x51);
        for (auto [off, v] : c.bytes) EXPECT_EQ(rec[std::size_t(off)], v) << "byte " << off;
        if (c.feature < 0) {
            EXPECT_TRUE(r.extensions.empty());
        } else {
            ASSERT_EQ(r.extensions.count(7), 1u);
            EXPECT_EQ(r.extensions.at(7)[41], c.feature);
        }
    }
    // An unknown kind, a sensor number too big for a byte, five members where a record has room
    // for four, and an object where a list is expected.
    const char *bad[] = {R"([{"kind": "thermometer"}])", R"([{"kind": "fan", "number": 300}])",
                         R"([{"kind": "association", "members": [[1, 1], [1, 2], [1, 3], [1, 4], [1, 5]]}])",
                         R"({"kind": "fan"})"};
    for (const char *b : bad) {
        sim::UmxRepository r;
        std::string error;
        EXPECT_FALSE(sim::umx_build_repository(nlohmann::json::parse(b), 0, &r, &error)) << b;
        EXPECT_FALSE(error.empty()) << b;
    }
}

// Uses the profile as it stands, without a repository of the test's own, so a change to the
// profile's sensor list shows up in the counts and readings here.
TEST(ZorvHealth, TheMachineProfileBringsUpEveryFeature) {
    Umx u;   // the umx profile's sensor list
    u.advance_mode = 0;
    ASSERT_EQ(u.m->added, 1);
    zorvtest::health_rows();
    HEALTH_DATA *hd = u.hd();
    const long blocks = ddi::counters().kmem_blocks;
    ASSERT_EQ(OsHlthInit(hd), 1);
    const PUBLIC_HEALTH_DATA &pub = hd->Public;
    EXPECT_EQ(pub.TempHeader.ucNumSupportedByChassis, 3);
    EXPECT_EQ(pub.FanHeader.ucNumSupportedByChassis, 2);
    EXPECT_EQ(pub.PowerHeader.ucNumSupportedByChassis, 2);
    EXPECT_EQ(pub.IndcHeader.ucNumSupportedByChassis, 1);
    EXPECT_EQ(pub.PwrMeterHeader.ucNumSupportedByChassis, 1);
    EXPECT_EQ(zorvasmxl_hlth(hd)->ucNumContainers, 1);
    EXPECT_EQ(std::string(pub_sdrinfo(hd)->TableName), "P56 SENSOR TABLE");
    EXPECT_EQ(pub_temp(hd, 0)->ucCurrentTemp, 40);
    EXPECT_EQ(pub_fan(hd, 0)->ucSpeedPercent, 50);
    EXPECT_EQ(pub_meter(hd)->usCurrentReading, 150);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(pub_power(hd, i)->CommonInfo.Reaction, 8) << i;   // redundant
    // A re-init: reset and bring-up again on the same memory.
    const long running = ddi::counters().kmem_blocks;
    OsHlthReset(hd);
    EXPECT_EQ(ddi::counters().kmem_blocks, blocks);
    ASSERT_EQ(OsHlthInit(hd), 1);
    EXPECT_EQ(ddi::counters().kmem_blocks, running);
    OsHlthReset(hd);
}

TEST(ZorvHealth, NextIdFFFFEndsTheWalkEarly) {
    Repo repo;
    for (std::uint8_t i = 0; i < 4; ++i) repo.sensor(temp(std::uint8_t(1 + i), std::uint8_t(1 + i), std::uint8_t(1 + i)));
    // Record 1 names 0xFFFF as its successor, which marks the end of the repository. Records 2 and
    // 3 exist and are counted, but they are not asked for.
    repo.profile["controller"]["sdr_next"]["1"] = "0xFFFF";
    Umx u(repo.profile);
    u.advance_mode = 0;
    ASSERT_EQ(u.m->added, 1);
    ASSERT_EQ(ParseSDRRepository(u.hd()), 1);
    int gets = 0;
    for (auto &r : u.ipmi_requests()) gets += r.rfind("request 0a 23", 0) == 0;
    EXPECT_EQ(gets, 2);
    EXPECT_EQ(u.hd()->Public.TempHeader.ucNumSupportedByChassis, 2);
    OsHlthReset(u.hd());
}

// Takes the variables and the event log through the controller in order: read, too small a buffer,
// missing, write; then append until the log wraps, read, modify, clear, and at last a refusal.
TEST(ZorvHealth, NvramVariablesAndTheIml) {
    Repo repo;
    repo.profile["controller"]["variables"] = {{"QXHSTS", "1"}, {"LONGVAR", "0123456789"}};
    // Room for two events only, so the third append below has to push out the first.
    repo.profile["controller"]["iml_capacity"] = 2;
    Umx u(repo.profile);
    u.advance_mode = 0;
    ASSERT_EQ(u.m->added, 1);
    HEALTH_DATA *hd = u.hd();
    char buf[16] = {};
    std::uint32_t status = 0, length = 0;
    EXPECT_EQ(OsGetEV(hd, "QXHSTS", buf, sizeof buf, &status, &length), 1);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(buf[0], '1');
    // Longer than the buffer: the sizes reported, nothing copied.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(OsGetEV(hd, "LONGVAR", buf, 4, &status, &length), 1);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(buf[0], 'x');
    // The variable has 10 characters and the buffer 4. The call and the status both look like
    // success, so only the length of 0 and this line tell the caller that nothing was copied.
    EXPECT_EQ(u.m->console_count("zorvasmxl: LONGVAR 10 bytes, buffer is 4 bytes"), 1);
    EXPECT_EQ(OsGetEV(hd, "NOSUCH", buf, sizeof buf, &status, &length), 1);
    // The call still answers 1 because the controller did reply. Whether the variable exists is
    // told by the status alone.
    EXPECT_NE(status, 0u);
    std::uint32_t written = 0;
    EXPECT_EQ(OsSetEV(hd, "NEWVAR", "abc", 3, &status, &written), 1);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(OsGetEV(hd, "NEWVAR", buf, sizeof buf, &status, &length), 1);
    // The string is built from the returned length and does not rely on a terminating zero in the
    // buffer.
    EXPECT_EQ(std::string(buf, length), "abc");
    // The KCS request: sub-type 4, the buffer size, the name and its zero.
    EXPECT_EQ(u.ipmi_requests().back(), "request 36 02 041000" + hex(Bytes{'N', 'E', 'W', 'V', 'A', 'R', 0}));

    EVT_LOG_ENTRY e{};
    e.Hdr.wEvtLength = sizeof e;
    e.Hdr.wClass = 3;
    // `overwrite` starts at 9, a value no answer is expected to give, so both the 0 and the 1
    // below must have been written by the call.
    std::uint8_t st = 0, overwrite = 9;
    std::uint32_t number = 0;
    // Bring-up may have logged events of its own, so the total is compared with this starting
    // value.
    const std::uint32_t count = hd->Public.EventLogData.ulTotalEventLogsByDriverThisBoot;
    for (std::uint32_t want = 1; want <= 3; ++want) {
        EXPECT_EQ(OsLogIMLEvent(hd, 0, &e, &st, &overwrite, &number), 1);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(overwrite, want == 3 ? 1 : 0) << want;   // the store holds two
        EXPECT_EQ(number, want);
        EXPECT_EQ(hd->Public.EventLogData.ulTotalEventLogsByDriverThisBoot, count + want);
        EXPECT_EQ(hd->Public.EventLogData.dwEvtNumber, want);
    }
    // Get next at or after a number: entry 1 was overwritten.
    EVT_LOG_ENTRY got{};
    std::uint16_t got_len = 0;
    EXPECT_EQ(OsGetNextIMLEvent(hd, 0, sizeof got, 0, &got, &st, &got_len, &number), 1);
    EXPECT_EQ(number, 2u);
    EXPECT_EQ(got_len, sizeof got);
    EXPECT_EQ(got.Hdr.wClass, 3);
    // No further than the caller's buffer.
    std::uint8_t small[8];
    std::memset(small, 0xEE, sizeof small);
    // The buffer has 8 bytes, but the call is told 6. Bytes from offset 6 on must keep their 0xEE.
    EXPECT_EQ(OsGetNextIMLEvent(hd, 0, 6, 3, small, &st, &got_len, &number), 1);
    EXPECT_EQ(got_len, 6);
    EXPECT_EQ(small[6], 0xEE);
    // Event 3 is the last one, so asking from 4 on finds nothing: the answer is 0 and the status
    // is not.
    EXPECT_EQ(OsGetNextIMLEvent(hd, 0, sizeof got, 4, &got, &st, &got_len, &number), 0);
    EXPECT_NE(st, 0);
    // Modify by number, clear.
    got.Hdr.dwEvtNumber = 3;
    got.Hdr.wClass = 7;
    EXPECT_EQ(OsModifyIMLEvent(hd, &got, &st), 1);
    // Read back into `e`, so the 7 can only have come from the log and not from the entry that was
    // sent.
    EXPECT_EQ(OsGetNextIMLEvent(hd, 0, sizeof got, 3, &e, &st, &got_len, &number), 1);
    EXPECT_EQ(e.Hdr.wClass, 7);
    EXPECT_EQ(OsClearEntireIMLLog(hd, 0, &st), 1);
    EXPECT_EQ(st, 0);
    // Clearing the log takes the remembered event number back to 0 as well.
    EXPECT_EQ(hd->Public.EventLogData.dwEvtNumber, 0u);
    EXPECT_EQ(OsGetNextIMLEvent(hd, 0, sizeof got, 0, &got, &st, &got_len, &number), 0);
    // Refused by the controller: the status stays "no answer".
    u.umx->set_completion_code(0x36, 0x02, 0xC1);
    EXPECT_EQ(OsLogIMLEvent(hd, 0, &e, &st, &overwrite, &number), 0);
    EXPECT_EQ(st, 0x88);
    // The variable exists and was read above. With the command refused the call answers 0, unlike
    // the missing variable, which answered 1 with a status.
    EXPECT_EQ(OsGetEV(hd, "QXHSTS", buf, sizeof buf, &status, &length), 0);
    EXPECT_EQ(status, 0x88u);
}
