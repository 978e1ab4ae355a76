/*
 * Answers the help and version options on the terminal or runs the GTK app, and gives the exit
 * status: 0 for an answered option, 2 for an unknown argument, otherwise what the app returns.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include "core/i18n.hpp"
#include "core/identity.hpp"
#include "gtk/gtk_app.hpp"
#include "gtk/interface_language.hpp"

namespace {

// Stays in English here and goes through tr() where it is printed, as a constant is fixed before
// main() starts the interface's language.
constexpr const char* usage_text =
    mireo::host::N_("Usage: mireo [--help | --version]\n"
       "\n"
       "Mireo - AI Avatar Companion: a talking avatar and a chat with your AI agent, in a small window above the\n"
       "others. A second launch shows the running Mireo instead of starting another one.\n"
       "\n"
       "  -h, --help     print this help and exit\n"
       "  -v, --version  print the version and exit\n");

}  // namespace

int main(int argc, char** argv) {
    using namespace mireo::host;
    // The help and the errors below are in the interface's language already.
    gtk::start_interface_language();
    // Each path through the body returns, so the first argument decides alone: `-v --bogus` prints
    // the version, `--bogus -v` returns 2.
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!std::strcmp(arg, "--version") || !std::strcmp(arg, "-v")) {
            std::printf("%s %s\n", std::string(product_name).c_str(), std::string(version).c_str());
            return 0;
        }
        if (!std::strcmp(arg, "--help") || !std::strcmp(arg, "-h")) {
            std::fputs(tr(usage_text).c_str(), stdout);
            return 0;
        }
        std::fprintf(stderr, "%s\n\n%s", fill(tr("mireo: unknown argument '{argument}'"), {{"argument", arg}}).c_str(),
                     tr(usage_text).c_str());
        return 2;
    }
    return gtk::run_main_app();
}
