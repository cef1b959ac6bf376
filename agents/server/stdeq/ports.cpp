// Serial and parallel ports of the BIOS data area, the diskette drives and
// fixed disks of the CMOS, and the USB port objects.
#include "agents/server/stdeq/stdeq.h"

#include "agents/server/common/hwaccess.h"
#include "agents/server/stdeq/hw.h"
#include "agents/server/stdeq/messages.h"
#include "framework/registry.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned long kBiosDataArea = 0x400;
constexpr unsigned long kDiskTable = 0xFE401;   // the BIOS fixed disk parameter table, 16 bytes a type

int g_serial = 1, g_parallel = 1, g_floppy = 0;

registry_object *numbered(const char *kind, int n, long data_size, long items) {
    char name[32];
    std::snprintf(name, sizeof name, "%s.%d", kind, n);
    return stdeq_create(name, 1, data_size, items);
}

int add_port(const char *kind, const char *prefix, const char *format, int *counter, int number, unsigned address) {
    registry_object *o = numbered(kind, *counter, sizeof(port_data), 3);
    if (!o) return -1;
    auto *d = data_of<port_data>(o);
    registry_item *it = o->items;
    std::string p = prefix;
    item_init(0, &it[0], (p + "Index").c_str(), 4, REG_SIGNED, REG_RD, REG_ENABLED, &d->index, nullptr);
    item_init(1, &it[1], (p + "Addr").c_str(), 4, REG_UNSIGNED, REG_RD, REG_ENABLED, &d->address, nullptr);
    item_init(2, &it[2], (p + "Desc").c_str(), 256, REG_STRING, REG_RD, REG_ENABLED, d->desc, nullptr);
    d->index = (*counter)++;
    d->address = address;
    std::snprintf(d->desc, sizeof d->desc, format, number, address);
    return log_data(o);
}

int add_floppy(int type) {
    registry_object *o = numbered("floppyDisk", g_floppy, sizeof(floppy_data), 2);
    if (!o) return -1;
    auto *d = data_of<floppy_data>(o);
    item_init(0, &o->items[0], "vnlSeFloppyDiskIndex", 4, REG_SIGNED, REG_RD, REG_ENABLED, &d->index, nullptr);
    item_init(1, &o->items[1], "vnlSeFloppyDiskType", 4, REG_SIGNED, REG_RD, REG_ENABLED, &d->type, nullptr);
    d->index = g_floppy++;
    d->type = type;
    return log_data(o);
}

int add_fixed_disk(int position, int type) {
    unsigned char entry[16];
    if (get_phys_bytes(kDiskTable + 16ul * static_cast<unsigned long>(type - 1), sizeof entry, entry) != 0) return -1;
    const long cylinders = entry[0] | entry[1] << 8, heads = entry[2], sectors = entry[14];
    const long capacity = disk_capacity_mb(cylinders, heads, sectors);
    if (capacity == 0) return -1;
    registry_object *o = numbered("fixedDisk", position, sizeof(fixed_disk_data), 6);
    if (!o) return -1;
    auto *d = data_of<fixed_disk_data>(o);
    const char *names[] = {"vnlSeFixedDiskIndex", "vnlSeFixedDiskType", "vnlSeFixedDiskCyls",
                           "vnlSeFixedDiskHeads", "vnlSeFixedDiskSectors", "vnlSeFixedDiskCapacity"};
    void *values[] = {&d->index, &d->type, &d->cylinders, &d->heads, &d->sectors, &d->capacity};
    for (int i = 0; i < 6; ++i)
        item_init(i, &o->items[i], names[i], 4, REG_SIGNED, REG_RD, REG_ENABLED, values[i], nullptr);
    d->index = position;
    d->type = type;
    d->cylinders = cylinders;
    d->heads = heads;
    d->sectors = sectors;
    d->capacity = capacity;
    return log_data(o);
}

}  // namespace

int add_serial_port(int com, unsigned address) {
    return add_port("serial", "vnlSeSerialPort", STDEQ_SERIAL_PORT, &g_serial, com, address);
}

int add_parallel_port(int lpt, unsigned address) {
    return add_port("parallel", "vnlSeParallelPort", STDEQ_PARALLEL_PORT, &g_parallel, lpt, address);
}

int add_usb_port(int index, int type) {
    registry_object *o = numbered("usb", index, sizeof(usb_data), 2);
    if (!o) return -1;
    auto *d = data_of<usb_data>(o);
    item_init(0, &o->items[0], "vnlSeUSBPortIndex", 4, REG_SIGNED, REG_RD, REG_ENABLED, &d->index, nullptr);
    item_init(1, &o->items[1], "vnlSeUSBPortType", 4, REG_SIGNED, REG_RD, REG_ENABLED, &d->type, nullptr);
    d->index = index;
    d->type = type;
    return log_data(o);
}

int do_ports() {
    unsigned char bda[257];
    if (get_phys_bytes(kBiosDataArea, sizeof bda, bda) != 0) return -1;
    auto word = [&](int at) { return static_cast<unsigned>(bda[at] | bda[at + 1] << 8); };
    for (int lpt = 1; lpt <= 3; ++lpt)
        if (unsigned a = word(8 + 2 * (lpt - 1)); a != 0 && add_parallel_port(lpt, a) != 0) return -1;
    for (int com = 1; com <= 4; ++com) {
        unsigned a = word(2 * (com - 1));
        if ((com == 1 || a != 0) && add_serial_port(com, a) != 0) return -1;
    }
    return 0;
}

int do_diskettes() {
    const int b = get_byte(0x10);
    if (b < 0) return -1;
    if ((b >> 4) && add_floppy((b >> 4) + 1) != 0) return -1;
    if ((b & 0x0F) && add_floppy((b & 0x0F) + 1) != 0) return -1;
    return 0;
}

int do_fixed_disks() {
    const int high = get_byte(0x12), low = get_byte(0x12);
    if (high < 0 || low < 0) return -1;
    int types[4] = {high >> 4, low & 0x0F, 0, 0};
    for (int i = 0; i < 2; ++i)
        if (types[i] == 15) {
            types[i] = get_byte(i == 0 ? 0x19 : 0x1A);
            if (types[i] < 0) return -1;
        }
    types[2] = get_byte(0x1B);
    types[3] = get_byte(0x1C);
    if (types[2] < 0 || types[3] < 0) return -1;
    for (int position = 0; position < 4; ++position)
        if (types[position] != 0 && add_fixed_disk(position, types[position]) != 0) return -1;
    return 0;
}
