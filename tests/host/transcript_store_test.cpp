// The conversation file: what a restart reads back, a torn or damaged file, the bound on its size, clearing it,
// a folder it cannot be kept in, and kills at random moments while it is written.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "operations.hpp"
#include "transcript_store.hpp"

using mireo::host::TranscriptStore;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class TempFolder {
public:
    TempFolder() {
        char tmpl[] = "/tmp/mireo-transcript-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempFolder() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

json texts(const TranscriptStore& store, std::size_t limit = 100000) {
    json out = json::array();
    const auto entries = store.read(limit, store.end_number());
    for (const auto& e : *entries) out.push_back(e["text"]);
    return out;
}

}  // namespace

TEST(TranscriptStore, EntriesComeBackAfterARestartInOrderFromAPrivateFile) {
    TempFolder dir;
    const fs::path file = dir.path() / "mireo" / "transcript.jsonl";
    {
        TranscriptStore store(file);
        ASSERT_TRUE(store.open());
        ASSERT_TRUE(store.append({{"role", "user"}, {"text", "Hi ünïcode 😀"}, {"at", 1700000000000}}));
        ASSERT_TRUE(store.append({{"role", "assistant"}, {"text", "Hello."}, {"note", "Stopped."}}));
        ASSERT_TRUE(store.append({{"role", "system"}, {"text", "⚠ HTTP 401: Unauthorized"}}));
    }
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

    TranscriptStore again(file);
    auto opened = again.open();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->entries, 3u);
    EXPECT_EQ(*again.read(10, again.size()), json::parse(R"([
        {"at":1700000000000,"role":"user","seq":0,"text":"Hi ünïcode 😀"},
        {"note":"Stopped.","role":"assistant","seq":1,"text":"Hello."},
        {"role":"system","seq":2,"text":"⚠ HTTP 401: Unauthorized"}])"));
    // Paging back from the newest: the two before entry 2, then the one before entry 1.
    EXPECT_EQ(again.read(2, 2)->size(), 2u);
    EXPECT_EQ((*again.read(5, 1))[0]["text"], "Hi ünïcode 😀");
}

TEST(TranscriptStore, WhatIsNotAnEntryIsRefusedAndNeverWritten) {
    TempFolder dir;
    TranscriptStore store(dir.path() / "t.jsonl");
    ASSERT_TRUE(store.open());
    const json bad[] = {json::array(), {{"text", "no role"}}, {{"role", "user"}}, {{"role", "tool"}, {"text", "x"}},
                        {{"role", "user"}, {"text", 5}}};
    for (const auto& entry : bad) {
        auto r = store.append(entry);
        EXPECT_FALSE(r) << entry;
        EXPECT_EQ(r.error().text.rfind("Invalid args: ", 0), 0u) << r.error().text;
    }
    EXPECT_EQ(store.size(), 0u);
    EXPECT_EQ(file_text(dir.path() / "t.jsonl"), "");
    // A store that refused bad input still takes good input.
    EXPECT_TRUE(store.append({{"role", "user"}, {"text", "ok"}}));
}

TEST(TranscriptStore, ATornLastLineIsCutOffAndBadLinesAreLeftOutWithoutLosingTheOthers) {
    TempFolder dir;
    const fs::path file = dir.path() / "t.jsonl";
    std::ofstream(file) << R"({"role":"user","text":"one"})" "\n"
                        << "not json at all\n"
                        << R"({"role":"weird","text":"x"})" "\n"
                        << R"({"role":"assistant","text":"two"})" "\n"
                        << R"({"role":"user","te)";  // the entry being written when the process died
    TranscriptStore store(file);
    auto opened = store.open();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->skipped, 2u);
    EXPECT_EQ(texts(store), json::parse(R"(["one","two"])"));
    ASSERT_TRUE(store.append({{"role", "user"}, {"text", "three"}}));
    // The torn tail is gone, so the new entry starts on a line of its own.
    TranscriptStore again(file);
    ASSERT_TRUE(again.open());
    EXPECT_EQ(texts(again), json::parse(R"(["one","two","three"])"));
}

