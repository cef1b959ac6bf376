// The ASIC, I2C device and CRU models of a machine profile.
#include "sim/asic/asic_models.h"

#include <cstdio>
#include <stdexcept>

#include "sim/profile.h"

#include "sim/tables/fru_builder.h"
#include "sim/tables/nvram_builder.h"

namespace sim {

namespace {

std::uint64_t num(const nlohmann::json &j, const char *what) { return profile_number(j, what); }

// Copies into a container whose size is fixed by the model. Bytes past its end are dropped, and a
// short string changes only the front, so the rest keeps the values the model started with. An
// absent key changes nothing.
template <class Seq>
void fill_from_hex(Seq &to, const nlohmann::json &d, const char *key) {
    if (!d.contains(key)) return;
    const auto bytes = hex_bytes(d[key].get<std::string>());
    for (std::size_t i = 0; i < bytes.size() && i < to.size(); ++i) to[i] = bytes[i];
}

// Applies the profile in an order that matters. A described NVRAM first sizes the reading vectors
// to its channels and temperatures, all zero; explicit hex keys then replace those vectors. With
// three channels, volts and amps get 3 bytes each and calibration 6. Raw nvram_bytes are used only
// when there is no nvram key, and they leave the vector sizes alone, because the image is not
// parsed here.
void configure_dravin(DravinSupply &s, const nlohmann::json &d) {
    if (d.contains("version"))
        s.version = {std::uint8_t(num(d["version"].at(0), "dravin.version")),
                     std::uint8_t(num(d["version"].at(1), "dravin.version"))};
    std::vector<std::uint8_t> image;
    if (d.contains("nvram")) {
        tables::DravinNvram n;
        std::string why;
        if (!tables::dravin_nvram_from_json(d["nvram"], &n, &why)) throw std::runtime_error(why);
        image = tables::dravin_nvram(n);
        s.volts.assign(n.channels.size(), 0);
        s.amps.assign(n.channels.size(), 0);
        s.calibration.assign(2 * n.channels.size(), 0);
        s.temps.assign(n.temps.size(), 0);
    } else if (d.contains("nvram_bytes")) {
        image = hex_bytes(d["nvram_bytes"].get<std::string>());
    }
    for (std::size_t i = 0; i < image.size() && i < s.nvram.size(); ++i) s.nvram[i] = image[i];
    // Unlike fill_from_hex, this replaces the whole vector, so the hex string also decides its
    // length, even where the NVRAM has already set one.
    auto sized = [&](std::vector<std::uint8_t> &v, const char *key) {
        if (d.contains(key)) v = hex_bytes(d[key].get<std::string>());
    };
    fill_from_hex(s.status, d, "status");
    fill_from_hex(s.int_status, d, "int_status");
    fill_from_hex(s.line, d, "line");
    sized(s.volts, "volts");
    sized(s.amps, "amps");
    sized(s.temps, "temps");
    sized(s.calibration, "calibration");
    if (d.contains("duty")) s.duty = std::uint8_t(num(d["duty"], "dravin.duty"));
    const std::string sw = d.value("switch", "in");
    if (sw != "in" && sw != "out") throw std::runtime_error("dravin.switch is in or out");
    // Called even without a switch key, as "in", and only after the status bytes are filled, since
    // the switch position lives in one of them.
    s.set_switch_out(sw == "out");
}

}  // namespace

// Works in three stages: the ASIC with its bus devices, the CRU settings, then the hookup to
// firmware and ports. Profile mistakes inside the first two are thrown and turned into a null
// result with a reason; error may be null if the caller does not want it. A null fw skips only the
// firmware handler. Without an asic key, out->asic stays null and no devices are built, but the
// CRU part still runs. The ASIC callbacks hold a reference to m, so the machine must outlive the
// returned models.
std::unique_ptr<AsicModels> build_asic_models(Machine &m, Firmware *fw, const nlohmann::json &profile,
                                              std::string *error) {
    auto out = std::make_unique<AsicModels>();
    try {
        if (profile.contains("asic")) {
            const auto &a = profile["asic"];
            const std::string g = a.value("generation", "later_b");
            const std::string e = a.value("engines", "pildor");
            // Left unset on purpose of the chain below: each branch either assigns it or throws.
            AsicGeneration gen;
            if (g == "classic")
                gen = AsicGeneration::classic;
            else if (g == "later_a")
                gen = AsicGeneration::later_a;
            else if (g == "later_b")
                gen = AsicGeneration::later_b;
            else
                throw std::runtime_error("unknown asic.generation " + g);
            if (e != "nubrel" && e != "pildor") throw std::runtime_error("unknown asic.engines " + e);
            out->asic = std::make_unique<MgmtAsic>(m.clock, gen, e == "pildor" ? AsicEngines::pildor : AsicEngines::nubrel);
            out->asic->tracing = false;
            out->asic->on_asr_expired = [&m] { m.reset("ASR timer expired"); };
            out->asic->on_write = [&m](const MgmtAsic::Access &w) {
                // Tested before formatting, so register writes cost no text building while the
                // journal does not want them.
                if (!m.journal.wanted("asic")) return;
                char text[64];
                std::snprintf(text, sizeof text, "register %u width %d value 0x%x", w.offset, w.width, w.value);
                m.journal.add("asic", "", text);
            };
            out->asic->on_scan = [&m](int offset, std::uint8_t before, std::uint8_t after) {
                char text[96];
                // The last two numbers split the change by direction: 0x05 to 0x06 reports cleared
                // 0x01 and set 0x02. A write that changes nothing is still journaled, with both at
                // zero.
                std::snprintf(text, sizeof text, "offset %d 0x%02x to 0x%02x cleared 0x%02x set 0x%02x", offset,
                              before, after, before & ~after & 0xFF, after & ~before & 0xFF);
                m.journal.add("scan", "", text);
            };
            if (a.contains("memory") && !out->asic->attach_memory(m.phys, num(a["memory"], "asic.memory")))
                throw std::runtime_error("asic.memory overlaps another region");
            if (a.contains("ports") &&
                !out->asic->attach_ports(m.ports, static_cast<std::uint16_t>(num(a["ports"], "asic.ports"))))
                throw std::runtime_error("asic.ports overlap other ports");
            // ORed in, so the other bits of that byte keep what the ASIC's constructor gave them.
            if (a.value("hot_add", false)) out->asic->windows[2][0x13] |= 0x80;   // memory hot-add configured
            for (const auto &line : a.value("gpi", nlohmann::json::array())) {
                const auto l = num(line, "asic.gpi");
                // Checked on the full 64-bit value, before the cast to int could turn a huge
                // number into a valid line.
                if (l >= 64) throw std::runtime_error("no GPI line " + std::to_string(l));
                out->asic->preset_gpi(static_cast<int>(l), true);
            }
            for (const auto &d : a.value("devices", nlohmann::json::array())) {
                const std::string kind = d.value("kind", "registers");
                const int engine = static_cast<int>(num(d.value("engine", nlohmann::json(0)), "device.engine"));
                // The low bit of a bus-form address is the read/write flag, so it is masked off:
                // 0x59 and 0x58 name the same device. A missing address throws through at(), while
                // most other keys have defaults.
                const auto address = static_cast<std::uint8_t>(num(d.at("address"), "device.address") & 0xFE);
                const auto at = std::make_pair(engine & 1, address);
                if (kind == "lm75") {
                    auto chip = std::make_unique<Lm75>();
                    chip->set_temperature(d.value("degrees", 25));
                    // The bus gets a plain pointer and the map below keeps ownership; the other
                    // chip kinds follow the same pattern. Moving the unique_ptr does not move the
                    // chip, so the pointer given to the bus stays valid for as long as the map
                    // entry holds that chip.
                    out->asic->bus(engine).attach(address, chip.get());
                    out->lm75s[at] = std::move(chip);
                    continue;
                }
                if (kind == "max1617") {
                    auto chip = std::make_unique<Max1617>();
                    chip->set_local(d.value("local", 25));
                    chip->set_remote(d.value("remote", 25));
                    chip->set_open_diode(d.value("open_diode", false));
                    out->asic->bus(engine).attach(address, chip.get());
                    out->max1617s[at] = std::move(chip);
                    // The map lookup creates an empty entry on first use, and the reference lets
                    // the code fill it in place. A second MAX1617 on the same engine finds the
                    // responder already there, so the alert address is attached once per bus.
                    auto &ara = out->alert_responses[engine & 1];
                    if (!ara) {
                        ara = std::make_unique<AlertResponse>();
                        out->asic->bus(engine).attach(AlertResponse::ADDRESS, ara.get());
                    }
                    continue;
                }
                if (kind == "adt7463") {
                    auto chip = std::make_unique<Adt7463>();
                    const auto temps = d.value("temps", nlohmann::json::array());
                    // Entries past the third are ignored, and a shorter list leaves the remaining
                    // channels at the constructor's 30 degrees.
                    for (std::size_t n = 0; n < temps.size() && n < 3; ++n) chip->set_temp(int(n), temps[n].get<int>());
                    if (d.contains("volts12")) chip->set_12v(unsigned(num(d["volts12"], "device.volts12")));
                    out->asic->bus(engine).attach(address, chip.get());
                    out->adt7463s[at] = std::move(chip);
                    continue;
                }
                if (kind == "adt7461") {
                    auto chip = std::make_unique<Adt7461>();
                    // These setters run the chip's limit check, so a profile value above the high
                    // limit of 85 has its alarm bit raised before the first bus access.
                    chip->set_local(d.value("local", 30));
                    chip->set_remote(d.value("remote", 35));
                    chip->set_open_diode(d.value("open_diode", false));
                    out->asic->bus(engine).attach(address, chip.get());
                    out->adt7461s[at] = std::move(chip);
                    continue;
                }
                if (kind == "lorsk") {
                    auto chip = std::make_unique<Lorsk>();
                    chip->set_temp(Lorsk::LOCAL, d.value("local", 30));
                    chip->set_temp(Lorsk::REMOTE1, d.value("remote1", 30));
                    chip->set_temp(Lorsk::REMOTE2, d.value("remote2", 30));
                    if (d.contains("alert_gpi")) {
                        const auto line = num(d["alert_gpi"], "device.alert_gpi");
                        if (line >= 64) throw std::runtime_error("no GPI line " + std::to_string(line));
                        // The callback takes the ASIC's own address rather than a reference to
                        // out, which is a local variable and is gone once the function returns. In
                        // AsicModels the asic member is declared before lorsks, so it is destroyed
                        // after them and the pointer stays valid for the chip's whole life.
                        MgmtAsic *asic = out->asic.get();
                        chip->on_alert = [asic, line](bool on) { asic->set_gpi(int(line), on); };
                    }
                    out->asic->bus(engine).attach(address, chip.get());
                    out->lorsks[at] = std::move(chip);
                    continue;
                }
                if (kind == "adm1029") {
                    auto chip = std::make_unique<Adm1029>();
                    const auto fans = d.value("fans", nlohmann::json::array());
                    // The bound of 8 matters because set_fan keeps only the low three bits of the
                    // slot: a ninth entry would overwrite slot 0. Slots not listed keep their
                    // constructed state.
                    for (std::size_t n = 0; n < fans.size() && n < 8; ++n) {
                        Adm1029::FanState st;
                        if (!Adm1029::fan_state(fans[n].get<std::string>(), &st))
                            throw std::runtime_error("unknown fan state " + fans[n].get<std::string>());
                        chip->set_fan(int(n), st);
                    }
                    const auto temps = d.value("temps", nlohmann::json::array());
                    // Goes through set_temp, so 75 degrees against the default limit of 70 latches
                    // bit 7 of the channel's control register during the build.
                    for (std::size_t n = 0; n < temps.size() && n < 8; ++n) chip->set_temp(int(n), temps[n].get<int>());
                    out->asic->bus(engine).attach(address, chip.get());
                    out->adm1029s[at] = std::move(chip);
                    continue;
                }
                if (kind == "perrix") {
                    const auto fans = d.value("fans", nlohmann::json::array({"ok", "ok"}));
                    // Too many entries are an error here, not dropped as for the ADM1029. The
                    // accepted count sizes the chip, so the loop below needs no further bound.
                    if (fans.size() > 16) throw std::runtime_error("a perrix has at most 16 fan entries");
                    auto chip = std::make_unique<Perrix>(int(fans.size()));
                    for (std::size_t n = 0; n < fans.size(); ++n) {
                        Perrix::FanState st;
                        if (!Perrix::fan_state(fans[n].get<std::string>(), &st))
                            throw std::runtime_error("unknown fan state " + fans[n].get<std::string>());
                        chip->set_fan(int(n), st);
                    }
                    out->asic->bus(engine).attach(address, chip.get());
                    out->perrixes[at] = std::move(chip);
                    continue;
                }
                if (kind == "dravin") {
                    // This model also takes the bus it sits on, so the ASIC must exist first. Its
                    // settings are applied before it is attached.
                    auto chip = std::make_unique<DravinSupply>(&out->asic->bus(engine));
                    configure_dravin(*chip, d);
                    out->asic->bus(engine).attach(address, chip.get());
                    out->dravins[at] = std::move(chip);
                    continue;
                }
                if (kind != "registers" && kind != "eeprom") throw std::runtime_error("unknown device kind " + kind);
                // Both arms convert to a RegisterDevice pointer, so the rest of the branch treats
                // them alike. address_bytes is read only for plain registers; an eeprom ignores
                // it.
                auto dev = kind == "eeprom" ? std::make_unique<Eeprom256>()
                                            : std::make_unique<RegisterDevice>(d.value("address_bytes", 1));
                auto bytes = hex_bytes(d.value("bytes", ""));
                if (d.contains("fru")) {
                    // an IPMI FRU image built from the supply's model, serial and the rest
                    tables::FruImage fru;
                    std::string why;
                    if (kind != "eeprom") throw std::runtime_error("a fru image needs an eeprom device");
                    if (!tables::fru_from_json(d["fru"], &fru, &why)) throw std::runtime_error(why);
                    // Replaces the contents from the bytes key rather than merging with them, so a
                    // device with both keys holds only the FRU image.
                    bytes = tables::fru_image(fru);
                }
                // The register index is one byte, so without the limit of 256 a longer image would
                // wrap round and overwrite register 0 onward.
                for (std::size_t i = 0; i < bytes.size() && i < 256; ++i) dev->reg(static_cast<std::uint8_t>(i)) = bytes[i];
                dev->set_nak(d.value("nak", false));
                out->asic->bus(engine).attach(address, dev.get());
                // Kept in a plain list with no engine or address key. The list may reallocate as
                // it grows, but only the owning pointers move, so the addresses held by the buses
                // remain good.
                out->devices.push_back(std::move(dev));
            }
        }
        if (profile.contains("cru")) {
            const auto &c = profile["cru"];
            if (c.contains("leds")) {
                // Both LED values are required once the key is present: a one-element array throws
                // at the second at() and fails the build.
                out->cru.set_led(0, static_cast<int>(num(c["leds"].at(0), "cru.leds")));
                out->cru.set_led(1, static_cast<int>(num(c["leds"].at(1), "cru.leds")));
            }
            out->cru.indicator = static_cast<std::uint8_t>(num(c.value("indicator", nlohmann::json(0)), "cru.indicator"));
            out->cru.enclosure = static_cast<std::uint8_t>(num(c.value("enclosure", nlohmann::json(0)), "cru.enclosure"));
            out->cru.set_busy(static_cast<int>(num(c.value("busy", nlohmann::json(0)), "cru.busy")));
            if (c.contains("memory")) {
                out->memory.configure(c["memory"]);
                // Only noted here; the memory calls are installed after the try block, once the
                // whole profile has been read.
                out->has_memory = true;
            }
            // Each entry is a function and subfunction pair, so [7, 4] marks function 7,
            // subfunction 4 to answer with the carry set. A pair with one number throws.
            for (const auto &u : c.value("unsupported", nlohmann::json::array()))
                out->cru.set_carry(static_cast<std::uint8_t>(num(u.at(0), "cru.unsupported")),
                                   static_cast<std::uint8_t>(num(u.at(1), "cru.unsupported")), 1);
        }
    } catch (const std::exception &ex) {
        // Catches the JSON library's exceptions as well as the ones thrown above, so a wrong type
        // or a missing required key is reported the same way as an unknown name. Returning null
        // destroys whatever was built so far.
        if (error) *error = ex.what();
        return nullptr;
    }
    // The CRU is completed with its memory calls before the firmware handler is installed. Both
    // objects live inside the heap-allocated AsicModels, so their addresses do not change when out
    // is returned to the caller.
    if (out->has_memory) out->memory.install(out->cru);
    if (fw) out->cru.install(*fw, &m.journal);
    // Claimed even without a cru key or firmware. This failure comes as a false result outside the
    // try block, so the reason is set by hand.
    if (!out->cru.attach_semaphore_port(m.ports)) {
        if (error) *error = "port 0xE1 is claimed twice";
        return nullptr;
    }
    return out;
}

}  // namespace sim
