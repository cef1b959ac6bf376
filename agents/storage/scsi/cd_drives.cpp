// CD libraries (a processor at LUN 0 whose product contains "CD Storage")
// and their CD-ROM drives at LUNs 1 to 7: scsi/cdlib and scsi/cd objects,
// the library state from its log page 0x3E and trap 5015.
#include "agents/storage/scsi/scsi_objects.h"

#include "framework/log.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

// The LIB_ enum below indexes this table by position, so an entry that is added or moved needs the
// same change there, and the literal count 12 passed to make must follow. The second column is the
// item's size in bytes. The drive list's 28 hold seven entries of four bytes.
constexpr object_item kLibItems[] = {
    {"vnlCdLibraryCntlrIndex", 4, REG_UNSIGNED}, {"vnlCdLibraryBusIndex", 4, REG_UNSIGNED},
    {"vnlCdLibraryScsiIdIndex", 4, REG_UNSIGNED}, {"vnlCdLibraryLunIndex", 4, REG_UNSIGNED},
    {"vnlCdLibraryCondition", 4, REG_UNSIGNED},  {"vnlCdLibraryStatus", 4, REG_UNSIGNED},
    {"vnlCdLibraryModel", 18, REG_STRING},       {"vnlCdLibraryVendor", 10, REG_STRING},
    {"vnlCdLibrarySerialNumber", 65, REG_STRING}, {"vnlCdLibraryDriveList", 28, REG_RAW},
    {"vnlCdLibraryFwRev", 9, REG_STRING},        {"vnlCdLibraryFwSubtype", 4, REG_UNSIGNED},
};
enum { LIB_CNTLR, LIB_BUS, LIB_ID, LIB_LUN, LIB_CONDITION, LIB_STATUS, LIB_MODEL, LIB_VENDOR, LIB_SERIAL, LIB_DRIVES,
       LIB_FW, LIB_SUBTYPE };
// Kept in step with the CD_ enum and with the literal count 7 passed to make. The first four
// entries match those of kLibItems, because make fills items 0 to 3 by number for both kinds of
// object.
constexpr object_item kCdItems[] = {
    {"vnlScsiCdDrvCntlrIndex", 4, REG_UNSIGNED}, {"vnlScsiCdDrvBusIndex", 4, REG_UNSIGNED},
    {"vnlScsiCdDrvScsiIdIndex", 4, REG_UNSIGNED}, {"vnlScsiCdDrvLunIndex", 4, REG_UNSIGNED},
    {"vnlScsiCdDrvModel", 18, REG_STRING},       {"vnlScsiCdDrvVendor", 10, REG_STRING},
    {"vnlScsiCdDrvFwRev", 9, REG_STRING},
};
enum { CD_CNTLR, CD_BUS, CD_ID, CD_LUN, CD_MODEL, CD_VENDOR, CD_FW };

// Copies a fixed-width INQUIRY field into a zeroed buffer and trims it. NULs inside the field
// become blanks first, otherwise strlen would cut the text at the first one. The width must stay
// below 20 to keep the terminator; the callers pass 4, 8 and 16.
void field(registry_object *o, int item, const std::uint8_t *inquiry, int at, int width) {
    char text[20] = {};
    std::memcpy(text, inquiry + at, (std::size_t)width);
    for (int i = 0; i < width; ++i)
        if (text[i] == '\0') text[i] = ' ';
    trim_blanks(text, width);
    put_item_text(o, item, text, std::strlen(text));
}

// The low five bits of INQUIRY byte 0 are the device type, and 3 is a processor. The product field
// has no terminator of its own, so it is copied into 17 zeroed bytes before strstr. A null target
// gives false, which lets do_cd_drives pass empty ids.
bool is_cd_library(const scsi_target_record *t) {
    if (!t || (t->inquiry[0] & 0x1F) != 3) return false;
    char product[17] = {};
    std::memcpy(product, t->inquiry + 16, 16);
    return std::strstr(product, "CD Storage") != nullptr;
}

