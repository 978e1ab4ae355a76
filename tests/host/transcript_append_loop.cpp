// Appends numbered entries to a conversation file as fast as it can, until it is killed: the other side of the
// test that kills it at random moments. Each entry's text is the next number after the file's last entry.
#include <cstdio>
#include <string>

#include "transcript_store.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    mireo::host::TranscriptStore store(argv[1]);
    if (!store.open()) return 1;
    long next = 0;
    if (store.size() > 0) {
        auto last = store.read(1, store.end_number());
        if (!last || last->empty()) return 1;
        next = std::stol((*last)[0]["text"].get<std::string>()) + 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;; ++next) {
        // Long enough that a kill often lands inside a write.
        if (!store.append({{"role", "assistant"}, {"text", std::to_string(next)}, {"note", std::string(3000, 'x')}})) return 1;
    }
}
