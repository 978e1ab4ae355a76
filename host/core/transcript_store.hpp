#pragma once
// The conversation as Mireo showed it, kept on this computer so that a restart shows it again: one JSON object a
// line in one file (mode 0600), appended and flushed to disk entry by entry. A kill at any moment loses at most the
// line being written: the torn tail is cut off at the next open, and no earlier line is ever rewritten in place.
// The file keeps the newest `kept_entries` within `kept_bytes`; older ones are dropped when it is compacted (written anew beside it and
// renamed over it). Platform-neutral (POSIX files); main thread only.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <mireo/result.hpp>
#include <nlohmann/json.hpp>

#include "wording.hpp"

namespace mireo::host {

class TranscriptStore {
public:
    static constexpr std::size_t kept_entries = 2000;
    // Compaction waits until this many more than kept_entries are in the file, so it is rare.
    static constexpr std::size_t compaction_slack = 500;
    // Longer texts are kept cut at this many bytes (a reply is at most 1 MiB of UTF-16 units in the page).
    static constexpr std::size_t max_text_bytes = 4u << 20;
    // The longest line an entry of append() can make (every byte of its text and note escaped as \u00XX): a longer
    // line in the file is no entry, and is skipped without being read into memory whole.
    static constexpr std::size_t longest_line = 6 * (max_text_bytes + 4096) + 4096;
    // The file also keeps no more than this many bytes of entries (the newest one always, whatever its size), so
    // that a conversation of the longest entries costs a start no more than one of ordinary ones.
    static constexpr std::size_t kept_bytes = 16u << 20;
    static constexpr std::size_t compaction_slack_bytes = 4u << 20;
    // Lines up to this long are read as JSON when the file is opened; a longer one counts as an entry when it is
    // framed as one (an object with a role and a text), and is read only when it is asked for, so that opening
    // costs about as much as reading the file's bytes.
    static constexpr std::size_t parsed_at_open = 4096;
    // What one read() answers at most, in bytes of the file (one entry always, whatever its size).
    static constexpr std::size_t read_bytes = 1u << 20;

    // Touches nothing until open().
    explicit TranscriptStore(std::filesystem::path file);

    struct Opened {
        std::size_t entries = 0;
        std::size_t skipped = 0;     // lines that were not an entry (each left out; logged once in all)
        std::string moved_aside;     // the file a damaged transcript was moved to, or ""
    };
    // Reads the file (making the folder, 0700, and the file, 0600, when missing). A file that holds no entry at all
    // is moved aside and a new one started. Failure: the transcript cannot be kept here (the text says why); every
    // later call then fails with the same text.
    Result<Opened> open();

    // Appends {role, text, note?, at} (role "user", "assistant" or "system"); flushed to disk before it returns.
    Result<void> append(const nlohmann::json& entry);
    // Up to `limit` entries before the entry numbered `before` (all of them: end_number()), oldest first, each with
    // its number as "seq", within read_bytes, each text at most max_text_bytes. Numbers count from the oldest entry in the file at open(); an entry keeps its number
    // while Mireo runs, through compaction and clearing, so that a caller that holds one goes on where it was.
    Result<nlohmann::json> read(std::size_t limit, std::size_t before) const;
    // Empties the file (its contents, not just an index) and removes any moved-aside copy.
    Result<void> clear();

    // Whether the page managed to show the file. A page whose process ended twice in a row while it had not yet
    // shown it would end the same way at every start: the file is then set aside (renamed to `<file>.set-aside`)
    // and a new one started, so that the user is not locked out. page_started() at each new page,
    // page_showed_it() once it has drawn the kept entries, page_ended() when its process ended: the file's new
    // name when it was set aside then, else "".
    void page_started() { shown_ = false; }
    void page_showed_it() {
        shown_ = true;
        unshown_ends_ = 0;
    }
    Result<std::string> page_ended();
    // The name the file was set aside under since the last call, once; "" when it was not.
    std::string take_set_aside() { return std::exchange(set_aside_, std::string()); }
    // A reply was arriving when the page's process ended: the next page is told so with the file, once.
    void note_reply_cut() { reply_cut_ = true; }
    bool take_reply_cut() { return std::exchange(reply_cut_, false); }

    // How many of the newest entries, at most `limit`, take no more than `bytes` of the file together.
    std::size_t newest_within(std::size_t limit, std::size_t bytes) const;

    std::size_t size() const { return lines_.size(); }
    // The number the next appended entry gets.
    std::size_t end_number() const { return first_number_ + lines_.size(); }
    bool is_open() const { return opened_; }
    const std::filesystem::path& file() const { return file_; }

private:
    struct Line {
        std::uint64_t offset;
        std::uint32_t length;  // without the line feed
    };
    Result<void> compact();
    // Marks the transcript as not kept here, for good, and returns the error every call then gives.
    Error fail(Wording why);
    // That error, in the language in force.
    Error broken() const;

    std::filesystem::path file_;
    std::vector<Line> lines_;
    std::size_t first_number_ = 0;  // the number of lines_.front()
    std::uint64_t end_ = 0;  // the file's length as written
    bool opened_ = false;
    Wording broken_;         // why, once the transcript cannot be kept; every call fails with it
    bool shown_ = false;
    int unshown_ends_ = 0;
    std::string set_aside_;
    bool reply_cut_ = false;
};

// The text the page shows when the transcript cannot be kept: "Your conversation cannot be kept on this computer
// (<why>). Mireo goes on without keeping it."
std::string transcript_unavailable_text(const std::string& why);

}  // namespace mireo::host
