// Serial and parallel ports of the BIOS data area, the diskette drives and
// fixed disks of the CMOS, and the USB port objects.
#include "agents/server/stdeq/stdeq_objects.h"

#include "agents/server/common/hwaccess.h"
#include "framework/registry.h"

#include <cstdio>
#include <cstring>

namespace {

// Physical address of the words do_ports decodes: four serial port addresses from offset 0, then
// three parallel ones from offset 8.
constexpr unsigned long kBiosDataArea = 0x400;
constexpr unsigned long kDiskTable = 0xFE401;   // the BIOS fixed disk parameter table, 16 bytes a type

// Index the next object of each kind will get. Serial and parallel count from 1, diskettes from 0,
// and the counts carry on across calls.
int g_serial = 1, g_parallel = 1, g_floppy = 0;

constexpr object_item kSerialItems[] = {
    {"vnlSeSerialPortIndex", 4, REG_SIGNED},
    {"vnlSeSerialPortAddr", 4, REG_UNSIGNED},
    {"vnlSeSerialPortDesc", 256, REG_STRING}};
constexpr object_item kParallelItems[] = {
    {"vnlSeParallelPortIndex", 4, REG_SIGNED},
    {"vnlSeParallelPortAddr", 4, REG_UNSIGNED},
    {"vnlSeParallelPortDesc", 256, REG_STRING}};
constexpr object_item kFloppyItems[] = {{"vnlSeFloppyDiskIndex", 4, REG_SIGNED}, {"vnlSeFloppyDiskType", 4, REG_SIGNED}};
constexpr object_item kFixedDiskItems[] = {
    {"vnlSeFixedDiskIndex", 4, REG_SIGNED}, {"vnlSeFixedDiskType", 4, REG_SIGNED},
    {"vnlSeFixedDiskCyls", 4, REG_SIGNED},  {"vnlSeFixedDiskHeads", 4, REG_SIGNED},
    {"vnlSeFixedDiskSectors", 4, REG_SIGNED}, {"vnlSeFixedDiskCapacity", 4, REG_SIGNED}};
constexpr object_item kUsbItems[] = {{"vnlSeUSBPortIndex", 4, REG_SIGNED}, {"vnlSeUSBPortType", 4, REG_SIGNED}};

// N is deduced from the array, so the item table reaches make_inventory_object with its true
// length.
template <std::size_t N>
registry_object *numbered(const char *kind, int n, long data_size, const object_item (&items)[N]) {
    char name[32];
    std::snprintf(name, sizeof name, "%s.%d", kind, n);
    return make_inventory_object(name, data_size, items);
}

// The counter gives the object's name and index, while number is the port number shown in the
// description. The two differ after a gap: with LPT1 absent and LPT2 at 0x278, the object is
// parallel.1 but its text is formatted with 2.
int add_port(const char *kind, const object_item (&items)[3], const char *format, int *counter, int number,
             unsigned address) {
    registry_object *o = numbered(kind, *counter, sizeof(port_data), items);
    if (!o) return -1;
    auto *d = data_of<port_data>(o);
    // Advanced only once the object exists, so a failed creation does not use up an index.
    d->index = (*counter)++;
    d->address = address;
    std::snprintf(d->desc, sizeof d->desc, format, number, address);
    return log_data(o);
}

int add_floppy(int type) {
    registry_object *o = numbered("floppyDisk", g_floppy, sizeof(floppy_data), kFloppyItems);
    if (!o) return -1;
    auto *d = data_of<floppy_data>(o);
    d->index = g_floppy++;
    d->type = type;
    return log_data(o);
}

int add_fixed_disk(int position, int type) {
    unsigned char entry[16];
    // Type numbers start at 1: type 1 reads 0xFE401, type 2 reads 0xFE411. The caller must filter
    // out type 0, which would point below the table.
    if (get_phys_bytes(kDiskTable + 16ul * static_cast<unsigned long>(type - 1), sizeof entry, entry) != 0) return -1;
    // The cylinder count is low byte first: 0x32, 0x01 gives 0x0132, or 306.
    const long cylinders = entry[0] | entry[1] << 8, heads = entry[2], sectors = entry[14];
    const long capacity = disk_capacity_mb(cylinders, heads, sectors);
    // Checked before the object is made, so an unusable table entry leaves no half-filled disk
    // behind.
    if (capacity == 0) return -1;
    registry_object *o = numbered("fixedDisk", position, sizeof(fixed_disk_data), kFixedDiskItems);
    if (!o) return -1;
    auto *d = data_of<fixed_disk_data>(o);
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
    return add_port("serial", kSerialItems, STDEQ_SERIAL_PORT, &g_serial, com, address);
}

int add_parallel_port(int lpt, unsigned address) {
    return add_port("parallel", kParallelItems, STDEQ_PARALLEL_PORT, &g_parallel, lpt, address);
}

int add_usb_port(int index, int type) {
    registry_object *o = numbered("usb", index, sizeof(usb_data), kUsbItems);
    if (!o) return -1;
    auto *d = data_of<usb_data>(o);
    d->index = index;
    d->type = type;
    return log_data(o);
}

int do_ports() {
    unsigned char bda[257];
    if (get_phys_bytes(kBiosDataArea, sizeof bda, bda) != 0) return -1;
    // Joins two bytes low byte first: F8 03 becomes 0x3F8.
    auto word = [&](int at) { return static_cast<unsigned>(bda[at] | bda[at + 1] << 8); };
    for (int lpt = 1; lpt <= 3; ++lpt)
        if (unsigned a = word(8 + 2 * (lpt - 1)); a != 0 && add_parallel_port(lpt, a) != 0) return -1;
    for (int com = 1; com <= 4; ++com) {
        unsigned a = word(2 * (com - 1));
        // COM1 gets an object even when its address word is 0; the other ports are skipped at 0.
        if ((com == 1 || a != 0) && add_serial_port(com, a) != 0) return -1;
    }
    return 0;
}

int do_diskettes() {
    const int b = get_byte(0x10);
    if (b < 0) return -1;
    // Each half of the byte is one drive, 0 meaning none, and the stored type is one higher: 0x40
    // gives a single diskette of type 5.
    if ((b >> 4) && add_floppy((b >> 4) + 1) != 0) return -1;
    if ((b & 0x0F) && add_floppy((b & 0x0F) + 1) != 0) return -1;
    return 0;
}

int do_fixed_disks() {
    const int high = get_byte(0x12), low = get_byte(0x12);
    if (high < 0 || low < 0) return -1;
    // The first two types share one byte, high half first. A half can hold no more than 15, so 15
    // means that the real type is in a byte of its own, 0x19 or 0x1A.
    int types[4] = {high >> 4, low & 0x0F, 0, 0};
    for (int i = 0; i < 2; ++i)
        if (types[i] == 15) {
            types[i] = get_byte(i == 0 ? 0x19 : 0x1A);
            if (types[i] < 0) return -1;
        }
    types[2] = get_byte(0x1B);
    types[3] = get_byte(0x1C);
    if (types[2] < 0 || types[3] < 0) return -1;
    // An empty position is skipped without renumbering, so a disk keeps its position as its index.
    for (int position = 0; position < 4; ++position)
        if (types[position] != 0 && add_fixed_disk(position, types[position]) != 0) return -1;
    return 0;
}
