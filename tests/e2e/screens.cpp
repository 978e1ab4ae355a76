/*
 * Drives a running host through its screens in scripted tours, handing each screen's name to the
 * caller's `at` once the page has come to rest. A tour sets up what the fake gateway will do, acts
 * by click, key or script, waits for a condition in the page, and only then shows the screen. The
 * host and the gateways are shared state: a tour puts back the token, mute or compact window it
 * changed, since the next steps build on them. Conditions are JavaScript text, often pieced
 * together from small expressions. The ASSERT macros return from the function they stand in, so
 * these functions return void.
 */
#include "screens.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

namespace mireo::e2e {

namespace {

// Gives the text of an expression, not a number, so the page counts afresh whenever the condition
// is evaluated. Dumping the selector as JSON makes it a quoted JavaScript string, with any quotes
// inside it escaped. Callers append the comparison, as in count_of("#messages .msg.typing") + "
// === 1".
std::string count_of(const std::string& selector) {
    return "document.querySelectorAll(" + nlohmann::json(selector).dump() + ").length";
}

// Every screen of the tours goes through here, so none is handed to `at` without the wait first.
// The trace adds the screen's name to any failure reported inside the wait or inside `at`.
void show(HostDriver& host, const AtScreen& at, const std::string& name) {
    SCOPED_TRACE("screen " + name);
    wait_until_settled(host);
    at(name);
}

// The window as a ghost, by its shortcut, shown as `name`; the shortcut ends it again.
void show_ghost(HostDriver& host, const AtScreen& at, const std::string& name) {
    // The shortcut is a toggle, so the window must not be a ghost yet when this is called.
    host.press_key("ctrl+alt+shift+g");
    ASSERT_TRUE(host.wait_for("mireoPage.ghostMode"));
    show(host, at, name);
    host.press_key("ctrl+alt+shift+g");
    // Waits for the ghost to be gone, or the caller's next step could begin while the page is
    // still in that mode.
    ASSERT_TRUE(host.wait_for("!mireoPage.ghostMode"));
}

}  // namespace

void wait_until_settled(HostDriver& host) {
    // An animation that repeats for ever has an endTime of Infinity and is let through, as waiting
    // for it would never end. One without an effect has no timing to ask for and passes too. With
    // no animations at all `every` is true at once.
    ASSERT_TRUE(host.wait_for("document.getAnimations().every((a) => a.playState !== 'running' || !a.effect ||"
                              " a.effect.getComputedTiming().endTime === Infinity)",
                              20s));
    // Two frames: the last style change is drawn by then.
    host.eval("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
}

// Walks the onboarding from its first step until the page is connected, importing the gateway's
// port and token from a configuration file under `home`. The file has to be there before "use
// local" is clicked, and the gateway has to know the same token, or the import and the connection
// test cannot both succeed.
void tour_first_start(HostDriver& host, FakeGateway& gateway, const std::string& home, const AtScreen& at) {
    gateway.set_token(kTourToken);
    // An ofstream does not create missing directories, so without this the file below would not be
    // written.
    std::filesystem::create_directories(home + "/.openclaw");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the page can ask for it. The unquoted keys, single quotes and trailing commas are on
    // purpose part of the input: a strict JSON parser would refuse them.
    std::ofstream(home + "/.openclaw/openclaw.json")
        << "{\n  gateway: { port: " << gateway.port() << ", auth: { mode: 'token', token: '" << kTourToken
        << "' } },\n}\n";

    ASSERT_TRUE(host.wait_for("document.getElementById('onboarding-overlay').classList.contains('open')"));
    show(host, at, "onboarding-step0");
    host.click("#ob-next-0");
    ASSERT_TRUE(host.wait_for("document.querySelector('.onboarding-step[data-step=\"1\"]').classList.contains('active')"));
    show(host, at, "onboarding-step1");
    host.click("#ob-use-local");
    ASSERT_TRUE(host.wait_for("document.getElementById('ob-gateway-result').classList.contains('ok')"));
    show(host, at, "onboarding-step1-imported");
    // The import has already put `ok` on the result line, so the class alone cannot tell when the
    // connection test is done. The import's text is kept, and the wait below also asks for a
    // different one.
    const std::string imported = host.eval("return document.getElementById('ob-gateway-result').textContent;");
    host.click("#ob-test-connection");
    ASSERT_TRUE(host.wait_for("document.getElementById('ob-gateway-result').classList.contains('ok') && "
                              "document.getElementById('ob-gateway-result').textContent !== " + nlohmann::json(imported).dump()));
    show(host, at, "onboarding-step1-tested");
    host.click("#ob-next-1");
    // The last step is known by the focus having reached its finish button, not by a class as in
    // the step before.
    ASSERT_TRUE(host.wait_for("document.activeElement.id === 'ob-finish'"));
    show(host, at, "onboarding-step2");
    host.click("#ob-finish");
    ASSERT_TRUE(host.wait_for("document.getElementById('status-dot').classList.contains('connected')", 30s));
}

// Needs a conversation without finished replies or system lines, because its waits compare with
// absolute counts: the finished replies go 1, 2, 3, 4 as the turns end. The steps cannot be
// reordered without changing those numbers.
void tour_conversation(HostDriver& host, FakeGateway& gateway, const AtScreen& at) {
    // Counts the agent messages that have their actions, which marks a turn as over. A reply still
    // streaming is counted further down by `.msg.agent` alone: 3 messages then, of which 2 are
    // finished.
    const std::string agents_done = count_of("#messages .msg.agent .msg-actions");

    // The first turn of the run, on a gateway that is slow to begin: after a few seconds the typing indicator says
    // why; the reply takes its place.
    gateway.set_reply({.fragments = {"Hi! I'm **Ava**. ", "Here is what I can do:\n", "- answer questions\n",
                                     "- keep you company\n\n", "Ask me anything, even about `code`. \xF0\x9F\x98\x8A"},
                       .delay_ms = 40,
                       .holds = {0}});
    host.send("Hello! What can you do?");
    ASSERT_TRUE(host.wait_for("document.querySelector('#messages .msg.typing .typing-wait') !== null"));
    show(host, at, "chat-slow-start");
    // The hold on fragment 0 keeps the reply from starting, so the indicator stays for as long as
    // the picture takes. Let go earlier, the reply could replace it first.
    gateway.release_hold();
    ASSERT_TRUE(host.wait_for(agents_done + " === 1"));
    // The reply's actions show while it has the keyboard focus.
    host.eval("document.querySelector('#messages .msg.agent').focus(); return true;");
    show(host, at, "chat-reply");

    // Waiting for a gateway that has not answered yet: the typing indicator; the send button is Stop.
    gateway.set_reply({.fragments = {"never"}, .hang = true});
    host.send("Are you there?");
    ASSERT_TRUE(host.wait_for(count_of("#messages .msg.typing") + " === 1 && document.body.classList.contains('turn-running')"));
    show(host, at, "chat-waiting");
    host.click("#send-btn");
    // The stopped turn is expected to leave an agent message with actions as well, so the count
    // rises from 1 to 2 although the gateway was told to hang.
    ASSERT_TRUE(host.wait_for(agents_done + " === 2"));

    // A reply while it streams, then stopped in the middle.
    gateway.set_reply({.fragments = {"Let me think about that for a moment. ", "First, the part", " that never comes."},
                       .delay_ms = 20,
                       .hold_after = 2});
    host.send("Tell me a story");
    // With hold_after at 2 the first two of the three fragments arrive, so the text ends in "the
    // part" and stays there. Checking the end of the text, not just the message's presence, gives
    // the same picture on each run.
    ASSERT_TRUE(host.wait_for(count_of("#messages .msg.agent") + " === 3 && [...document.querySelectorAll('#messages"
                              " .msg.agent')].at(-1).textContent.endsWith('the part')"));
    show(host, at, "chat-streaming");
    host.click("#send-btn");
    ASSERT_TRUE(host.wait_for(agents_done + " === 3"));
    show(host, at, "chat-stopped");
    // Lets go of the gateway's holds for good. A later turn that has to stay unfinished must use a
    // long delay instead, as tour_companion does.
    gateway.release();

    // A gateway that refuses the token: the error line and its hint.
    gateway.set_token("another-token");
    // The gateway now expects a token other than the one the page sends, so these words are not
    // meant to appear; the turn ends in a system line instead.
    gateway.set_reply({{"never"}, 10});
    host.send("And now?");
    ASSERT_TRUE(host.wait_for(count_of("#messages .msg.system") + " === 1"));
    show(host, at, "chat-error");
    // Its hint's link opens Settings at the token.
    host.click("#messages .msg.system .msg-link");
    ASSERT_TRUE(host.wait_for("document.activeElement.id === 'cfg-token'"));
    show(host, at, "settings-at-token");
    host.press_key("Escape");
    ASSERT_TRUE(host.wait_for("!document.getElementById('settings-overlay').classList.contains('open')"));
    // Settings was left by Escape with nothing typed, so the page still sends the tour's token.
    // The gateway has to accept it again or all the turns below would be refused.
    gateway.set_token(kTourToken);

    // Muted, which also keeps the avatar from reading out the long reply below for minutes.
    host.click("#volume-btn");
    ASSERT_TRUE(host.wait_for("document.getElementById('volume-popover').classList.contains('open')"));
    host.click("#mute-btn");
    show(host, at, "volume-popover-muted");
    host.press_key("Escape");
    ASSERT_TRUE(host.wait_for("!document.getElementById('volume-popover').classList.contains('open')"));

    // A reply long enough to be drawn in blocks, most of them skipped while out of view, scrolled to its middle.
    std::vector<std::string> fragments;
    // Builds 60 fragments of 25 paragraphs, 1500 in all, numbered through from 0 to 1499: fragment
    // 2, paragraph 3 is "Paragraph 53". The running numbers show in a picture which part of the
    // reply is in view.
    for (int i = 0; i < 60; ++i) {
        std::string part;
        for (int j = 0; j < 25; ++j)
            part += "Paragraph " + std::to_string(i * 25 + j) + " has **bold** and `code` in it. It goes on.\n\n";
        fragments.push_back(part);
    }
    gateway.set_reply({fragments, 5});
    host.send("Tell me a long story");
    // A reply of this length takes far longer to arrive and be laid out than the short ones, hence
    // the wider limit.
    ASSERT_TRUE(host.wait_for(agents_done + " === 4", 90s));
    host.eval("const list = document.getElementById('messages'); list.scrollTop = list.scrollHeight / 2; return true;");
    show(host, at, "chat-long-reply-middle");
    // Puts the list back at its end after the picture of the middle.
    host.eval("const list = document.getElementById('messages'); list.scrollTop = list.scrollHeight; return true;");
    host.click("#volume-btn");
    // The mute button is a toggle: this second click undoes the one before the long reply. The
    // wait below checks the result, so the tour does not go on muted.
    host.click("#mute-btn");
    host.press_key("Escape");
    ASSERT_TRUE(host.wait_for("!mireoPage.isMuted && !document.getElementById('volume-popover').classList.contains('open')"));


    // The speed button is not displayed at all times, so its click has to wait until it is.
    ASSERT_TRUE(host.wait_for("getComputedStyle(document.getElementById('speed-btn')).display !== 'none'"));
    host.click("#speed-btn");
    ASSERT_TRUE(host.wait_for("document.getElementById('speed-popover').classList.contains('open')"));
    show(host, at, "speed-popover");
    host.press_key("Escape");
    ASSERT_TRUE(host.wait_for("!document.getElementById('speed-popover').classList.contains('open')"));

    host.open_settings();
    show(host, at, "settings");
    host.click("#cfg-test-connection");
    ASSERT_TRUE(host.wait_for("document.getElementById('cfg-gateway-result').classList.contains('ok')"));
    show(host, at, "settings-tested");
    // A CA file the host refuses: the reason in place, the focus in the field, nothing saved.
    host.type_into("#cfg-ca-file", "/etc/os-release");
    host.click("#settings-save");
    ASSERT_TRUE(host.wait_for("document.getElementById('cfg-gateway-result').textContent.includes('holds no certificate')"));
    show(host, at, "settings-ca-file-refused");
    // Takes the refused path out of the field again, so the pictures that follow show the dialog
    // without it.
    host.type_into("#cfg-ca-file", "");
    // The middle: the conversation memory choice (a select, drawn by the page's own style) and the live link's line.
    host.eval("document.getElementById('cfg-memory').scrollIntoView({ block: 'center' }); return true;");
    show(host, at, "settings-middle");
    host.eval("const body = document.querySelector('.settings-body'); body.scrollTop = body.scrollHeight; return true;");
    show(host, at, "settings-bottom");
    host.press_key("Escape");
    ASSERT_TRUE(host.wait_for("!document.getElementById('settings-overlay').classList.contains('open')"));
    // Left at its bottom, the dialog opens again at its top: the focused first field whole, its label above it.
    host.open_settings();
    ASSERT_TRUE(host.wait_for("document.activeElement.id === 'cfg-display-name' && "
                              "document.querySelector('.settings-body').scrollTop === 0 && "
                              "document.querySelector('label[for=\"cfg-display-name\"]').getBoundingClientRect().top >= "
                              "document.querySelector('.settings-body').getBoundingClientRect().top"))
        << host.eval("return document.querySelector('.settings-body').scrollTop;");
    host.press_key("Escape");
    ASSERT_TRUE(host.wait_for("!document.getElementById('settings-overlay').classList.contains('open')"));

    host.click("#video-toggle-btn");
    ASSERT_TRUE(host.wait_for("getComputedStyle(document.getElementById('video-off-overlay')).display !== 'none'"));
    show(host, at, "video-off");
    // The second click turns the video on again, which leaves the page as the tour found it.
    host.click("#video-toggle-btn");
}

// Starts and ends in the full window, with the compact one of 240 by 320 in between. It belongs
// after tour_conversation, whose release of the holds its slow reply allows for.
void tour_companion(HostDriver& host, FakeGateway& gateway, const AtScreen& at) {
    host.open_settings();
    // The shortcut's status is filled in some time after the dialog opens. Any text will do here,
    // as the outcome may differ between desktops; only an empty line would make an unfinished
    // picture.
    ASSERT_TRUE(host.wait_for("document.getElementById('cfg-ghost-shortcut-status').textContent !== ''"));
    host.eval("document.getElementById('cfg-compact-shortcut').scrollIntoView({ block: 'center' }); return true;");
    show(host, at, "settings-desktop");
    host.press_key("Escape");
    ASSERT_TRUE(host.wait_for("!document.getElementById('settings-overlay').classList.contains('open')"));

    host.click("#compact-btn");
    // The class is the page's side of the change and the inner size is the window's. Both are
    // awaited, since a picture between the two would show the compact layout in a window of the
    // wrong size.
    ASSERT_TRUE(host.wait_for("document.body.classList.contains('compact') && innerWidth === 240 && innerHeight === 320"));
    // Taken before the message is sent and compared with `>`, so the wait works after any number
    // of earlier turns. The dump turns the number into text: with 4 finished replies the condition
    // ends in " > 4".
    const std::string agents_before = host.eval("return " + count_of("#messages .msg.agent .msg-actions") + ";").dump();
    gateway.set_reply({{"Nice to see you again. ", "I will stay right here on your desktop while you work."}, 20});
    // Sent through the page's own function, since the compact window's message box is not open
    // yet; a key opens it further down.
    host.eval("mireoPage.sendMessage('Are you still there?'); return true;");
    ASSERT_TRUE(host.wait_for(count_of("#messages .msg.agent .msg-actions") + " > " + agents_before, 30s));
    // The finished reply is not enough, because the caption shows one piece of it at a time. The
    // wait is for the second piece, so the picture does not depend on how far the caption had
    // come.
    ASSERT_TRUE(host.wait_for("mireoPage.captionText === 'I will stay right here on your desktop while you work.'", 30s));
    show(host, at, "compact-caption");
    host.eval("document.getElementById('compact-full-btn').focus(); return true;");
    show(host, at, "compact-buttons");
    // Typed to: a key opens its message box; while the reply runs, Stop shows. Escape stops it, then closes the box.
    host.press_key("h");
    // The next key is pressed only once the message box has the focus, so that it lands in the
    // box.
    ASSERT_TRUE(host.wait_for("document.body.classList.contains('compact-typing') && "
                              "document.activeElement.id === 'msg-input'"));
    host.press_key("i");
    // Slow enough to be stopped before its first word (the gateway's holds were let go for good above).
    gateway.set_reply({.fragments = {"Hello! ", "never shown"}, .delay_ms = 20000});
    host.press_key("Return");
    ASSERT_TRUE(host.wait_for("!document.getElementById('compact-stop-btn').hidden && mireoPage.processing"));
    show(host, at, "compact-typing");
    host.press_key("Escape");
    // Escape does two things in turn: it stops a running reply, and only with none running does it
    // close the box. Without this wait the second Escape could arrive while the reply is still
    // being stopped, and the box would stay open.
    ASSERT_TRUE(host.wait_for("!mireoPage.processing"));
    host.press_key("Escape");
    ASSERT_TRUE(host.wait_for("!document.body.classList.contains('compact-typing')"));
    // A ghost shows on the window itself, also where no compositor fades it: in the avatar alone and in full.
    show_ghost(host, at, "compact-ghost");
    host.eval("document.getElementById('compact-full-btn').focus(); return true;");
    host.press_key("Return");
    ASSERT_TRUE(host.wait_for("!document.body.classList.contains('compact') && innerWidth === 360"));
    show_ghost(host, at, "ghost");
}

namespace {

// What has the focus, as a file name's part: its id, else its title, else its tag and first class.
const std::string focused_name =
    "(() => { const el = document.activeElement; if (!el || el === document.body) return '';"
    " const name = el.id || el.title || (el.tagName.toLowerCase() + '-' + (el.classList[0] || ''));"
    " return name.toLowerCase().replace(/[^\\p{L}\\p{N}]+/gu, '-'); })()";

// Tab from the focused control round to it again (at most `max` stops), a screen at the first stop of each kind
// (one reply of several, one Copy).
void tab_round(HostDriver& host, const AtScreen& at, const std::string& mode, int max = 40) {
    // The name stands for the control during the whole round, put in lower case with other
    // characters turned into dashes: a title "Read aloud" gives "read-aloud". It is empty when
    // only the body has the focus, and then there is nothing to come back to.
    const std::string start = host.eval("return " + focused_name + ";").get<std::string>();
    ASSERT_FALSE(start.empty()) << "nothing has the focus to start the round from";
    std::set<std::string> shot{start};
    show(host, at, "focus-" + mode + "-00-" + start);
    for (int stop = 1; stop <= max; ++stop) {
        host.press_key("Tab");
        // The web view hands the focus to the window's other widgets at its end: one more Tab brings it back.
        std::string name;
        // Reads the name up to three times, pressing Tab after each empty reading. These extra
        // Tabs do not count as stops, so a trip through the window's other widgets does not use up
        // `max` or shift the numbers.
        for (int tries = 0; tries < 3 && (name = host.eval("return " + focused_name + ";").get<std::string>()).empty();
             ++tries)
            host.press_key("Tab");
        // The round ends at the first control with the starting name, not necessarily the same
        // element. Start it from a control whose name is unique, as one with an id has.
        if (name == start) return;
        // A name seen before gets no second screen, but its stop still counts, so the numbers may
        // have gaps: if stop 5 repeats the name of stop 3, the files go from 04 to 06.
        if (!shot.insert(name).second) continue;
        char number[8];
        // Two digits keep the files in Tab order when sorted by name: 02 comes before 10.
        std::snprintf(number, sizeof number, "%02d", stop);
        show(host, at, "focus-" + mode + "-" + number + "-" + name);
    }
    // Reached only when all the stops are used up. This failure does not end the function's
    // caller, so the other mode's round still runs.
    ADD_FAILURE() << "Tab did not come back to " << start << " within " << max << " stops";
}

}  // namespace

void tour_keyboard_focus(HostDriver& host, const AtScreen& at) {
    // At least one finished reply has to be there, or the round would miss the controls that
    // belong to replies.
    ASSERT_TRUE(host.wait_for(count_of("#messages .msg.agent .msg-actions") + " > 0"));
    host.eval("const list = document.getElementById('messages'); list.scrollTop = list.scrollHeight; return true;");
    host.click("#msg-input");
    tab_round(host, at, "full");
    // Into the avatar alone by the keyboard: the focus goes on to its way back, and shows there.
    while (host.eval("return " + focused_name + ";") != "compact-btn") host.press_key("Tab");
    host.press_key("Return");
    ASSERT_TRUE(host.wait_for("document.body.classList.contains('compact') && innerWidth === 240"));
    // The round below starts from whatever has the focus, so the focus must have moved to the
    // button that leads back before it begins.
    ASSERT_TRUE(host.wait_for("document.activeElement === document.getElementById('compact-full-btn')"));
    tab_round(host, at, "compact");
    host.eval("mireoPage.setCompact(false); return true;");
    ASSERT_TRUE(host.wait_for("!document.body.classList.contains('compact') && innerWidth === 360"));
}

// Shows the cards for approvals and questions, each pushed as an event by the fake link and
// answered in the page before the next one comes. The answer goes out as a call, on_call pushes
// the matching "resolved" event, and the wait for no pending cards sees the card settle. Starts
// and ends in the full window.
void tour_asks(HostDriver& host, link::testing::FakeLinkGateway& link, const AtScreen& at) {
    using nlohmann::json;
    // Each answer is taken, and the gateway then tells every approver how the ask ended.
    link.on_call = [&link](const std::string& method, const json& params, bool&) -> json {
        // The event repeats the id and the decision from the call, which ties it to the card:
        // "allow-once" on "tour-exec" comes back as exec.approval.resolved with those two values.
        if (method == "exec.approval.resolve" || method == "plugin.approval.resolve") {
            link.push_event(method == "exec.approval.resolve" ? "exec.approval.resolved" : "plugin.approval.resolved",
                            {{"id", params["id"]}, {"decision", params["decision"]}, {"resolvedBy", "openclaw-linux"}});
            return {{"ok", true}};
        }
        if (method == "question.resolve") {
            // A call with `cancel` in it ends the question as cancelled, any other as answered.
            // The event and the returned value take the status from the same object, so they
            // cannot disagree.
            json resolved{{"id", params["id"]}, {"status", params.contains("cancel") ? "cancelled" : "answered"}};
            if (params.contains("answers")) resolved["answers"] = params["answers"];
            link.push_event("question.resolved", resolved);
            return {{"status", resolved["status"]}};
        }
        // Lists are answered as empty, so the only cards are those the tour pushes and the counts
        // below hold. The questions come wrapped in an object, the other lists as a bare array.
        if (method.ends_with(".list")) return method == "question.list" ? json{{"questions", json::array()}} : json::array();
        return json::object();
    };
    ASSERT_EQ(host.eval("await window.__HOST__.link.configure({ url: " + json(link.http_address()).dump() +
                        ", token: 'shared-secret', enabled: true }); return true;"),
              true);
    ASSERT_TRUE(host.wait_for("mireoPage.linkState.state === 'live'", 30s));
    // Half an hour from now in milliseconds since the epoch (30 * 60 * 1000 = 1,800,000 ahead), so
    // no ask runs out while its pictures are taken.
    const long long until = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch()).count() + 30 * 60 * 1000;
    // Settled cards stay in the conversation, so only the others are counted. As one ask is dealt
    // with at a time, the number is 1 or 0 throughout.
    const auto pending_cards = [](int n) { return count_of("#messages .ask-card:not(.settled)") + " === " + std::to_string(n); };

    // The command has two lines and comes with a warning and three decisions, so one picture
    // covers a card with all of these. The run id is not one of this page's own turns.
    link.push_event("exec.approval.requested",
                    {{"approvalKind", "exec"},
                     {"id", "tour-exec"},
                     {"request",
                      {{"command", "rsync -a --delete ~/Projects/site/ backup@nas.local:/volume1/site/\n"
                                   "echo done > ~/.cache/site-backup.stamp"},
                       {"cwd", "/home/ava/Projects/site"},
                       {"host", "gateway"},
                       {"commandAnalysis", {{"warningLines", {"Deletes files on the far side that are not here."}}}},
                       {"allowedDecisions", {"allow-once", "allow-always", "deny"}},
                       {"sessionKey", "agent:main:main"},
                       {"runId", "run-of-another-client"},
                       {"turnSourceChannel", "telegram"}}},
                     {"createdAtMs", until - 30 * 60 * 1000},
                     {"expiresAtMs", until}});
    ASSERT_TRUE(host.wait_for(pending_cards(1)));
    show(host, at, "ask-approval");

    host.click("#messages .ask-card:not(.settled) [data-decision='allow-once']");
    ASSERT_TRUE(host.wait_for(pending_cards(0)));
    link.push_event("plugin.approval.requested",
                    {{"approvalKind", "plugin"},
                     {"id", "plugin:tour"},
                     {"request",
                      {{"title", "Send an email"},
                       {"description", "To bob@example.com: \"The slides for Monday\" with 2 attachments."},
                       {"severity", "warning"},
                       {"toolName", "mail_send"},
                       {"sessionKey", "agent:main:main"}}},
                     {"createdAtMs", until - 60'000},
                     {"expiresAtMs", until}});
    ASSERT_TRUE(host.wait_for(pending_cards(1)));
    show(host, at, "ask-plugin");
    host.click("#messages .ask-card:not(.settled) [data-decision='deny']");
    ASSERT_TRUE(host.wait_for(pending_cards(0)));

    // Two questions in one ask: the first takes a single choice, the second several, and both
    // allow an answer in other words. That makes one card go through each of these forms.
    link.push_event("question.requested",
                    {{"id", "ask_tour"},
                     {"questions",
                      {{{"questionId", "colour"},
                        {"header", "Colour"},
                        {"question", "Which colour should the new button be?"},
                        {"options", {{{"label", "Indigo (Recommended)"}}, {{"label", "Teal"}}, {{"label", "Amber"}}}},
                        {"isOther", true}},
                       {{"questionId", "sizes"},
                        {"header", "Sizes"},
                        {"question", "Which sizes should it come in?"},
                        {"options", {{{"label", "Small"}}, {{"label", "Medium"}}, {{"label", "Large"}}}},
                        {"multiSelect", true},
                        {"isOther", true}}}},
                     {"sessionKey", "agent:main:main"},
                     {"runId", "run-of-another-client"},
                     {"createdAtMs", until - 60'000},
                     {"expiresAtMs", until},
                     {"status", "pending"}});
    ASSERT_TRUE(host.wait_for(pending_cards(1)));
    show(host, at, "ask-question");
    const std::string step = "document.querySelector('#messages .ask-card:not(.settled) .ask-step').textContent";
    const std::string first_step = host.eval("return " + step + ";");
    host.click("#messages .ask-card:not(.settled) [data-key='option-0']");
    // A single choice moves on to the next question by itself. Both questions use the key
    // option-0, so without waiting for the step's text to change, the next click could land on the
    // first question again.
    ASSERT_TRUE(host.wait_for(step + " !== " + nlohmann::json(first_step).dump()));
    host.click("#messages .ask-card:not(.settled) [data-key='option-0']");
    // Options 0 and 2 are Small and Large. With several choices allowed the card stays on this
    // question until "next" is clicked.
    host.click("#messages .ask-card:not(.settled) [data-key='option-2']");
    show(host, at, "ask-question-several");
    host.click("#messages .ask-card:not(.settled) [data-key='other-open']");
    ASSERT_TRUE(host.wait_for("document.activeElement.classList.contains('ask-other-field')"));
    show(host, at, "ask-question-other");
    host.click("#messages .ask-card:not(.settled) [data-key='next']");
    // This was the last question, so "next" sends the answers and the card settles.
    ASSERT_TRUE(host.wait_for(pending_cards(0)));
    host.eval("document.getElementById('messages').scrollTop = document.getElementById('messages').scrollHeight; return true;");
    show(host, at, "ask-settled");

    link.push_event("exec.approval.requested",
                    {{"approvalKind", "exec"},
                     {"id", "tour-exec-compact"},
                     {"request",
                      {{"command", "git push --force origin main"},
                       {"cwd", "/home/ava/Projects/site"},
                       {"host", "gateway"},
                       {"allowedDecisions", {"allow-once", "deny"}},
                       {"sessionKey", "agent:main:main"},
                       {"runId", "run-of-another-client"}}},
                     {"createdAtMs", until - 60'000},
                     {"expiresAtMs", until}});
    ASSERT_TRUE(host.wait_for(pending_cards(1)));
    // The ask arrives in the full window and is still pending when the window turns compact, so
    // the picture shows it carried over into the compact view.
    host.click("#compact-btn");
    ASSERT_TRUE(host.wait_for("document.body.classList.contains('compact') && innerWidth === 240 && "
                              "document.getElementById('compact-ask').classList.contains('shown')"));
    show(host, at, "compact-ask");
    host.click("#compact-ask [data-decision='deny']");
    // One answer has to settle both places: the card in the conversation and the compact view's
    // own copy.
    ASSERT_TRUE(host.wait_for(pending_cards(0) + " && !document.getElementById('compact-ask').classList.contains('shown')"));
    host.click("#compact-full-btn");
    ASSERT_TRUE(host.wait_for("!document.body.classList.contains('compact') && innerWidth === 360"));
}

// Needs a host whose avatar cannot be reached, and waits up to 30 seconds for the page to say so.
// The conversation still works through the gateway, so replies and captions are shown without the
// avatar.
void tour_unreachable_avatar(HostDriver& host, FakeGateway& gateway, const AtScreen& at) {
    ASSERT_TRUE(host.wait_for("document.getElementById('avatar-unreachable').classList.contains('visible')", 30s));
    show(host, at, "avatar-unreachable");

    const std::string agents_done = count_of("#messages .msg.agent .msg-actions");
    const std::string agents_before = host.eval("return " + agents_done + ";").dump();
    gateway.set_reply({{"I cannot show my face right now, ", "but I can still talk with this computer's voice. ",
                        "Ask me anything."}, 20});
    host.send("Where did you go?");
    ASSERT_TRUE(host.wait_for(agents_done + " > " + agents_before, 30s));
    show(host, at, "avatar-away-reply");

    host.click("#video-toggle-btn");
    ASSERT_TRUE(host.wait_for("!mireoPage.videoOn"));
    show(host, at, "avatar-away-video-off");
    host.click("#video-toggle-btn");

    // Right after the click the button may not be busy yet, so "not busy" alone could be true
    // before the attempt has begun. A status text that differs from this one shows that the
    // attempt has ended.
    const std::string before = host.eval("return document.getElementById('avatar-away-status').textContent;");
    host.click("#avatar-retry");
    // Tried, and still away: the button is no longer busy, and the band says when it tried.
    ASSERT_TRUE(host.wait_for("document.getElementById('avatar-retry').getAttribute('aria-busy') === 'false' && "
                              "document.getElementById('avatar-away-status').textContent !== " + nlohmann::json(before).dump(), 30s));
    show(host, at, "avatar-away-retried");

    host.click("#compact-btn");
    ASSERT_TRUE(host.wait_for("document.body.classList.contains('compact') && innerWidth === 240 && innerHeight === 320"));
    // The gateway still gives the reply set above, so both turns have the same words. Clearing the
    // speech first makes sure that the caption awaited below comes from this turn and is not left
    // over from the earlier one.
    host.eval("mireoPage.clearSpeech(); mireoPage.sendMessage('Still there?'); return true;");
    // Waits for the second of the reply's three pieces. The caption moves on by itself, so the
    // picture has to follow directly.
    ASSERT_TRUE(host.wait_for("mireoPage.captionText === 'but I can still talk with this computer\\'s voice.'", 30s));
    show(host, at, "compact-avatar-away");
    host.eval("mireoPage.clearSpeech(); document.getElementById('compact-full-btn').focus(); return true;");
    host.press_key("Return");
    ASSERT_TRUE(host.wait_for("!document.body.classList.contains('compact') && innerWidth === 360"));
}

}  // namespace mireo::e2e
