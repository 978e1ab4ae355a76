#pragma once
// The language of the host's texts changed while it runs, as the language service does it: gettext is pointed at
// the tests' own small catalog (MIREO_TEST_LOCALE, compiled from tests/host/data/), the language is chosen with
// LANGUAGE, gettext's cache is dropped, and the host's listeners are told; back to the language of before as it
// goes.

#include <libintl.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/i18n.hpp"

// gettext's count of catalog changes: a change drops the translations it has looked up so far.
extern "C" int _nl_msg_cat_cntr;

namespace mireo::testing {

class LanguageSwitch {
public:
    explicit LanguageSwitch(const char* language) {
        if (const char* before = std::getenv("LANGUAGE")) before_ = before;
        // gettext reads LANGUAGE only where the messages' locale is not plain "C".
        const char* messages = std::setlocale(LC_MESSAGES, nullptr);
        if (!messages || !std::strcmp(messages, "C") || !std::strcmp(messages, "POSIX"))
            std::setlocale(LC_MESSAGES, "C.UTF-8");
        bindtextdomain(host::text_domain, MIREO_TEST_LOCALE);
        bind_textdomain_codeset(host::text_domain, "UTF-8");
        to(language);
    }
    // Back to the language of before.
    ~LanguageSwitch() {
        if (before_.empty())
            unsetenv("LANGUAGE");
        else
            setenv("LANGUAGE", before_.c_str(), 1);
        changed();
    }
    LanguageSwitch(const LanguageSwitch&) = delete;
    LanguageSwitch& operator=(const LanguageSwitch&) = delete;

    // "en" (a language of no catalog) is the English sources.
    void to(const char* language) {
        setenv("LANGUAGE", language, 1);
        changed();
    }

private:
    static void changed() {
        ++_nl_msg_cat_cntr;
        host::tell_language_changed();
    }

    std::string before_;
};

}  // namespace mireo::testing
