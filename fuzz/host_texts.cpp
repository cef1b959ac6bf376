// The texts the host agent parses (FUZZ_KIND): 1 the mount table, 2 the
// package listing ("pkginfo -x", cut into lines as the agent does) and the
// ROM utility bytes, 3 /proc/stat, 4 /proc/meminfo with the memsize and swap
// outputs, 5 getone's output (the number and the text readings).
#include <cstring>
#include <string>
#include <vector>

#include "agents/server/host/host_groups.h"
#include "framework/util.h"
#include "fuzz/fuzz_support.h"
#include "platform/hostos/meminfo.h"
#include "platform/hostos/metreg.h"
#include "platform/hostos/mnttab.h"

namespace {

void mount_table(const uint8_t *data, std::size_t size) {
    std::string path = vnl_fuzz::put_file("/var/spool/varnel/fuzz/mnttab", data, size);
    FILE *f = mnttab_open(path.c_str());
    if (!f) return;
    struct mnttab m;
    for (int n = 0; n < 10000 && getmntent(f, &m) == 0; ++n) {
        char desc[128];
        filesys_desc(m.mnt_mountp, m.mnt_special, desc, sizeof desc);
        filesys_skipped(m.mnt_fstype);
    }
    std::fclose(f);
}

void package_listing(const std::string &out) {
    std::vector<std::string> lines = pkg_listing_lines(out.c_str());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        int at = pkg_vendor_position(lines[i].c_str());
        if (at < 0) continue;
        std::string name = pkg_mapped_name(lines[i].c_str());
        std::string description(lines[i].c_str() + at);
        std::string version;
        if (i + 1 < lines.size()) pkg_version(lines[++i].c_str(), &version);
    }
    for (const char *name : {"CONFIG", "SYSTEMFERNOK", "OPTIONFERNOK", "DIAGS", "DISKDR"})
        rom_utility_version(reinterpret_cast<const unsigned char *>(out.data()), out.size(), name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string ctext = text.c_str();   // the commands' output as the agent holds it
    switch (FUZZ_KIND) {
    case 1: mount_table(data, size); break;
    case 2: package_listing(ctext); break;
    case 3: mas_parse_stat(text); break;
    case 4: {
        for (const char *key : {"MemTotal", "SwapTotal", "SwapFree", ""}) meminfo_kb(text, key);
        memsize_megabytes(ctext.c_str());
        long long used, available;
        swap_parse(ctext.c_str(), &used, &available);
        break;
    }
    case 5: {
        // As the commands' output is held: up to its first NUL.
        int number;
        getone_parse_integer(ctext, &number);
        getone_parse_integer(ctext, nullptr);
        char value[256];
        for (int room : {int(sizeof value), 1, 0}) getone_parse_text(ctext, value, room);
        break;
    }
    }
    return 0;
}