// Builds the record and its registry object together. The caller's slot is set only at the end, so
// after a failure it stays null and a later pass tries again. With slot 2, bus 0, id 4 and LUN 1
// the base "scsi/cd" gives the path "scsi/cd.2.0.4.1".
registry_object *make(scsi_controller_context *c, const char *base, int id, int lun, const object_item *items,
                      int count, scsi_cd_record **slot) {
    // Items 3 and 1 are HA_SLOT and HA_BUS of the controller object. The bus is read from there
    // because discover_controller may have raised it above the reported one for a second channel.
    const std::uint32_t s = get_item32(c->controller.object, 3), bus = get_item32(c->controller.object, 1);
    auto *r = new (std::nothrow) scsi_cd_record();
    char path[64];
    std::snprintf(path, sizeof path, "%s.%d.%d.%d.%d", base, (int)s, (int)bus, id, lun);
    registry_object *o = r ? scsi_create(path, 4, items, count) : nullptr;
    if (!o) {
        delete r;
        log_message(stderr, SCSI_MSG_NO_MEMORY);
        return nullptr;
    }
    r->context = c;
    r->target = c->targets[id];
    r->lun = lun;
    put_item32(o, 0, s);
    put_item32(o, 1, bus);
    put_item32(o, 2, (std::uint32_t)id);
    put_item32(o, 3, (std::uint32_t)lun);
    stored_attach(&r->object, o);
    *slot = r;
    return o;
}

}  // namespace

// Returns 1 as soon as one id holds a library, even if no object could be made for it. Library
// objects are filled once, at creation, while the texts of the drives are refreshed on each call.
int do_cd_drives(scsi_controller_context *c) {
    int found = 0;
    for (int id = 0; id < scsi.scan_count && id < SCSI_TARGET_IDS; ++id) {
        scsi_target_record *t = c->targets[id];
        if (!is_cd_library(t)) continue;
        found = 1;
        for (int lun = 0; lun < SCSI_LUNS; ++lun) {
            // scsi_inquiry has no LUN parameter; the LUN is handed over in this global.
            scsi_current_lun = (std::uint8_t)lun;
            std::uint8_t inquiry[INQUIRY_LENGTH] = {};
            if (scsi_inquiry(c, id, inquiry) != 0) continue;
            const int type = inquiry[0] & 0x1F;
            if (lun == 0) {
                // An existing library record is left alone here; its state is updated by
                // cd_library_status.
                if (type != 3 || c->cds[id][0]) continue;
                std::uint8_t page[68] = {};
                char serial[65] = {};
                if (scsi_serial_page(c, id, page) == 0) {
                    // Byte 3 is the length the device reports, so it is capped: a value of 200
                    // copies 64 bytes. That fits the 68-byte page after its 4-byte header and
                    // leaves the last byte of serial as terminator.
                    int n = page[3] < 64 ? page[3] : 64;
                    std::memcpy(serial, page + 4, (std::size_t)n);
                }
                registry_object *o = make(c, "scsi/cdlib", id, 0, kLibItems, 12, &c->cds[id][0]);
                if (!o) continue;
                // These starting values are also the "before" of the first cd_library_status call.
                // A library whose first log page read fails goes from 2 to 4 and sends the trap at
                // once.
                put_item32(o, LIB_CONDITION, 2);
                put_item32(o, LIB_STATUS, 2);
                field(o, LIB_MODEL, t->inquiry, 16, 16);
                field(o, LIB_VENDOR, t->inquiry, 8, 8);
                field(o, LIB_FW, t->inquiry, 32, 4);
                put_item32(o, LIB_SUBTYPE, t->inquiry[43]);
                put_item_text(o, LIB_SERIAL, serial, std::strlen(serial));
                std::uint8_t list[28];
                // The list names LUNs 1 to 7 whether or not a drive answers there. For slot 2, bus
                // 0 and id 4 it begins 2, 0, 4, 1, then 2, 0, 4, 2. Each number is cut to one
                // byte.
                for (int k = 0; k < 7; ++k) {
                    list[4 * k] = (std::uint8_t)get_item32(o, LIB_CNTLR);
                    list[4 * k + 1] = (std::uint8_t)get_item32(o, LIB_BUS);
                    list[4 * k + 2] = (std::uint8_t)id;
                    list[4 * k + 3] = (std::uint8_t)(k + 1);
                }
                std::memcpy(item_value(o, LIB_DRIVES), list, sizeof list);
            } else {
                // Type 5 is a CD-ROM device; other types behind the library get no object.
                if (type != 5) continue;
                if (!c->cds[id][lun] && !make(c, "scsi/cd", id, lun, kCdItems, 7, &c->cds[id][lun])) continue;
                registry_object *o = c->cds[id][lun]->object.object;
                field(o, CD_MODEL, inquiry, 16, 16);
                field(o, CD_VENDOR, inquiry, 8, 8);
                field(o, CD_FW, inquiry, 32, 4);
            }
        }
        // Commands sent after the LUN loop, such as the log page read in cd_library_status, must
        // address LUN 0 again.
        scsi_current_lun = 0;
    }
    return found;
}