TEST(TranscriptStore, AFileWithNoEntryAtAllIsMovedAsideAndANewOneStarted) {
    TempFolder dir;
    const fs::path file = dir.path() / "t.jsonl";
    std::ofstream(file, std::ios::binary) << std::string("\x00\x01garbage\n\xff\xfe\n", 14);
    TranscriptStore store(file);
    auto opened = store.open();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->moved_aside, file.string() + ".damaged");
    EXPECT_TRUE(fs::exists(opened->moved_aside));
    EXPECT_EQ(fs::file_size(file), 0u);
    ASSERT_TRUE(store.append({{"role", "user"}, {"text", "fresh"}}));
    EXPECT_EQ(texts(store), json::parse(R"(["fresh"])"));
}

TEST(TranscriptStore, TheFileKeepsTheNewestEntriesOnly) {
    TempFolder dir;
    const fs::path file = dir.path() / "t.jsonl";
    TranscriptStore store(file);
    ASSERT_TRUE(store.open());
    const std::size_t total = TranscriptStore::kept_entries + TranscriptStore::compaction_slack + 1;
    for (std::size_t i = 0; i < total; ++i) ASSERT_TRUE(store.append({{"role", "user"}, {"text", std::to_string(i)}}));
    EXPECT_EQ(store.size(), TranscriptStore::kept_entries);
    const json kept = texts(store);
    EXPECT_EQ(kept.front(), std::to_string(total - TranscriptStore::kept_entries));
    EXPECT_EQ(kept.back(), std::to_string(total - 1));
    EXPECT_FALSE(fs::exists(file.string() + ".new"));
    TranscriptStore again(file);
    ASSERT_TRUE(again.open());
    EXPECT_EQ(texts(again), kept);
}

// The page keeps the number of the oldest entry it shows and asks for those before it as the list is scrolled up:
// a compaction (or a clear) between two asks must neither show an entry twice nor skip one.
TEST(TranscriptStore, EntriesKeepTheirNumbersThroughCompactionAndClearing) {
    TempFolder dir;
    TranscriptStore store(dir.path() / "t.jsonl");
    ASSERT_TRUE(store.open());
    const std::size_t full = TranscriptStore::kept_entries + TranscriptStore::compaction_slack;
    for (std::size_t i = 0; i < full; ++i) ASSERT_TRUE(store.append({{"role", "user"}, {"text", std::to_string(i)}}));
    const auto shown = store.read(50, store.end_number());
    ASSERT_TRUE(shown);
    const std::size_t oldest_shown = (*shown)[0]["seq"];
    EXPECT_EQ((*shown)[0]["text"], std::to_string(full - 50));

    // One more entry compacts the file to its newest entries.
    ASSERT_TRUE(store.append({{"role", "user"}, {"text", "after"}}));
    ASSERT_EQ(store.size(), TranscriptStore::kept_entries) << "the file was compacted";
    const auto older = store.read(50, oldest_shown);
    ASSERT_TRUE(older);
    ASSERT_EQ(older->size(), 50u);
    EXPECT_EQ(older->back()["text"], std::to_string(full - 51)) << "the entry just before the oldest shown";
    EXPECT_EQ(older->back()["seq"], oldest_shown - 1);
    const auto newest = store.read(1, store.end_number());
    EXPECT_EQ((*newest)[0]["text"], "after");
    EXPECT_EQ((*newest)[0]["seq"], full);

    // Asked for entries before the oldest kept one: there are none, not the newest ones again.
    const std::size_t first_kept = (*store.read(TranscriptStore::kept_entries, store.end_number()))[0]["seq"];
    EXPECT_EQ(store.read(50, first_kept)->size(), 0u);
    EXPECT_EQ(store.read(50, 3)->size(), 0u) << "numbers that left with the compaction";

    // After a clear, a number held from before leads to nothing of the new conversation.
    ASSERT_TRUE(store.clear());
    ASSERT_TRUE(store.append({{"role", "user"}, {"text", "new"}}));
    EXPECT_EQ(store.read(50, oldest_shown)->size(), 0u);
    EXPECT_EQ((*store.read(1, store.end_number()))[0]["seq"], full + 1);
}

