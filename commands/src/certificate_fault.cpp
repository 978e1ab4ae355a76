// How a refused server certificate is worded, the same for the HTTP door and the live link: the fault and the
// names a user can recognise (who issued it, whom it is for, when it ran out), read from the certificates the
// server sent.

#include <mireo/commands/trust.hpp>

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>

namespace mireo::commands {
namespace {

using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

// A name is the server's to choose: it is shown cut short, and without characters that would hide or reorder
// the text around it.
constexpr std::size_t kLongestName = 80;
constexpr std::size_t kNamesShown = 4;

Certificate parse(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return Certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free);
}

bool hides_text(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// The text with every character that hides_text() replaced by "?", and every byte that is not UTF-8 too; cut
// after kLongestName characters.
std::string shown(std::string_view utf8) {
    std::string out;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        if (++characters > kLongestName) return out + "…";
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF8 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
        bool whole = length > 0 && i + length <= utf8.size();
        char32_t c = length <= 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; whole && k < length; ++k) {
            const auto next = static_cast<unsigned char>(utf8[i + k]);
            whole = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past Unicode's end are not UTF-8 either.
        whole = whole && !(length == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) &&
                !(length == 4 && (c < 0x10000 || c > 0x10FFFF));
        if (!whole) {
            out += '?';
            ++i;
            continue;
        }
        out += hides_text(c) ? std::string("?") : std::string(utf8.substr(i, length));
        i += length;
    }
    return out;
}

std::optional<std::string> entry_text(const X509_NAME* name, int nid) {
    const int at = X509_NAME_get_index_by_NID(name, nid, -1);
    if (at < 0) return std::nullopt;
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
    if (length < 0) return std::nullopt;
    std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return text;
}

// What a user calls the holder of a distinguished name: its common name, else its organisation, else the whole.
std::string short_name(const X509_NAME* name) {
    if (name == nullptr) return "an unnamed issuer";
    for (int nid : {NID_commonName, NID_organizationName, NID_organizationalUnitName}) {
        if (auto text = entry_text(name, nid); text && !text->empty()) return shown(*text);
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
    if (!out || X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
        return "an unnamed issuer";
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return size > 0 ? shown(std::string_view(data, static_cast<std::size_t>(size))) : "an unnamed issuer";
}

std::string day(const ASN1_TIME* time) {
    std::tm tm{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return "an unreadable date";
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return text;
}

// The names a certificate is for: its DNS names and addresses, else its common name.
std::vector<std::string> names_of(X509* certificate) {
    std::vector<std::string> names;
    using Names = std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)>;
    Names alt(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)),
              &GENERAL_NAMES_free);
    for (int i = 0; alt && i < sk_GENERAL_NAME_num(alt.get()); ++i) {
        const GENERAL_NAME* entry = sk_GENERAL_NAME_value(alt.get(), i);
        if (entry->type == GEN_DNS) {
            const ASN1_IA5STRING* dns = entry->d.dNSName;
            names.push_back(shown(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                                   static_cast<std::size_t>(ASN1_STRING_length(dns)))));
        } else if (entry->type == GEN_IPADD) {
            const ASN1_OCTET_STRING* ip = entry->d.iPAddress;
            const int length = ASN1_STRING_length(ip);
            char text[INET6_ADDRSTRLEN] = "";
            if ((length == 4 || length == 16) &&
                inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(ip), text, sizeof text))
                names.emplace_back(text);
        }
    }
    if (names.empty()) {
        if (auto cn = entry_text(X509_get_subject_name(certificate), NID_commonName); cn && !cn->empty())
            names.push_back(shown(*cn));
    }
    return names;
}

std::string listed(const std::vector<std::string>& names) {
    std::string text;
    const std::size_t shown_here = std::min(names.size(), kNamesShown);
    for (std::size_t i = 0; i < shown_here; ++i) {
        if (i > 0) text += i + 1 == shown_here && names.size() <= kNamesShown ? " and " : ", ";
        text += names[i];
    }
    if (names.size() > kNamesShown) text += " and " + std::to_string(names.size() - kNamesShown) + " more";
    return text;
}

// The first certificate of the chain whose time is out (before its start, or after its end), and its place.
struct OutOfTime {
    std::size_t index;
    Certificate certificate;
};

std::optional<OutOfTime> first_out_of_time(const std::vector<std::string>& chain, bool expired) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
        Certificate certificate = parse(chain[i]);
        if (!certificate) continue;
        const bool out = expired ? X509_cmp_current_time(X509_get0_notAfter(certificate.get())) < 0
                                 : X509_cmp_current_time(X509_get0_notBefore(certificate.get())) > 0;
        if (out) return OutOfTime{i, std::move(certificate)};
    }
    return std::nullopt;
}

std::string out_of_time(const std::string& subject, const std::vector<std::string>& chain, bool expired) {
    auto found = first_out_of_time(chain, expired);
    if (!found) return subject + (expired ? " is not valid: a certificate it rests on has expired"
                                          : " is not valid: a certificate it rests on is not valid yet");
    X509* certificate = found->certificate.get();
    const std::string when = expired ? "expired on " + day(X509_get0_notAfter(certificate))
                                     : "is not valid before " + day(X509_get0_notBefore(certificate));
    if (found->index == 0) return subject + " " + when;
    return subject + " is not valid: the certificate of its issuer " + short_name(X509_get_subject_name(certificate)) +
           " " + when;
}

}  // namespace

std::string describe_certificate_fault(CertificateFault fault, std::string_view host,
                                       const std::vector<std::string>& chain) {
    const std::string subject = "the certificate of " + shown(host);
    switch (fault) {
    case CertificateFault::untrusted: {
        // The issuer of the last certificate sent is the one that would have to be trusted.
        Certificate last = chain.empty() ? Certificate(nullptr, &X509_free) : parse(chain.back());
        if (!last) return subject + " is not trusted";
        return subject + " is not trusted (issued by " + short_name(X509_get_issuer_name(last.get())) + ")";
    }
    case CertificateFault::expired: return out_of_time(subject, chain, true);
    case CertificateFault::not_yet_valid: return out_of_time(subject, chain, false);
    case CertificateFault::revoked: return subject + " has been revoked";
    case CertificateFault::insecure: return subject + " rests on a key or a signature too weak to trust";
    case CertificateFault::wrong_host: {
        Certificate own = chain.empty() ? Certificate(nullptr, &X509_free) : parse(chain.front());
        const std::vector<std::string> names = own ? names_of(own.get()) : std::vector<std::string>{};
        if (names.empty()) return subject + " does not name " + shown(host);
        return subject + " is for " + listed(names) + ", not for " + shown(host);
    }
    case CertificateFault::unverified: break;
    }
    return subject + " could not be verified";
}

}  // namespace mireo::commands
