#pragma once
// The interface's language on Linux: gettext's catalogs from the build tree or where the package puts them, and
// the user's choice kept in $XDG_CONFIG_HOME/mireo/language.ini.

#include <memory>
#include <string>

#include "../core/languages.hpp"

namespace mireo::host::gtk {

// Once per process and before any other thread starts (a second call does nothing): the catalogs bound, the
// desktop's locale read, and the language the kept choice resolves to put in force.
void start_interface_language();

// The interface's language for the host, starting from the kept choice and keeping each new one.
std::unique_ptr<InterfaceLanguage> make_interface_language();

}  // namespace mireo::host::gtk
