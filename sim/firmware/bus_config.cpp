// EISA configuration and PCI BIOS answers of the simulated firmware.
#include "sim/firmware/bus_config.h"

#include <cstring>
#include <dirent.h>
#include <fstream>
#include <stdexcept>
#include <string>

#include "sim/firmware/firmware.h"
#include "sim/profile.h"

namespace sim {

namespace {

// Answers EISA configuration and PCI BIOS calls from tables built out of a JSON profile. load
// turns the profile into ready 320-byte EISA function blocks, 64-byte PCI headers and 16-byte
// routing entries, and throws on entries that fail its checks. It has to run before eisa and pci,
// which read those tables without changing them. Both take the function number from AX, leave
// their results in the register image or in the caller's buffer, and return false for numbers they
// do not handle.
constexpr std::uint8_t kEmpty = 0x83, kInvalidSlot = 0x80, kInvalidFunction = 0x81;
constexpr std::uint8_t kBadRegister = 0x87, kBufferTooSmall = 0x89, kDeviceNotFound = 0x86;

std::uint32_t num(const nlohmann::json &j, const char *key, std::uint32_t dflt) {
    return j.contains(key) ? static_cast<std::uint32_t>(profile_number(j[key], key)) : dflt;
}

void set_ah(RomRegs &r, std::uint8_t ah) {
    // Just bits 8 to 15 change: 0xD881 with status 0x83 becomes 0x8381. Status and carry are set
    // together, so a nonzero status always comes with carry set and zero clears it.
    r.eax = (r.eax & 0xFFFF00FF) | std::uint32_t(ah) << 8;
    if (ah) r.eflags |= ROM_CARRY;
    else r.eflags &= ~ROM_CARRY;
}

// Entries of one list: the "more" bit (bit 7 of byte 0) on all but the last.
void put_list(std::array<std::uint8_t, 320> &b, const nlohmann::json &list, int start, int size, int max, bool keep) {
    int n = 0;
    for (auto &e : list) {
        // The limit keeps a list inside its area of the block: nine memory entries of 7 bytes from
        // 115 end at 178, where the irq list starts.
        if (n >= max) throw std::runtime_error("too many EISA entries in a list");
        std::vector<std::uint8_t> bytes = hex_bytes(e.get<std::string>());
        // An exact length is required, because the entries are laid end to end and the first byte
        // is edited below.
        if (static_cast<int>(bytes.size()) != size) throw std::runtime_error("an EISA entry has the wrong length");
        // With keep, bytes go in as the profile gives them. Otherwise bit 7 is cleared first, so
        // one set in the profile's last entry cannot make the list seem to go on.
        if (!keep) {
            bytes[0] = static_cast<std::uint8_t>(bytes[0] & 0x7F);
            if (n + 1 < static_cast<int>(list.size())) bytes[0] |= 0x80;
        }
        std::memcpy(b.data() + start + size * n, bytes.data(), bytes.size());
        ++n;
    }
}

std::array<std::uint8_t, 320> function_block(const nlohmann::json &f, const std::array<std::uint8_t, 4> &id) {
    std::array<std::uint8_t, 320> b{};
    // A raw block replaces all the other keys, the slot id included. A shorter one is filled up
    // with zeros.
    if (f.contains("block")) {
        std::vector<std::uint8_t> raw = hex_bytes(f["block"].get<std::string>());
        if (raw.size() > b.size()) throw std::runtime_error("an EISA function block has 320 bytes");
        std::memcpy(b.data(), raw.data(), raw.size());
        return b;
    }
    std::memcpy(b.data(), id.data(), 4);
    if (f.contains("revision")) {
        // The pair is stored in reverse: [1, 2] puts 1 in byte 7 and 2 in byte 6.
        b[7] = static_cast<std::uint8_t>(profile_number(f["revision"][0], "revision"));
        b[6] = static_cast<std::uint8_t>(profile_number(f["revision"][1], "revision"));
    }
    if (f.contains("selections")) {
        std::vector<std::uint8_t> s = hex_bytes(f["selections"].get<std::string>());
        // Cut at 26 bytes, so the copy from 8 ends before byte 34, which holds the info bits.
        std::memcpy(b.data() + 8, s.data(), std::min<std::size_t>(s.size(), 26));
    }
    std::uint8_t info = 0;
    if (f.contains("type")) {
        const std::string t = f["type"].get<std::string>();
        // At most 79 characters from byte 35 leave byte 114 zero, so the text stays terminated.
        std::memcpy(b.data() + 35, t.data(), std::min<std::size_t>(t.size(), 79));
        info |= 1;
    }
    const bool keep = f.value("keep_bits", false);
    // Free-form data and the lists share the bytes from 115 on, so a function has one or the
    // other; "free" wins when both are given. The length byte at 115 plus 204 data bytes end
    // exactly at 320.
    if (f.contains("free")) {
        std::vector<std::uint8_t> d = hex_bytes(f["free"].get<std::string>());
        if (d.size() > 204) throw std::runtime_error("EISA free-form data holds at most 204 bytes");
        b[115] = static_cast<std::uint8_t>(d.size());
        std::memcpy(b.data() + 116, d.data(), d.size());
        info |= 0x40;
    } else {
        // The lists lie back to back: irq from 178 to 192, dma to 200, port to 260. Each one
        // present sets its own bit in info, even when the list is empty.
        if (f.contains("memory")) put_list(b, f["memory"], 115, 7, 9, keep), info |= 0x02;
        if (f.contains("irq")) put_list(b, f["irq"], 178, 2, 7, keep), info |= 0x04;
        if (f.contains("dma")) put_list(b, f["dma"], 192, 2, 4, keep), info |= 0x08;
        if (f.contains("port")) put_list(b, f["port"], 200, 3, 20, keep), info |= 0x10;
        if (f.contains("init")) {
            std::vector<std::uint8_t> d = hex_bytes(f["init"].get<std::string>());
            // 260 plus 60 is 320, the end of the block.
            if (d.size() > 60) throw std::runtime_error("EISA initialisation entries hold at most 60 bytes");
            std::memcpy(b.data() + 260, d.data(), d.size());
            info |= 0x20;
        }
    }
    if (f.value("disabled", false)) info |= 0x80;
    b[34] = info;
    return b;
}

std::uint32_t le32(const std::uint8_t *p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
void set32(std::uint8_t *p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

BusConfig::PciFunction pci_function(const nlohmann::json &f) {
    BusConfig::PciFunction p;
    p.bus = static_cast<int>(num(f, "bus", 0));
    p.device = static_cast<int>(num(f, "device", 0));
    p.function = static_cast<int>(num(f, "function", 0));
    // The upper limits match the 8, 5 and 3 bits in which pci receives bus, device and function.
    if (p.bus > 255 || p.device > 31 || p.function > 7) throw std::runtime_error("a PCI address is out of range");
    auto &h = p.header;
    if (f.contains("header")) {
        std::vector<std::uint8_t> raw = hex_bytes(f["header"].get<std::string>());
        // Bytes past 64 are dropped. The named keys below are applied afterwards and overwrite
        // single fields of a raw header.
        std::memcpy(h.data(), raw.data(), std::min<std::size_t>(raw.size(), 64));
    }
    auto put16 = [&](int at, std::uint32_t v) {
        h[at] = static_cast<std::uint8_t>(v);
        h[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    // The defaults are for a function described without a raw header. With one, its own vendor,
    // device and command stay unless the key is given.
    if (f.contains("vendor") || !f.contains("header")) put16(0, num(f, "vendor", 0x8086));
    if (f.contains("device_id") || !f.contains("header")) put16(2, num(f, "device_id", 0x1000));
    if (f.contains("command") || !f.contains("header")) put16(4, num(f, "command", 3));
    if (f.contains("revision")) h[8] = static_cast<std::uint8_t>(num(f, "revision", 0));
    if (f.contains("class")) {
        const std::uint32_t c = num(f, "class", 0);
        // Stored low byte first: 0x010203 gives 03, 02, 01 in bytes 9 to 11.
        h[9] = static_cast<std::uint8_t>(c);
        h[10] = static_cast<std::uint8_t>(c >> 8);
        h[11] = static_cast<std::uint8_t>(c >> 16);
    }
    if (f.contains("header_type")) h[14] = static_cast<std::uint8_t>(num(f, "header_type", 0));
    if (f.contains("bars")) {
        int i = 0;
        for (auto &v : f["bars"]) {
            // Six values of 4 bytes from offset 16 end at 40; a seventh would run into the fields
            // after them.
            if (i >= 6) throw std::runtime_error("a PCI function has six base addresses");
            set32(h.data() + 16 + 4 * i++, static_cast<std::uint32_t>(profile_number(v, "bar")));
        }
    }
    if (f.contains("secondary")) h[25] = static_cast<std::uint8_t>(num(f, "secondary", 0));
    if (f.contains("subordinate")) h[26] = static_cast<std::uint8_t>(num(f, "subordinate", 0));
    if (f.contains("primary")) h[24] = static_cast<std::uint8_t>(num(f, "primary", 0));
    if (f.contains("subsystem")) set32(h.data() + 44, num(f, "subsystem", 0));
    if (f.contains("rom")) set32(h.data() + 48, num(f, "rom", 0));
    if (f.contains("irq")) h[60] = static_cast<std::uint8_t>(num(f, "irq", 0));
    return p;
}

// The host's functions of domain 0 and a routing entry per device.
void host_functions(std::vector<BusConfig::PciFunction> &out, std::vector<std::array<std::uint8_t, 16>> &routing) {
    DIR *d = opendir("/sys/bus/pci/devices");
    // On a host without this directory both lists are left as they were, and loading goes on.
    if (!d) return;
    while (dirent *e = readdir(d)) {
        unsigned domain, bus, dev, fn;
        // The name carries the address in hex: "0000:03:1f.2" is bus 3, device 31, function 2.
        // Names of another form, such as "." and "..", are skipped, and so are other domains, for
        // which the calls have no field.
        if (std::sscanf(e->d_name, "%x:%x:%x.%x", &domain, &bus, &dev, &fn) != 4 || domain != 0) continue;
        std::ifstream in(std::string("/sys/bus/pci/devices/") + e->d_name + "/config", std::ios::binary);
        BusConfig::PciFunction p;
        p.bus = static_cast<int>(bus);
        p.device = static_cast<int>(dev);
        p.function = static_cast<int>(fn);
        // A device whose first 64 bytes cannot be read is left out of both lists.
        if (!in.read(reinterpret_cast<char *>(p.header.data()), 64)) continue;
        out.push_back(p);
        bool listed = false;
        // The shift drops the function number, so functions 0 and 1 of one device share a single
        // routing entry.
        for (auto &r : routing) listed = listed || (r[0] == bus && (r[1] >> 3) == dev);
        if (!listed) {
            std::array<std::uint8_t, 16> r{};
            r[0] = static_cast<std::uint8_t>(bus);
            r[1] = static_cast<std::uint8_t>(dev << 3);
            routing.push_back(r);
        }
    }
    closedir(d);
}

}  // namespace

std::array<std::uint8_t, 4> eisa_compressed_id(const std::string &t) {
    if (t.size() != 7) throw std::runtime_error("an EISA id has three letters and four hex digits: " + t);
    auto letter = [&](char c) -> unsigned {
        if (c < 'A' || c > 'Z') throw std::runtime_error("an EISA id begins with three capitals: " + t);
        // 'A' becomes 1 and 'Z' 26, so each letter fits in five bits.
        return static_cast<unsigned>(c - 0x40);
    };
    const unsigned a = letter(t[0]), b = letter(t[1]), c = letter(t[2]);
    const std::vector<std::uint8_t> n = hex_bytes(t.substr(3));
    // Three letters of five bits fill the low 15 bits of two bytes, high part first. "ABC" is 1,
    // 2, 3: the first byte is 1 << 2 | 2 >> 3 = 0x04, the second 2 << 5 | 3 = 0x43. The bytes of
    // the hex digits follow.
    return {static_cast<std::uint8_t>(a << 2 | b >> 3), static_cast<std::uint8_t>((b & 7) << 5 | c), n[0], n[1]};
}

void BusConfig::load(const nlohmann::json &p) {
    if (p.contains("eisa")) {
        const auto &e = p["eisa"];
        if (e.contains("slots"))
            for (auto &s : e["slots"]) {
                EisaSlot slot;
                const int n = static_cast<int>(num(s, "slot", 0));
                // The slot is looked up later by the low byte of ECX, so a higher number could
                // never be asked for.
                if (n > 255) throw std::runtime_error("EISA slots are 0 to 255");
                slot.status = static_cast<std::uint8_t>(num(s, "status", 0));
                slot.flags = static_cast<std::uint8_t>(num(s, "flags", 0));
                slot.revision = static_cast<std::uint16_t>(num(s, "revision", 0));
                slot.checksum = static_cast<std::uint16_t>(num(s, "checksum", 0));
                if (s.contains("id")) slot.id = eisa_compressed_id(s["id"].get<std::string>());
                // Applied after "id", so the raw bytes win when both are present.
                if (s.contains("id_hex")) {
                    std::vector<std::uint8_t> raw = hex_bytes(s["id_hex"].get<std::string>());
                    std::memcpy(slot.id.data(), raw.data(), std::min<std::size_t>(raw.size(), 4));
                }
                // The id must be settled by now, because function_block copies it into each block
                // it builds.
                if (s.contains("functions"))
                    for (auto &f : s["functions"]) slot.functions.push_back(function_block(f, slot.id));
                // A slot number given twice keeps the later entry.
                eisa_[n] = std::move(slot);
            }
        if (e.contains("name_board")) {
            const auto &nb = e["name_board"];
            EisaSlot slot;
            slot.id = {0, 0, 0xFE, 0x00};
            int highest = -1;
            std::map<int, std::string> names;
            if (nb.contains("names"))
                for (auto it = nb["names"].begin(); it != nb["names"].end(); ++it) {
                    const int k = std::stoi(it.key());
                    names[k] = it.value().get<std::string>();
                    highest = std::max(highest, k);
                }
            // A function's number is its position in the vector, so gaps between the keys need
            // blocks too. Names for 0 and 2 give three functions, the middle one with plain "BRD"
            // as its type.
            for (int i = 0; i <= highest; ++i) {
                std::array<std::uint8_t, 320> b{};
                const std::string t = names.count(i) ? "BRD->" + names[i] : "BRD";
                std::memcpy(b.data() + 35, t.data(), std::min<std::size_t>(t.size(), 79));
                // The same bit function_block sets when a type string is present.
                b[34] = 1;
                slot.functions.push_back(b);
            }
            // Stored after the list above, so it replaces a slot configured there under the same
            // number.
            eisa_[static_cast<int>(num(nb, "slot", 16))] = std::move(slot);
        }
    }
    if (p.contains("pci")) {
        const auto &c = p["pci"];
        // With "host" set, the profile's own "functions" and "routing" are not read.
        if (c.value("host", false)) {
            host_functions(pci_, routing_);
        } else {
            if (c.contains("functions"))
                for (auto &f : c["functions"]) pci_.push_back(pci_function(f));
            if (c.contains("routing"))
                for (auto &e : c["routing"]) {
                    std::array<std::uint8_t, 16> r{};
                    r[0] = static_cast<std::uint8_t>(num(e, "bus", 0));
                    // Device in the upper five bits, function in the lower three: device 4,
                    // function 1 is 0x21.
                    r[1] = static_cast<std::uint8_t>(num(e, "device", 0) << 3 | num(e, "function", 0));
                    r[14] = static_cast<std::uint8_t>(num(e, "slot", 0));
                    routing_.push_back(r);
                }
        }
    }
}

bool BusConfig::eisa(RomRegs &r) {
    const std::uint16_t fn = static_cast<std::uint16_t>(r.eax);
    // The registers are still untouched here, so the caller gets them back as they came.
    if (fn != 0xD880 && fn != 0xD881) return false;
    const int slot = static_cast<int>(r.ecx & 0xFF);
    auto it = eisa_.find(slot);
    if (it == eisa_.end()) {
        // A slot missing from the profile counts as empty below 16 and as invalid from 16 up.
        set_ah(r, slot < 16 ? kEmpty : kInvalidSlot);
        return true;
    }
    const EisaSlot &s = it->second;
    // A nonzero status in the profile makes both calls fail with that value, whatever else the
    // slot holds.
    if (s.status) {
        set_ah(r, s.status);
        return true;
    }
    if (fn == 0xD880) {
        // The upper halves of the registers are kept throughout. The flags land in AL, and set_ah
        // below fills in AH, so it has to come after this line.
        r.eax = (r.eax & 0xFFFF0000) | s.flags;
        r.ebx = (r.ebx & 0xFFFF0000) | s.revision;
        r.ecx = (r.ecx & 0xFFFF0000) | s.checksum;
        std::uint8_t info = 0;
        // DL gets the union of the info bytes, so a caller can tell which kinds of data the slot
        // has without reading each block.
        for (auto &f : s.functions) info |= f[34];
        // The count goes in DH: three functions with a union of 0x13 give DX 0x0313.
        r.edx = (r.edx & 0xFFFF0000) | std::uint32_t(s.functions.size()) << 8 | info;
        // The id's first byte goes in the low half: bytes 04 43 give SI 0x4304, and the last two
        // go to DI the same way.
        r.esi = (r.esi & 0xFFFF0000) | std::uint32_t(s.id[1]) << 8 | s.id[0];
        r.edi = (r.edi & 0xFFFF0000) | std::uint32_t(s.id[3]) << 8 | s.id[2];
        set_ah(r, 0);
        return true;
    }
    const std::size_t f = (r.ecx >> 8) & 0xFF;
    // ESI is used as an address in this process, so the caller's buffer has to lie where 32 bits
    // can reach it and have room for 320 bytes.
    auto *block = reinterpret_cast<std::uint8_t *>(static_cast<std::uintptr_t>(r.esi));
    if (f >= s.functions.size() || !block) {
        set_ah(r, kInvalidFunction);
        return true;
    }
    std::memcpy(block, s.functions[f].data(), 320);
    set_ah(r, 0);
    return true;
}

bool BusConfig::pci(RomRegs &r) {
    const std::uint16_t fn = static_cast<std::uint16_t>(r.eax);
    switch (fn) {
    case 0xB101: {
        int last = 0;
        // The highest bus number in the table goes back in CL; it stays 0 when there are no
        // functions.
        for (auto &p : pci_) last = std::max(last, p.bus);
        r.edx = 0x20494350;   // "PCI "
        r.ebx = (r.ebx & 0xFFFF0000) | 0x0210;
        r.ecx = (r.ecx & 0xFFFFFF00) | static_cast<std::uint32_t>(last);
        r.eax = (r.eax & 0xFFFF0000) | 0x01;
        set_ah(r, 0);
        return true;
    }
    case 0xB109:
    case 0xB10A: {
        const int bus = (r.ebx >> 8) & 0xFF, devfn = r.ebx & 0xFF;
        const unsigned reg = r.edi & 0xFFFF;
        // 0xB109 reads a word and needs an even offset, 0xB10A a doubleword and a multiple of 4.
        // On a bad offset ECX is left alone.
        if (reg > 252 || reg % (fn == 0xB109 ? 2 : 4)) {
            set_ah(r, kBadRegister);
            return true;
        }
        // An address with no function reads as all ones and still succeeds, which is how a bus
        // scan sees an absent device. For a function that exists, offsets from 64 up read as 0,
        // since the table keeps just the header.
        std::uint32_t v = 0xFFFFFFFF;
        for (auto &p : pci_)
            if (p.bus == bus && p.device == devfn >> 3 && p.function == (devfn & 7))
                v = reg < 64 ? le32(p.header.data() + (reg & ~3u)) : 0;
        if (fn == 0xB109) {
            // The doubleword around the offset was fetched, so the upper word is shifted down:
            // offset 6 reads bytes 4 to 7 and shifts by 16.
            v = (v >> (8 * (reg & 2))) & 0xFFFF;
            r.ecx = (r.ecx & 0xFFFF0000) | v;
        } else {
            r.ecx = v;
        }
        set_ah(r, 0);
        return true;
    }
    case 0xB10E: {
        auto *d = reinterpret_cast<std::uint8_t *>(static_cast<std::uintptr_t>(r.edi));
        if (!d) {
            set_ah(r, kDeviceNotFound);
            return true;
        }
        // The caller's size shares these two bytes with the answer, so it is read before the
        // needed size is written over it.
        const std::uint16_t size = static_cast<std::uint16_t>(d[0] | d[1] << 8);
        const std::size_t need = routing_.size() * 16;
        // Written even when the call then fails, so a caller can ask with size 0, learn the need
        // and try again: three entries need 48 bytes.
        d[0] = static_cast<std::uint8_t>(need);
        d[1] = static_cast<std::uint8_t>(need >> 8);
        if (size < need) {
            set_ah(r, kBufferTooSmall);
            return true;
        }
        // The buffer's address follows the size at offset 2. le32 puts it together byte by byte,
        // so the structure needs no alignment.
        auto *out = reinterpret_cast<std::uint8_t *>(static_cast<std::uintptr_t>(le32(d + 2)));
        if (!out) {
            set_ah(r, kDeviceNotFound);
            return true;
        }
        for (std::size_t i = 0; i < routing_.size(); ++i) std::memcpy(out + 16 * i, routing_[i].data(), 16);
        r.ebx = (r.ebx & 0xFFFF0000);   // no IRQs dedicated to PCI
        set_ah(r, 0);
        return true;
    }
    default:
        return false;
    }
}

}  // namespace sim
