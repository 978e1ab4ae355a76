// How long a sentence waits before the avatar gets it while the reply is still streaming, in the real host with a
// gateway that refuses the page (as the real one does): from the gateway writing the fragment that completes a
// sentence (its text and the start of what follows) to the widget receiving the "speak" that holds it. Two
// replies of about 2 s each, a three-paragraph one and one in Chinese, 5 turns of each (1 in the short mode). The
// last sentence of a reply, complete only once the stream has ended, is not counted. Gateway and widget stamp
// their times with the same system clock.
//
//   last line: speech_gap.max <ms> ms
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "../common/short_mode.hpp"
#include "driver.hpp"
#include "fakes.hpp"

using namespace mireo::e2e;

namespace {

struct Reply {
    std::string name;
    std::string text;
    size_t fragment_chars;  // characters (code points) per fragment
    std::vector<std::string> sentences;  // in order, each spoken on its own or within a longer piece
};

// The text cut into fragments of `chars` code points each.
std::vector<std::string> fragments_of(const std::string& text, size_t chars) {
    std::vector<std::string> out;
    std::string part;
    size_t count = 0;
    for (size_t i = 0; i < text.size();) {
        size_t len = 1;
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead >= 0xF0) len = 4;
        else if (lead >= 0xE0) len = 3;
        else if (lead >= 0xC0) len = 2;
        part += text.substr(i, len);
        i += len;
        if (++count == chars) {
            out.push_back(part);
            part.clear();
            count = 0;
        }
    }
    if (!part.empty()) out.push_back(part);
    return out;
}

bool is_space(char c) { return c == ' ' || c == '\n'; }

}  // namespace

int main() {
    use_fresh_home();
    const std::vector<Reply> replies = {
        {"paragraphs",
         "The first paragraph starts the answer. It has a second sentence too. And a third one is here.\n\n"
         "The second paragraph picks up the thread. It goes on for a while. Then it stops for now.\n\n"
         "The third paragraph closes the reply. It sums everything up. Thanks for listening.",
         6,
         {"The first paragraph starts the answer.", "It has a second sentence too.", "And a third one is here.",
          "The second paragraph picks up the thread.", "It goes on for a while.", "Then it stops for now.",
          "The third paragraph closes the reply.", "It sums everything up.", "Thanks for listening."}},
        {"chinese",
         "你好！今天的天气非常好，我们可以出去走走。公园里的花都开了，非常漂亮。\n\n"
         "第二段开始了。我们还可以去看电影，或者在家里看书。你觉得怎么样？\n\n"
         "最后一段。祝你有美好的一天！",
         2,
         {"你好！", "今天的天气非常好，我们可以出去走走。", "公园里的花都开了，非常漂亮。", "第二段开始了。",
          "我们还可以去看电影，或者在家里看书。", "你觉得怎么样？", "最后一段。", "祝你有美好的一天！"}},
    };
    const int turns = mireo::bench::iterations(5, 1);

    FakeWidget widget(1);
    FakeGateway gateway(/*allow_cors=*/false);
    HostDriver host(set_up_page(widget, gateway.base()));
    if (!host.wait_for("document.getElementById('status-dot').classList.contains('connected')", 30s)) return 1;

    double overall = 0;
    int done = 0;
    for (const Reply& reply : replies) {
        const std::vector<std::string> fragments = fragments_of(reply.text, reply.fragment_chars);
        // Where each fragment ends in the reply, in bytes.
        std::vector<size_t> ends;
        size_t at = 0;
        for (const auto& f : fragments) ends.push_back(at += f.size());
        double longest = 0;
        for (int turn = 0; turn < turns; ++turn) {
            gateway.set_reply({fragments, 40});
            const size_t before = widget.received().size();
            host.eval("mireoPage.sendMessage('Tell me something.'); return true;");
            if (!host.wait_for("!mireoPage.processing && document.querySelectorAll('#messages .msg.agent .msg-actions').length === " +
                                   std::to_string(++done),
                               60s))
                return 1;
            // The speak messages of this turn, in order, once the last sentence is among them.
            std::vector<FakeWidget::Message> speaks;
            const auto spoken = [&](const std::string& sentence) {
                return std::find_if(speaks.begin(), speaks.end(), [&](const FakeWidget::Message& m) {
                    return m.data.value("text", "").find(sentence) != std::string::npos;
                });
            };
            HostDriver::spin_until([&] {
                speaks.clear();
                const auto received = widget.received();
                for (size_t i = before; i < received.size(); ++i)
                    if (received[i].data.is_object() && received[i].data.value("type", "") == "speak")
                        speaks.push_back(received[i]);
                return spoken(reply.sentences.back()) != speaks.end();
            }, 10s);
            const std::vector<double> written = gateway.fragment_times();
            if (written.size() != fragments.size()) {
                std::fprintf(stderr, "%s: %zu fragments written, not %zu\n", reply.name.c_str(), written.size(),
                             fragments.size());
                return 1;
            }
            size_t from = 0;
            for (const std::string& sentence : reply.sentences) {
                const auto speak = spoken(sentence);
                if (speak == speaks.end()) {
                    std::fprintf(stderr, "%s: \"%s\" was never spoken\n", reply.name.c_str(), sentence.c_str());
                    return 1;
                }
                // The sentence goes with the one white-space character after it, and is complete once the next
                // character has arrived: the fragment that brings that character completes it.
                size_t end = reply.text.find(sentence, from) + sentence.size();
                if (end < reply.text.size() && is_space(reply.text[end])) ++end;
                from = end;
                const size_t k = std::upper_bound(ends.begin(), ends.end(), end) - ends.begin();
                // The last sentence is complete only when the stream ends.
                if (k < written.size()) longest = std::max(longest, speak->at - written[k]);
            }
        }
        std::printf("speech_gap.%s_max %.0f ms\n", reply.name.c_str(), longest);
        overall = std::max(overall, longest);
    }
    std::printf("speech_gap.max %.0f ms\n", overall);
}