// The longest entries Mireo keeps: the file stays within its bytes (the newest entry always kept), one read answers
// within its bytes, and a line too long to be read at open is indexed by its framing and read only when asked for.
TEST(TranscriptStore, TheLongestEntriesKeepTheFileAndEachReadWithinTheirBytes) {
    TempFolder dir;
    const fs::path file = dir.path() / "t.jsonl";
    TranscriptStore store(file);
    ASSERT_TRUE(store.open());
    const std::string longest(TranscriptStore::max_text_bytes, 'x');
    const std::size_t count = (TranscriptStore::kept_bytes + TranscriptStore::compaction_slack_bytes) / longest.size() + 2;
    for (std::size_t i = 0; i < count; ++i)
        ASSERT_TRUE(store.append({{"role", "assistant"}, {"text", std::to_string(i) + ":" + longest.substr(8)}}));
    EXPECT_LE(fs::file_size(file), TranscriptStore::kept_bytes + TranscriptStore::compaction_slack_bytes);
    EXPECT_LT(store.size(), count) << "older entries left with a compaction";
    const auto newest = store.read(50, store.end_number());
    ASSERT_TRUE(newest);
    ASSERT_EQ(newest->size(), 1u) << "one entry over the read's bytes comes alone";
    const std::string text = (*newest)[0]["text"];
    EXPECT_EQ(text.substr(0, text.find(':')), std::to_string(count - 1));
    EXPECT_EQ((*newest)[0]["seq"], count - 1);

    // Written by something else: a text longer than Mireo keeps (read cut to what it would have kept), and a long
    // line that is no entry (left out, though not read as JSON at open).
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << json{{"role", "user"}, {"text", "short"}}.dump() << "\n";
        out << "[" << std::string(2 * TranscriptStore::parsed_at_open, 'y') << "]\n";
        out << json{{"role", "assistant"}, {"text", std::string(TranscriptStore::max_text_bytes + 100, 'z')}}.dump() << "\n";
    }
    TranscriptStore foreign(file);
    auto opened = foreign.open();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->entries, 2u);
    EXPECT_EQ(opened->skipped, 1u);
    const auto both = foreign.read(50, foreign.end_number());
    ASSERT_TRUE(both);
    ASSERT_EQ(both->size(), 1u);
    EXPECT_EQ((*both)[0]["text"].get<std::string>().size(), TranscriptStore::max_text_bytes);
    EXPECT_EQ((*foreign.read(50, (*both)[0]["seq"]))[0]["text"], "short");
}

// A page whose process ends twice in a row before it has shown the file would end so at every start: the file is
// set aside and a new one started. Once shown, or ended only once, nothing is set aside.
TEST(TranscriptStore, AFileThePageEndedOnTwiceBeforeShowingItIsSetAside) {
    TempFolder dir;
    const fs::path file = dir.path() / "t.jsonl";
    TranscriptStore store(file);
    ASSERT_TRUE(store.open());
    ASSERT_TRUE(store.append({{"role", "user"}, {"text", "kept"}}));
    const auto end_once = [&] {
        store.page_started();
        return *store.page_ended();
    };
    EXPECT_EQ(end_once(), "") << "one end is not enough";
    store.page_started();
    store.page_showed_it();
    EXPECT_EQ(*store.page_ended(), "") << "shown: its process ended for some other reason";
    EXPECT_EQ(end_once(), "") << "the count starts again after a page that showed it";
    const std::string aside = end_once();
    EXPECT_EQ(aside, file.string() + ".set-aside");
    const std::string kept_line = json{{"role", "user"}, {"text", "kept"}}.dump() + "\n";
    EXPECT_EQ(file_text(aside), kept_line);
    EXPECT_EQ(fs::file_size(file), 0u);
    EXPECT_EQ(store.size(), 0u);
    EXPECT_EQ(store.take_set_aside(), aside);
    EXPECT_EQ(store.take_set_aside(), "") << "told once";
    EXPECT_EQ(end_once(), "");
    EXPECT_EQ(end_once(), "") << "an empty file is never set aside";
    ASSERT_TRUE(store.append({{"role", "user"}, {"text", "new"}}));
    EXPECT_EQ(texts(store), json::parse(R"(["new"])"));
}

