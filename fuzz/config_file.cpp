// The managers' configuration parser, one file kind per build (FUZZ_KIND):
// 1 config, 2 mailcfg (both parse_config), 3 registry.mib.
#include "framework/config/config.h"
#include "framework/config/parse.h"
#include "fuzz/fuzz_support.h"

namespace {

// As the exit hook it runs before the throw unwinds the parser's frames; clearing the pointer
// keeps a closed parse from being closed again.
void close_parse() {
    if (parse_current) parse_close(*parse_current);
    parse_current = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static const char *const names[] = {"", "/etc/netmgt/fuzz/config", "/etc/netmgt/fuzz/mailcfg",
                                         "/etc/netmgt/fuzz/registry.mib"};
    static const std::string path = [] {
        vnl_fuzz::set_exit_hook(close_parse);
        return std::string(names[FUZZ_KIND]);
    }();
    vnl_fuzz::put_file(path, data, size);  // read back through $VARNEL_ROOT
    try {
        // Declared inside the try, so the wrapper is disarmed by the time the handler runs.
        vnl_fuzz::exit_guard guard;
        if (FUZZ_KIND == 3)
            parse_registry_mib(path.c_str());
        else
            parse_config(path.c_str());
    } catch (const vnl_fuzz::program_end &) {
    }
    // The parser's results are globals, so they are emptied here lest one input's entries reach
    // the next.
    parse_current = nullptr;
    agent_list.clear();
    mail_list.clear();
    registry_mib_rows.clear();
    return 0;
}
