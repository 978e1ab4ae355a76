#include "transcript_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>
#include <utility>

#include "i18n.hpp"

namespace mireo::host {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* unavailable_text =
    N_("Your conversation cannot be kept on this computer ({why}). Mireo goes on without keeping it.");

// A file descriptor that closes itself.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    // Negative when open() failed; there is then nothing to close.
    int fd_;
};

// What open() reads at a time.
constexpr std::size_t read_piece = 64 * 1024;

// `what` ends in ": {error}", for errno's text.
Wording errno_text(const char* what) { return {what, {{"error", std::strerror(errno)}}}; }

// write() may take only part of the data, so the rest is offered again until all of it is out. An
// interrupted call is repeated.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads exactly `size` bytes from `offset`, replacing what `out` held. A file that ends sooner
// counts as a failure. pread leaves the descriptor's position alone, so entries can be fetched in
// any order.
bool read_all(int fd, std::uint64_t offset, std::string& out, std::size_t size) {
    out.resize(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A line of the file as an entry, or null when it is not one.
json parse_entry(const std::string& line) {
    // With exceptions off, bad JSON gives a discarded value, which is no object and so fails the
    // next test.
    json v = json::parse(line, nullptr, false);
    if (!v.is_object() || !v.contains("role") || !v["role"].is_string() || !v.contains("text") || !v["text"].is_string())
        return nullptr;
    const auto role = v["role"].get<std::string>();
    if (role != "user" && role != "assistant" && role != "system") return nullptr;
    return v;
}

// Whether a line too long to be read as JSON at open is framed as an entry: the full check waits for read().
bool framed_as_entry(const std::string& line) {
    return line.size() >= 2 && line.front() == '{' && line.back() == '}' && line.find("\"role\"") != std::string::npos &&
           line.find("\"text\"") != std::string::npos;
}

bool entry_at_open(const std::string& line) {
    if (line.size() > TranscriptStore::parsed_at_open) return framed_as_entry(line);
    return !parse_entry(line).is_null();
}

// Cuts a UTF-8 text to at most `max` bytes without splitting a character.
std::string cut_utf8(std::string text, std::size_t max) {
    if (text.size() <= max) return text;
    // Steps back from the cut while the first byte to be dropped is a continuation byte
    // (10xxxxxx). For the bytes 61 C3 A9 and a maximum of 2, the byte at 2 is A9, so the end moves
    // to 1 and only 61 is kept.
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

// Makes a rename or a newly created name in the folder last through a power cut. It is best
// effort: a failure is not reported.
void sync_folder(const fs::path& folder) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
}

}  // namespace

std::string transcript_unavailable_text(const std::string& why) { return fill(tr(unavailable_text), {{"why", why}}); }

TranscriptStore::TranscriptStore(fs::path file) : file_(std::move(file)) {}

Error TranscriptStore::fail(Wording why) {
    broken_ = std::move(why);
    lines_.clear();
    return broken();
}

Error TranscriptStore::broken() const { return failure(transcript_unavailable_text(broken_.text())); }

Result<TranscriptStore::Opened> TranscriptStore::open() {
    if (!broken_.empty()) return broken();
    opened_ = false;
    lines_.clear();
    first_number_ = 0;
    end_ = 0;
    std::error_code ec;
    fs::create_directories(file_.parent_path(), ec);
    if (ec) {
        return fail({N_("its folder {folder} cannot be made: {error}"),
                     {{"folder", file_.parent_path().string()}, {"error", ec.message()}}});
    }
    // Only a real folder of the user's is made private: not through a symbolic link, not someone else's.
    if (Fd folder(::open(file_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); folder) {
        struct stat st {};
        if (::fstat(folder.get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
            ::fchmod(folder.get(), 0700);
    }

    Opened opened;
    Fd fd(::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail(errno_text(N_("it cannot be opened: {error}")));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail({N_("it is not a file")});
    ::fchmod(fd.get(), 0600);

    // Read a piece at a time, whatever the file's size: a line is held only up to longest_line (a longer one is no
    // entry Mireo wrote, and is skipped as it goes by), and the index keeps only the newest lines that compaction
    // would keep.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::string piece(read_piece, '\0'), line;
    std::uint64_t line_start = 0;
    bool too_long = false, dropped = false;
    for (std::uint64_t at = 0; at < size;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(read_piece, size - at));
        if (!read_all(fd.get(), at, piece, want)) return fail(errno_text(N_("it cannot be read: {error}")));
        for (std::size_t i = 0; i < want;) {
            const auto lf = piece.find('\n', i);
            const std::size_t stop = lf == std::string::npos || lf >= want ? want : lf;
            if (!too_long) {
                line.append(piece, i, stop - i);
                if (line.size() > longest_line) {
                    too_long = true;
                    std::string().swap(line);
                }
            }
            i = stop;
            if (stop == want) break;
            const std::uint64_t end = at + stop;
            if (too_long) ++opened.skipped;
            else if (entry_at_open(line)) lines_.push_back({line_start, static_cast<std::uint32_t>(end - line_start)});
            else if (!line.empty()) ++opened.skipped;
            if (lines_.size() >= 2 * (kept_entries + compaction_slack)) {
                lines_.erase(lines_.begin(), lines_.end() - static_cast<std::ptrdiff_t>(kept_entries));
                dropped = true;
            }
            line.clear();
            too_long = false;
            line_start = end + 1;
            ++i;
        }
        at += want;
    }
    // The entry being written when Mireo stopped was never finished, so it is left out.
    const std::uint64_t torn_from = line_start;
    end_ = torn_from;
    if (torn_from < size) {
        if (::ftruncate(fd.get(), static_cast<off_t>(torn_from)) != 0)
            return fail(errno_text(N_("its torn last line cannot be cut off: {error}")));
        ::fsync(fd.get());
    }
    if (opened.skipped > 0) {
        std::ostringstream quoted;
        quoted << file_;
        std::cerr << fill(tr_n("mireo: the conversation file {file} has {n} line(s) that are not entries; they are "
                               "left out",
                               "mireo: the conversation file {file} has {n} line(s) that are not entries; they are "
                               "left out",
                               opened.skipped),
                          {{"file", quoted.str()}, {"n", std::to_string(opened.skipped)}})
                  << "\n";
    }

    // Nothing readable at all in a file that is not empty: it is moved aside and a new one is started.
    if (lines_.empty() && opened.skipped > 0) {
        const fs::path aside = file_.string() + ".damaged";
        fs::rename(file_, aside, ec);
        if (ec) return fail({N_("it is damaged and cannot be moved aside: {error}"), {{"error", ec.message()}}});
        opened.moved_aside = aside.string();
        Fd fresh(::open(file_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fresh) return fail(errno_text(N_("a new one cannot be made: {error}")));
        ::fsync(fresh.get());
        sync_folder(file_.parent_path());
        end_ = 0;
        opened.skipped = 0;
    }
    opened_ = true;
    opened.entries = lines_.size();
    if (dropped || lines_.size() > kept_entries + compaction_slack || end_ > kept_bytes + compaction_slack_bytes) {
        if (auto c = compact(); !c) return failure(c.error().text);
    }
    return opened;
}

Result<void> TranscriptStore::append(const json& entry) {
    if (!broken_.empty()) return broken();
    if (!opened_) return failure(tr("The conversation file is not open."));
    if (!entry.is_object() || !entry.contains("role") || !entry["role"].is_string() || !entry.contains("text") ||
        !entry["text"].is_string())
        return failure(std::string("Invalid args: an entry needs a role and a text"));
    const auto role = entry["role"].get<std::string>();
    if (role != "user" && role != "assistant" && role != "system")
        return failure("Invalid args: role must be user, assistant or system, not " + role);
    json kept = {{"role", role}, {"text", cut_utf8(entry["text"].get<std::string>(), max_text_bytes)}};
    if (entry.contains("note") && entry["note"].is_string() && !entry["note"].get<std::string>().empty())
        kept["note"] = cut_utf8(entry["note"].get<std::string>(), 4096);
    if (entry.contains("at") && entry["at"].is_number_integer()) kept["at"] = entry["at"];
    // Invalid UTF-8 from the page is replaced, never written as is.
    const std::string line = kept.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";

    Fd fd(::open(file_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return fail(errno_text(N_("it cannot be opened: {error}")));
    // One write of the whole line: a kill can only leave its own tail torn.
    if (!write_all(fd.get(), line.data(), line.size()) || ::fdatasync(fd.get()) != 0) {
        Wording why = errno_text(N_("it cannot be written: {error}"));
        // What part of the line got out is cut off again, so the file stays a list of whole entries.
        if (::ftruncate(fd.get(), static_cast<off_t>(end_)) == 0) ::fsync(fd.get());
        return fail(std::move(why));
    }
    lines_.push_back({end_, static_cast<std::uint32_t>(line.size() - 1)});
    end_ += line.size();
    if (lines_.size() > kept_entries + compaction_slack || end_ > kept_bytes + compaction_slack_bytes) return compact();
    return {};
}

Result<json> TranscriptStore::read(std::size_t limit, std::size_t before) const {
    if (!broken_.empty()) return broken();
    if (!opened_) return failure(tr("The conversation file is not open."));
    // Numbers below the first one left with compaction; they are before everything kept.
    const std::size_t end = before < first_number_ ? 0 : std::min(before - first_number_, lines_.size());
    std::size_t begin = end;
    for (std::size_t bytes = 0; begin > 0 && end - begin < limit; --begin) {
        bytes += lines_[begin - 1].length + 1;
        if (begin < end && bytes > read_bytes) break;
    }
    json out = json::array();
    Fd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return failure(transcript_unavailable_text(errno_text(N_("it cannot be read: {error}")).text()));
    std::string line;
    for (std::size_t i = begin; i < end; ++i) {
        if (!read_all(fd.get(), lines_[i].offset, line, lines_[i].length))
            return failure(transcript_unavailable_text(errno_text(N_("it cannot be read: {error}")).text()));
        json e = parse_entry(line);
        if (e.is_null()) continue;
        // A text longer than Mireo keeps was not written by it; it is shown as Mireo would have kept it.
        if (auto& text = e["text"].get_ref<std::string&>(); text.size() > max_text_bytes)
            text = cut_utf8(std::move(text), max_text_bytes);
        e["seq"] = first_number_ + i;
        out.push_back(std::move(e));
    }
    return out;
}

std::size_t TranscriptStore::newest_within(std::size_t limit, std::size_t bytes) const {
    std::size_t count = 0, used = 0;
    for (auto it = lines_.rbegin(); it != lines_.rend() && count < limit; ++it, ++count) {
        used += it->length + 1;
        // The entry that goes over the budget is not counted. With lengths of 99 and 250 bytes
        // allowed, the sums are 100, 200 and 300, so the count is 2; it is 0 when the newest entry
        // alone is too big.
        if (used > bytes) break;
    }
    return count;
}

Result<void> TranscriptStore::compact() {
    // The newest entries within both bounds, and the newest one whatever its size.
    std::size_t first = lines_.size(), bytes = 0;
    while (first > 0 && lines_.size() - first < kept_entries) {
        bytes += lines_[first - 1].length + 1;
        if (first < lines_.size() && bytes > kept_bytes) break;
        --first;
    }
    const fs::path next = file_.string() + ".new";
    Fd in(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    Fd out(::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!in || !out) return fail(errno_text(N_("it cannot be compacted: {error}")));
    std::vector<Line> kept;
    kept.reserve(kept_entries);
    std::uint64_t at = 0;
    std::string line;
    for (std::size_t i = first; i < lines_.size(); ++i) {
        if (!read_all(in.get(), lines_[i].offset, line, lines_[i].length))
            return fail(errno_text(N_("it cannot be read: {error}")));
        line.push_back('\n');
        if (!write_all(out.get(), line.data(), line.size())) {
            ::unlink(next.c_str());
            return fail(errno_text(N_("it cannot be compacted: {error}")));
        }
        kept.push_back({at, lines_[i].length});
        at += line.size();
    }
    // The new file is on disk before it takes the old one's name: a kill leaves one or the other, whole.
    if (::fsync(out.get()) != 0 || ::rename(next.c_str(), file_.c_str()) != 0) {
        ::unlink(next.c_str());
        return fail(errno_text(N_("it cannot be compacted: {error}")));
    }
    sync_folder(file_.parent_path());
    first_number_ += first;
    lines_ = std::move(kept);
    end_ = at;
    return {};
}

Result<std::string> TranscriptStore::page_ended() {
    // Twice: a page's process also ends now and then for reasons of its own.
    if (shown_ || !opened_ || lines_.empty() || ++unshown_ends_ < 2) return std::string();
    unshown_ends_ = 0;
    if (!broken_.empty()) return broken();
    const fs::path aside = file_.string() + ".set-aside";
    std::error_code ec;
    fs::rename(file_, aside, ec);
    if (ec) return fail({N_("it could not be shown, and cannot be set aside: {error}"), {{"error", ec.message()}}});
    Fd fresh(::open(file_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fresh) return fail(errno_text(N_("a new one cannot be made: {error}")));
    ::fsync(fresh.get());
    sync_folder(file_.parent_path());
    first_number_ += lines_.size();
    lines_.clear();
    end_ = 0;
    set_aside_ = aside.string();
    return set_aside_;
}

Result<void> TranscriptStore::clear() {
    if (!broken_.empty()) return broken();
    Fd fd(::open(file_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd || ::ftruncate(fd.get(), 0) != 0 || ::fsync(fd.get()) != 0)
        return fail(errno_text(N_("it cannot be emptied: {error}")));
    std::error_code ec;
    fs::remove(file_.string() + ".damaged", ec);
    fs::remove(file_.string() + ".new", ec);
    sync_folder(file_.parent_path());
    first_number_ += lines_.size();
    lines_.clear();
    end_ = 0;
    return {};
}

}  // namespace mireo::host