void cd_library_status(scsi_controller_context *c) {
    for (int id = 0; id < scsi.scan_count && id < SCSI_TARGET_IDS; ++id) {
        scsi_cd_record *lib = c->cds[id][0];
        if (!lib) continue;
        registry_object *o = lib->object.object;
        const std::uint32_t before = get_item32(o, LIB_CONDITION);
        std::uint8_t page[LOG_PAGE_SIZE] = {};
        int rc = scsi_log_3e_short(c, id, page);
        // With this adapter kind a call can succeed and still leave byte 0 of the page zero. That
        // is treated as a failed read, since the byte would otherwise carry the page code.
        if (rc == 0 && sdi.adapter_kind == SDI_KIND_ADST70 && page[0] == 0) rc = -1;
        if (rc != 0) {
            put_item32(o, LIB_STATUS, 4);
            put_item32(o, LIB_CONDITION, 4);
        } else {
            int length = 0;
            // Inside the 20 bytes asked for.
            const std::uint8_t *v = log_param_find(page, 1, &length, 20);
            // If parameter 1 is absent or shorter than two bytes, the previous status and
            // condition stand.
            if (v && length >= 2) {
                // Indexed by the low two bits of the parameter's second byte. A byte of 0x06 gives
                // index 2, so condition 4 with status 2, while index 3 gives condition 4 with
                // status 3.
                static const std::uint32_t kCondition[] = {1, 2, 4, 4}, kStatus[] = {1, 2, 2, 3};
                const int b = v[1] & 3;
                put_item32(o, LIB_CONDITION, kCondition[b]);
                put_item32(o, LIB_STATUS, kStatus[b]);
            }
        }
        const std::uint32_t now = get_item32(o, LIB_CONDITION);
        // Only a change of condition sends the trap. A move from index 2 to 3 changes the status
        // but not the condition, and is left for write_cd_libraries to store.
        if (now != before) {
            char text[128];
            std::snprintf(text, sizeof text, SCSI_TRAP_CD_LIBRARY, (int)now);
            // The object is stored before the trap goes out, so a reader reacting to the trap
            // finds the new state.
            store_if_changed(&lib->object);
            const long items[] = {LIB_CNTLR, LIB_BUS, LIB_ID, LIB_STATUS};
            send_trap(o, items, 4, text, 5015);
        }
    }
}

void cd_step(scsi_controller_context *c) {
    // Discovery comes first so that a library found in this pass already has the record
    // cd_library_status looks for.
    if (do_cd_drives(c)) cd_library_status(c);
}

void write_cd_libraries(scsi_controller_context *c) {
    for (int id = 0; id < SCSI_TARGET_IDS; ++id)
        if (c->cds[id][0]) store_if_changed(&c->cds[id][0]->object);
}

void write_cd_drives(scsi_controller_context *c) {
    // Every discovered target (discovery covers ids 0-15).
    for (int id = 0; id < SCSI_TARGET_IDS; ++id)
        for (int lun = 1; lun < SCSI_LUNS; ++lun)
            if (c->cds[id][lun]) store_if_changed(&c->cds[id][lun]->object);
}

// Returns 0 when the id has no library. controller_condition feeds the result to worsen for each
// scanned id.
std::uint32_t cd_library_condition(const scsi_controller_context *c, int id) {
    const scsi_cd_record *lib = c->cds[id][0];
    if (!lib) return 0;
    registry_object *o = lib->object.object;
    const std::uint32_t condition = get_item32(o, LIB_CONDITION);
    // A library at 1 with firmware "3.07" does not lower the condition.
    if (condition == 1 && std::strcmp(reinterpret_cast<const char *>(item_value(o, LIB_FW)), "3.07") == 0) return 0;
    return condition;
}
