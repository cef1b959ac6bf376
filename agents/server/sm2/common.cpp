// voksm2d's objects vkcb/common.<n> (the agent and the board driver) and
// vkcb/misc (the MIB revision, the condition and the poll frequency).
#include "agents/server/sm2/sm2_objects.h"

#include "framework/log.h"
#include "framework/package_version.h"
#include "framework/registry.h"
#include "framework/util.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr object_item kCommonItems[] = {
    {"vnlSm2OsCommonModuleIndex", 4, REG_SIGNED},    {"vnlSm2OsCommonModuleName", 256, REG_STRING},
    {"vnlSm2OsCommonModuleVersion", 7, REG_STRING},  {"vnlSm2OsCommonModuleDate", 7, REG_RAW},
    {"vnlSm2OsCommonModulePurpose", 256, REG_STRING},
};

constexpr object_item kMiscItems[] = {
    {"vnlSm2MibRevMajor", 4, REG_SIGNED},
    {"vnlSm2MibRevMinor", 4, REG_SIGNED},
    {"vnlSm2MibCondition", 4, REG_SIGNED},
    {"vnlSm2OsCommonPollFreq", 4, REG_SIGNED},
};

// Packs a date into seven octets with the year high byte first and the last three octets zero.
// 1998, 1, 23 becomes 7, 206, 1, 23, 0, 0, 0, since 7 * 256 + 206 = 1998.
void put_date(unsigned char *d, unsigned year, unsigned month, unsigned day) {
    d[0] = static_cast<unsigned char>(year >> 8);
    d[1] = static_cast<unsigned char>(year);
    d[2] = static_cast<unsigned char>(month);
    d[3] = static_cast<unsigned char>(day);
    d[4] = d[5] = d[6] = 0;
}

}  // namespace

// Instance 1 is filled from constants and the package version; any other instance asks the board
// driver. Once the object exists, each failure deletes it before returning null, so no half-filled
// record stays behind.
registry_object *common_init(int instance) {
    registry_object *o = make_object(&agent_objects, sm2_dir().c_str(), ("common." + std::to_string(instance)).c_str(),
                                     1, sizeof(sm2_common_data), kCommonItems);
    if (!o) {
        log_message(stderr, "voksm2d : common.c : create_obj() failed\n");
        return nullptr;
    }
    auto *d = data_of<sm2_common_data>(o);
    d->index = instance;
    if (instance == 1) {
        std::snprintf(d->name, sizeof d->name, "%s", "Remote Lumeris Board Agent");
        std::string v = package_version_text("voksvr");
        if (v.empty()) {
            delete_obj(&agent_objects, o, 0);
            return nullptr;
        }
        // At most six characters go into the seven-byte item, and the copy adds no terminator of
        // its own.
        std::memcpy(d->version, v.data(), v.size() < 6 ? v.size() : 6);
        put_date(d->date, 1998, 1, 23);
        std::snprintf(d->purpose, sizeof d->purpose, "%s", "To gather Remote Lumeris Board data for UnixWare 7 ");
        return o;
    }
    unsigned char answer[316] = {};
    KCB_IOCTL_HEADER h{0, 0, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(answer)), sizeof answer};
    if (rcard_send_packet(sm2.fd, KCB_MODINFO, &h) != 1) {
        log_message(stderr, "voksm2d : Can't receive VKCB Driver information\n");
        delete_obj(&agent_objects, o, 0);
        return nullptr;
    }
    RCARD_MOD_INFO info;
    std::memcpy(&info, answer, sizeof info);
    // strnlen bounds the copy when the driver fills the whole field without a terminator.
    std::memcpy(d->name, info.name, strnlen(info.name, sizeof info.name));
    std::memcpy(d->version, info.version, strnlen(info.version, 6));
    std::uint32_t w = info.date;
    // The day is the low five bits, the month the next four, and the year everything above, with
    // no base added. 1023031 gives 1998, 1, 23.
    put_date(d->date, w >> 9, (w >> 5) & 15, w & 31);
    std::memcpy(d->purpose, info.description, strnlen(info.description, sizeof info.description));
    return o;
}

// Stops at the first instance that fails; an instance made before it stays registered.
int do_common() {
    sm2_debug("voksm2d : Updating common group variables\n");
    for (int instance = 1; instance <= 2; ++instance) {
        registry_object *o = common_init(instance);
        if (!o) {
            log_message(stderr, "voksm2d :  common_init() failed\n");
            return 0;
        }
        log_data(o);
    }
    return 1;
}

int set_poll_frequency(long op, registry_object *obj, registry_item *item, void *value) {
    sm2_debug("voksm2d : vnlSm2OsCommonPollFreq set routine is called \n");
    std::uint32_t v;
    std::memcpy(&v, value, sizeof v);
    // The unsigned compare also refuses negative values: -1 reads as 4294967295, which is above
    // 60. The check runs in every phase, so a bad value is refused before the commit.
    if (item->index != 3 || v < 1 || v > 60) return -1;
    if (op != SET_OP_COMMIT) return 0;
    reinterpret_cast<std::int32_t *>(obj->data)[3] = static_cast<std::int32_t>(v);
    set_poll_interval(static_cast<int>(v));
    log_data(obj);
    // alarm() replaces the pending one, so the new period counts from now and not after the rest
    // of the old one.
    alarm(v);
    return 0;
}

// The 16 bytes are four 32-bit values in the row order of kMiscItems; 3 is the index that
// set_poll_frequency accepts.
registry_object *misc_init() {
    registry_object *o = make_object(&agent_objects, sm2_dir().c_str(), "misc", 0, 16, kMiscItems, 3, set_poll_frequency);
    if (!o) return nullptr;
    auto *v = data_of<std::int32_t>(o);
    v[0] = 1;
    v[1] = 7;
    v[2] = 2;
    v[3] = sm2_poll_period();
    log_data(o);
    return o;
}

// The first call makes the object and later calls look it up by name; both then refresh the poll
// period.
int do_misc() {
    sm2_debug("voksm2d : Updating Miscellaneous group variables  \n");
    registry_object *o = nullptr;
    if (sm2.misc_first) {
        o = misc_init();
        sm2.misc_first = 0;
    } else {
        o = sm2_find("misc");
    }
    if (!o) return 0;
    reinterpret_cast<std::int32_t *>(o->data)[3] = sm2_poll_period();
    log_data(o);
    return 1;
}
