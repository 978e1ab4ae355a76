/*
 * Builds the set of root certificates in PEM form: the compiled-in ones alone, or those followed
 * by the certificates of one CA file. A path given to roots_with_ca_file is checked for its form,
 * expanded, read up to a size limit and parsed, and the first step that fails ends the chain with
 * an error. Finished sets are immutable and shared by pointer, so whoever holds one keeps it
 * unchanged while TrustStore moves on to another. The store guards its current set with a mutex
 * and hands each new one to its listeners.
 */
#include <mireo/commands/trust.hpp>

#include "ca_roots.hpp"
#include "command_support.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mireo::commands {
namespace {

constexpr std::string_view kRelativeCaFile = "Name the CA file by its full path, starting with / or ~/.";
// The system would read such a path only up to that character, a file other than the one named.
constexpr std::string_view kNulInCaFile = "The CA file's name holds a NUL character, which no file name can hold.";
constexpr std::string_view kCaFilePrefix = "The CA file ";

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

Error ca_file_fault(const std::string& path, const std::string& what) {
    return failure(std::string(kCaFilePrefix) + path + " " + what + ".");
}

// Where a path written with "~/" points.
std::string expanded(const std::string& path) {
    if (!path.starts_with("~/")) return path;
    const std::string home = home_directory();
    // An empty result says that the home folder is unknown. With the home folder /home/a, ~/ca.pem
    // loses its ~ and becomes /home/a/ca.pem.
    return home.empty() ? std::string() : home + path.substr(1);
}

// The file's bytes. It is opened without waiting, so that a path naming a pipe or a device cannot hold the caller.
Result<std::string> read_ca_file(const std::string& path, const std::string& shown) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return failure("There is no file " + shown + ".");
        return ca_file_fault(shown, std::string("cannot be read: ") + std::strerror(err));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    // Asks about the open descriptor, not the path, so the checks below hold for the very file
    // that is read.
    if (::fstat(fd, &st) != 0) return ca_file_fault(shown, std::string("cannot be read: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return failure(shown + " is not a file.");
    if (static_cast<std::size_t>(st.st_size) > kMaxCaFileBytes)
        return ca_file_fault(shown, "is larger than 1 MiB, too large for a file of certificates");
    std::string bytes;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return ca_file_fault(shown, std::string("cannot be read: ") + std::strerror(errno));
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
        // Checked again because the file may grow after fstat; the text overshoots the limit by at
        // most one buffer, 16384 bytes.
        if (bytes.size() > kMaxCaFileBytes)
            return ca_file_fault(shown, "is larger than 1 MiB, too large for a file of certificates");
    }
    return bytes;
}

// The certificates of a PEM text, written anew (whatever else the file holds, a private key say, stays behind),
// and how many there are.
Result<std::pair<std::string, int>> certificates_of(const std::string& text, const std::string& shown) {
    // The BIO reads the text in place, so text must outlive it; the size limit of read_ca_file
    // keeps the cast to int in range.
    Bio in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
    Bio out(BIO_new(BIO_s_mem()), &BIO_free);
    if (!in || !out) return ca_file_fault(shown, "cannot be read: out of memory");
    int count = 0;
    // An error left over on this thread would otherwise be taken below for a damaged certificate.
    ERR_clear_error();
    while (X509* raw = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
        std::unique_ptr<X509, decltype(&X509_free)> certificate(raw, &X509_free);
        if (PEM_write_bio_X509(out.get(), certificate.get()) != 1)
            return ca_file_fault(shown, "cannot be read: out of memory");
        ++count;
    }
    // The reader ends at the text's end with "no start line"; anything else is a certificate it could not read.
    const unsigned long last = ERR_peek_last_error();
    ERR_clear_error();
    // One unreadable certificate fails the whole file: two good ones followed by a damaged one
    // give an error, not a count of 2.
    if (last != 0 && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE))
        return ca_file_fault(shown, "holds a certificate that cannot be read");
    if (count == 0)
        return ca_file_fault(shown, "holds no certificate (a certificate in PEM form begins with the line "
                                    "-----BEGIN CERTIFICATE-----)");
    char* data = nullptr;
    // data points into the BIO's own memory, so it is copied before out is freed.
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::pair{std::string(data, static_cast<std::size_t>(size)), count};
}

}  // namespace

std::shared_ptr<const TrustedRoots> compiled_in_roots() {
    static const auto roots = std::make_shared<const TrustedRoots>(TrustedRoots{std::string(kCaRootsPem), "", 0});
    return roots;
}

Result<std::shared_ptr<const TrustedRoots>> roots_with_ca_file(const std::string& path) {
    if (path.empty()) return compiled_in_roots();
    if (path.find('\0') != std::string::npos) return failure(std::string(kNulInCaFile));
    if (!path.starts_with("/") && !path.starts_with("~/")) return failure(std::string(kRelativeCaFile));
    const std::string where = expanded(path);
    if (where.empty()) return ca_file_fault(path, "cannot be found: the home folder is not known");
    auto text = read_ca_file(where, path);
    if (!text) return std::move(text).error();
    auto certificates = certificates_of(*text, path);
    if (!certificates) return std::move(certificates).error();
    TrustedRoots roots;
    roots.pem = std::string(kCaRootsPem);
    // A BEGIN line must start a line of its own, or the first added certificate would run into the
    // last END line.
    if (!roots.pem.empty() && roots.pem.back() != '\n') roots.pem += '\n';
    roots.pem += certificates->first;
    roots.ca_file = path;
    roots.ca_file_certificates = certificates->second;
    return std::make_shared<const TrustedRoots>(std::move(roots));
}

std::shared_ptr<const TrustedRoots> TrustStore::roots() const {
    std::lock_guard lock(mutex_);
    return roots_;
}

void TrustStore::use(std::shared_ptr<const TrustedRoots> roots) {
    {
        std::lock_guard lock(mutex_);
        roots_ = roots;
    }
    // Called after the lock is released, so that a listener may call roots(), which takes the same
    // mutex.
    for (const Listener& listener : listeners_) listener(roots);
}

}  // namespace mireo::commands