// What a file may hold that Mireo never wrote: a line longer than any entry (skipped as it goes by, not kept), or
// far more entries than are kept (only the newest are indexed and kept).
TEST(TranscriptStore, ALineLongerThanAnyEntryIsSkippedAndAnOvergrownFileKeepsTheNewest) {
    TempFolder dir;
    const fs::path file = dir.path() / "t.jsonl";
    {
        std::ofstream out(file, std::ios::binary);
        out << R"({"role":"user","text":"one"})" "\n";
        out << R"({"role":"user","text":")" << std::string(TranscriptStore::longest_line, 'x') << "\"}\n";
        out << R"({"role":"assistant","text":"two"})" "\n";
        out << std::string(TranscriptStore::longest_line + 10, 'y');  // a torn tail as long
    }
    TranscriptStore store(file);
    auto opened = store.open();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->skipped, 1u);
    EXPECT_EQ(texts(store), json::parse(R"(["one","two"])"));
    EXPECT_LT(fs::file_size(file), 2 * TranscriptStore::longest_line) << "the torn tail is cut off";

    const std::size_t total = 3 * (TranscriptStore::kept_entries + TranscriptStore::compaction_slack) + 7;
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        for (std::size_t i = 0; i < total; ++i) out << json{{"role", "user"}, {"text", std::to_string(i)}}.dump() << "\n";
    }
    TranscriptStore overgrown(file);
    ASSERT_TRUE(overgrown.open());
    EXPECT_EQ(overgrown.size(), TranscriptStore::kept_entries);
    const json kept = texts(overgrown);
    EXPECT_EQ(kept.front(), std::to_string(total - TranscriptStore::kept_entries));
    EXPECT_EQ(kept.back(), std::to_string(total - 1));
    TranscriptStore again(file);
    ASSERT_TRUE(again.open());
    EXPECT_EQ(texts(again), kept) << "the file itself was cut to the newest";
}

// The folder is made private only when it is a real folder of the user's; a symbolic link in its place is used,
// but what it points to keeps its own mode.
TEST(TranscriptStore, TheFoldersModeIsSetOnlyOnARealFolder) {
    struct Case {
        const char* what;
        bool linked;
        fs::perms folder_after;  // of the folder the file is in, in the end
    };
    const Case cases[] = {
        {"a real folder", false, fs::perms::owner_all},
        {"a symbolic link to a shared folder", true, fs::perms::owner_all | fs::perms::group_read |
                                                         fs::perms::group_exec | fs::perms::others_read |
                                                         fs::perms::others_exec},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder dir;
        const fs::path shared = dir.path() / "shared", folder = dir.path() / "mireo";
        fs::create_directory(shared);
        fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
        if (c.linked) fs::create_directory_symlink(shared, folder);
        else fs::rename(shared, folder);
        TranscriptStore store(folder / "t.jsonl");
        ASSERT_TRUE(store.open());
        ASSERT_TRUE(store.append({{"role", "user"}, {"text", "kept"}}));
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, c.folder_after);
    }
}

