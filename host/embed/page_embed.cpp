// Build step: turns the companion page into a C++ source holding its Brotli-compressed bytes and the
// content-policy hash source of its one inline script. Fails the build when the page has no inline script
// or more than one, since the served policy could then not cover it.

#include <brotli/encode.h>
#include <glib.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct GFreeDeleter {
    void operator()(void* p) const { g_free(p); }
};

std::optional<std::string> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
    return s;
}

// Whether a <script> tag holds data rather than code (type="application/json", say): the browser never runs it, so
// the policy needs no hash of it.
bool data_block(const std::string& tag) {
    const size_t at = tag.find(" type=");
    if (at == std::string::npos) return false;
    std::string type = tag.substr(at + 6);
    if (!type.empty() && (type[0] == '"' || type[0] == '\'')) type = type.substr(1, type.find(type[0], 1) - 1);
    else type = type.substr(0, type.find_first_of(" \t\n/"));
    return type != "" && type != "module" && type != "text/javascript" && type != "application/javascript";
}

// Text between the opening and closing tags of every <script> element that has no src attribute and holds code.
std::vector<std::string> inline_scripts(const std::string& html) {
    std::vector<std::string> found;
    const std::string low = lower(html);
    size_t pos = 0;
    while ((pos = low.find("<script", pos)) != std::string::npos) {
        const size_t tag_end = low.find('>', pos);
        if (tag_end == std::string::npos) break;
        const std::string tag = low.substr(pos, tag_end - pos);
        const size_t close = low.find("</script", tag_end);
        if (close == std::string::npos) break;
        if (tag.find(" src=") == std::string::npos && !data_block(tag))
            found.push_back(html.substr(tag_end + 1, close - tag_end - 1));
        pos = close;
    }
    return found;
}

std::string hash_source(const std::string& script) {
    guint8 digest[32];
    gsize len = sizeof digest;
    std::unique_ptr<GChecksum, decltype(&g_checksum_free)> sum(g_checksum_new(G_CHECKSUM_SHA256), g_checksum_free);
    g_checksum_update(sum.get(), reinterpret_cast<const guchar*>(script.data()), static_cast<gssize>(script.size()));
    g_checksum_get_digest(sum.get(), digest, &len);
    std::unique_ptr<gchar, GFreeDeleter> b64(g_base64_encode(digest, len));
    return std::string("'sha256-") + b64.get() + "'";
}

std::optional<std::string> brotli(const std::string& in) {
    std::string out(BrotliEncoderMaxCompressedSize(in.size()), '\0');
    size_t out_size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                               reinterpret_cast<const uint8_t*>(in.data()), &out_size,
                               reinterpret_cast<uint8_t*>(out.data())))
        return std::nullopt;
    out.resize(out_size);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: page_embed <page.html> <out.cpp>\n";
        return 2;
    }
    const auto page = read_file(argv[1]);
    if (!page) {
        std::cerr << "page_embed: cannot read " << argv[1] << "\n";
        return 1;
    }
    const auto scripts = inline_scripts(*page);
    if (scripts.size() != 1) {
        std::cerr << "page_embed: " << argv[1] << " must hold exactly one inline script, found " << scripts.size()
                  << "\n";
        return 1;
    }
    const auto packed = brotli(*page);
    if (!packed) {
        std::cerr << "page_embed: Brotli compression failed\n";
        return 1;
    }

    std::ostringstream src;
    src << "// Generated from the companion page by page_embed; do not edit.\n"
           "#include \"embedded_page.hpp\"\n\n"
           "namespace mireo::host {\nnamespace {\nconst unsigned char page_bytes[] = {";
    for (size_t i = 0; i < packed->size(); ++i) {
        if (i % 24 == 0) src << "\n   ";
        src << ' ' << static_cast<unsigned>(static_cast<unsigned char>((*packed)[i])) << ',';
    }
    src << "\n};\n}  // namespace\n\n"
           "const EmbeddedPage& embedded_page() {\n"
           "    static const EmbeddedPage page{\"/index.html\", {page_bytes, sizeof page_bytes}, "
        << page->size() << ", \"" << hash_source(scripts[0]) << "\"};\n"
           "    return page;\n}\n}  // namespace mireo::host\n";

    // Write through a temporary name so an interrupted build never leaves a half-written source behind.
    const std::string tmp = std::string(argv[2]) + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary);
        out << src.str();
        if (!out) {
            std::cerr << "page_embed: cannot write " << tmp << "\n";
            return 1;
        }
    }
    if (std::rename(tmp.c_str(), argv[2]) != 0) {
        std::cerr << "page_embed: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