// What goes into the served page is bounded by size as well as by count; what is left out the page asks for.
TEST(TranscriptStore, ThePageCarriesTheNewestEntriesThatFitItsShareOnly) {
    const std::size_t big = mireo::host::kept_in_page_bytes * 2 / 5;
    struct Case {
        const char* what;
        std::vector<std::size_t> sizes;  // the texts' lengths, oldest first
        json shown;                      // the texts' lengths in the page; null: nothing goes with the page
    };
    const Case cases[] = {
        {"small entries all go", {3, 4, 5}, json{3, 4, 5}},
        {"the newest that fit", {5, big, big, big}, json{big, big}},
        {"the newest alone is too big", {5, 3 * big}, nullptr},
        {"an empty file", {}, json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder dir;
        TranscriptStore store(dir.path() / "t.jsonl");
        ASSERT_TRUE(store.open());
        for (const std::size_t n : c.sizes) ASSERT_TRUE(store.append({{"role", "user"}, {"text", std::string(n, 'a')}}));
        TranscriptStore served(store.file());
        const json kept = mireo::host::transcript_at_start(served);
        if (c.shown.is_null()) {
            EXPECT_TRUE(kept.is_null());
            continue;
        }
        ASSERT_FALSE(kept.is_null());
        json lengths = json::array();
        for (const json& e : kept["entries"]) lengths.push_back(e["text"].get<std::string>().size());
        EXPECT_EQ(lengths, c.shown);
    }
}

TEST(TranscriptStore, ClearingLeavesNothingOfTheOldTextInTheFolder) {
    TempFolder dir;
    const fs::path file = dir.path() / "t.jsonl";
    std::ofstream(file.string() + ".damaged") << "old marker-zebra\n";
    TranscriptStore store(file);
    ASSERT_TRUE(store.open());
    ASSERT_TRUE(store.append({{"role", "user"}, {"text", "secret marker-zebra"}}));
    ASSERT_TRUE(store.clear());
    for (const auto& f : fs::directory_iterator(dir.path()))
        EXPECT_EQ(file_text(f.path()).find("marker-zebra"), std::string::npos) << f.path();
    EXPECT_EQ(store.size(), 0u);
    TranscriptStore again(file);
    ASSERT_TRUE(again.open());
    EXPECT_EQ(again.size(), 0u);
}

TEST(TranscriptStore, AFolderItCannotWriteSaysWhyAndEveryLaterCallFailsTheSameWay) {
    // Root writes anywhere, so a file where the folder should be stands in for a folder that cannot be written.
    TempFolder dir;
    std::ofstream(dir.path() / "blocker") << "a file, not a folder";
    TranscriptStore store(dir.path() / "blocker" / "t.jsonl");
    auto opened = store.open();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text.rfind("Your conversation cannot be kept on this computer (", 0), 0u) << opened.error().text;
    EXPECT_NE(opened.error().text.find("Mireo goes on without keeping it."), std::string::npos);
    auto appended = store.append({{"role", "user"}, {"text", "x"}});
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().text, opened.error().text);
}

// A writer killed at random moments, 200 times: the file always opens, its entries are whole and follow on
// from one another (at most the entry being written is missing), and nothing is skipped as damaged.
TEST(TranscriptStore, KillsWhileWritingNeverDamageEarlierEntries) {
    TempFolder dir;
    const fs::path file = dir.path() / "t.jsonl";
    std::mt19937 random(12345);
    for (int round = 0; round < 200; ++round) {
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::dup2(out[1], 1);
            ::execl(MIREO_APPEND_LOOP, MIREO_APPEND_LOOP, file.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        char ready[6] = {};
        ASSERT_EQ(::read(out[0], ready, 6), 6) << "round " << round;  // "ready\n": it opened the file
        ::close(out[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": the writer stopped by itself";

        TranscriptStore store(file);
        auto opened = store.open();
        ASSERT_TRUE(opened) << "round " << round;
        ASSERT_EQ(opened->skipped, 0u) << "round " << round;
        ASSERT_TRUE(opened->moved_aside.empty());
        const json all = texts(store);
        for (std::size_t i = 1; i < all.size(); ++i)
            ASSERT_EQ(std::stol(all[i].get<std::string>()), std::stol(all[i - 1].get<std::string>()) + 1)
                << "round " << round << " entry " << i;
    }
}
