/*
 * Checks what the page server answers for an address: status, content type, headers and body. The
 * helpers take a response apart and recompute the script hash with OpenSSL, so that the policy can
 * be compared with the body it was served with. Some tests serve the page built into the program;
 * others compress a tiny page in memory and pass in a fixed nonce, which lets them compare whole
 * bodies as literal text. The kept conversation and the catalog come from callbacks set on the
 * server after construction, and the tests change the captured strings between serves.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <map>
#include <set>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include "content_policy.hpp"
#include "embedded_page.hpp"
#include "identity.hpp"
#include "page_server.hpp"

using namespace mireo::host;

namespace {

// Names are compared exactly, case included, and the first match wins. A header that is absent
// gives the same "" as one with an empty value, which is how the tests check that no policy was
// sent.
std::string header(const ServedResponse& r, const std::string& name) {
    for (const auto& [n, v] : r.headers)
        if (n == name) return v;
    return {};
}

// Directive name -> its sources, from a policy text as served.
std::map<std::string, std::vector<std::string>> directives(const std::string& policy) {
    std::map<std::string, std::vector<std::string>> out;
    size_t start = 0;
    // The last directive has no "; " after it, so its end is the end of the text and start then
    // moves past it, which ends the loop. For "a x; b y", 8 characters long, start goes 0, 5, 10.
    while (start <= policy.size()) {
        size_t end = policy.find("; ", start);
        if (end == std::string::npos) end = policy.size();
        std::istringstream words(policy.substr(start, end - start));
        std::string name, word;
        // The map gets an entry only when a source is read, so a directive without sources is left
        // out of the result.
        words >> name;
        while (words >> word) out[name].push_back(word);
        start = end + 2;
    }
    return out;
}

// Returns "" when no style tag carries a nonce, and the digits check in the policy test then fails
// on it.
std::string style_nonce_in_body(const std::string& body) {
    std::smatch m;
    static const std::regex style_tag(R"(<style nonce="([^"]*)\")");
    return std::regex_search(body, m, style_tag) ? m[1].str() : "";
}

// Searches from the end for a tag without attributes, so a data block such as <script
// type="application/json"> is not taken for the script. The 8 is the length of "<script>". The
// text must be cut out byte for byte, since the hash covers whitespace too.
std::string inline_script(const std::string& body) {
    const size_t open = body.rfind("<script>");
    const size_t close = body.find("</script>", open);
    return body.substr(open + 8, close - open - 8);
}

// Independent of the build step's SHA-256 and Base64.
std::string expected_hash_source(const std::string& script) {
    // A digest of 32 bytes becomes 44 Base64 characters, and EVP_EncodeBlock adds a terminating
    // zero, so 64 bytes are enough and the buffer can be read as a C string. The single quotes are
    // part of how a policy writes a hash source.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// The page is set up from a pointer and a length into bytes, so the buffer is kept beside it and
// has to live as long as the page is used.
struct OwnedPage {
    std::vector<unsigned char> bytes;
    EmbeddedPage page;
};

OwnedPage compressed(const std::string& html, std::string_view hash) {
    OwnedPage p;
    p.bytes.resize(BrotliEncoderMaxCompressedSize(html.size()));
    // Holds the room available on the way in and the number of bytes written on the way out. The
    // vector is cut to that number before the page is given its pointer and length.
    size_t n = p.bytes.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, html.size(),
                          reinterpret_cast<const uint8_t*>(html.data()), &n, p.bytes.data());
    p.bytes.resize(n);
    p.page = {"/index.html", {p.bytes.data(), p.bytes.size()}, html.size(), hash};
    return p;
}

}  // namespace

TEST(PageServer, OnlyThePagesOwnPathsServeThePage) {
    const PageServer server;
    for (const char* address : {"mireo://localhost/index.html", "mireo://localhost/", "mireo://localhost",
                                "mireo://localhost/index.html?x=1#y", "mireo://localhost?x", "/index.html", "/", ""}) {
        SCOPED_TRACE(address);
        const ServedResponse r = server.serve(address);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type, "text/html");
        EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "mireo://localhost");
        EXPECT_NE(r.body.find("<html"), std::string::npos);
        // The first "</html>" must be followed by one newline and nothing more: from there to the
        // end the body has exactly 8 characters.
        EXPECT_EQ(r.body.size() - r.body.find("</html>"), std::string("</html>\n").size());
    }
    // What a gateway address without a scheme turns into inside the page, and other strays.
    for (const char* address :
         {"mireo://localhost/127.0.0.1:18789/v1/chat/completions", "mireo://localhost/v1/chat/completions",
          "mireo://localhost/settings", "mireo://localhost/a/b/c.js", "mireo://localhost/index.html/",
          "mireo://localhost/INDEX.HTML", "mireo://localhost.evil/index.html", "mireo://other/index.html",
          "mireo://localhost:8080/index.html", "/favicon.ico", "index.html"}) {
        SCOPED_TRACE(address);
        const ServedResponse r = server.serve(address);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.content_type, "text/plain");
        EXPECT_EQ(r.body, not_found_body);
        // The policy belongs to the page alone; a 404 is plain text and goes out without one.
        EXPECT_EQ(header(r, "Content-Security-Policy"), "");
        EXPECT_EQ(r.body.find("<html"), std::string::npos);
    }
}

TEST(PageServer, PolicyCarriesTheScriptHashAndAFreshStyleNonceMatchingTheBody) {
    const PageServer server;
    const ServedResponse first = server.serve("mireo://localhost/index.html");
    const ServedResponse second = server.serve("mireo://localhost/index.html");

    std::set<std::string> nonces;
    for (const ServedResponse* r : {&first, &second}) {
        const auto policy = directives(header(*r, "Content-Security-Policy"));
        const auto configured = directives(std::string(configured_policy));

        // Only script-src and style-src gain a source; everything else is as configured, word for word.
        for (const auto& [name, sources] : configured) {
            if (name == "script-src" || name == "style-src") continue;
            EXPECT_EQ(policy.at(name), sources) << name;
        }
        // Together with the lookups above, which throw for a missing name, equal counts mean that
        // no directive was lost and none was added.
        EXPECT_EQ(policy.size(), configured.size());

        auto script = configured.at("script-src");
        // The hash is appended to a copy of the configured sources, so it has to come last and be
        // the only addition.
        script.push_back(expected_hash_source(inline_script(r->body)));
        EXPECT_EQ(policy.at("script-src"), script) << "exactly one hash, recomputed from the served body, no nonce";
        // Scripts: the page's own and nothing else (no host wildcard, no eval, no other inline script).
        EXPECT_EQ(policy.at("script-src"),
                  (std::vector<std::string>{"'self'", expected_hash_source(inline_script(r->body))}));
        EXPECT_EQ(policy.at("base-uri"), std::vector<std::string>{"'none'"});
        EXPECT_EQ(policy.at("form-action"), std::vector<std::string>{"'none'"});

        const auto& style = policy.at("style-src");
        ASSERT_EQ(style.size(), configured.at("style-src").size() + 1);
        const std::string nonce = style_nonce_in_body(r->body);
        // Twenty digits are what the largest unsigned 64-bit number needs in decimal.
        EXPECT_TRUE(std::regex_match(nonce, std::regex("[0-9]{1,20}"))) << nonce;
        EXPECT_EQ(style.back(), "'nonce-" + nonce + "'");
        EXPECT_EQ(r->body.find(std::string(style_nonce_placeholder)), std::string::npos);
        nonces.insert(nonce);
    }
    EXPECT_EQ(nonces.size(), 2u) << "each load gets its own nonce";
}

TEST(PageServer, PolicyTextIsDirectivesJoinedBySemicolonSpace) {
    const PageServer server(embedded_page(), [] { return std::string("42"); });
    const std::string policy = header(server.serve("/"), "Content-Security-Policy");
    EXPECT_EQ(policy.substr(0, 60), std::string(configured_policy).substr(0, 60));
    EXPECT_NE(policy.find("script-src 'self' 'sha256-"), std::string::npos);
    // The nonce has to land at the end of style-src, before the separator and the next directive,
    // not at the end of the whole policy.
    EXPECT_NE(policy.find("style-src * 'self' 'unsafe-inline' 'nonce-42'; worker-src"), std::string::npos);
    EXPECT_EQ(policy.find(";;"), std::string::npos);
}

TEST(PageServer, NonceReplacesThePlaceholderOnly) {
    const auto p = compressed("<style nonce=\"__HOST_STYLE_NONCE__\"></style><script>1</script>", "'sha256-x'");
    const PageServer server(p.page, [] { return std::string("18446744073709551615"); });
    // The script comes out untouched, as it must: a change of one byte there would no longer match
    // the hash in the policy.
    EXPECT_EQ(server.serve("/").body, "<style nonce=\"18446744073709551615\"></style><script>1</script>");
}

// The kept conversation goes into the body's attribute as text: nothing in it can close the attribute, add markup
// or be taken for a placeholder; without a source the attribute is empty. The source is asked at every serve.
TEST(PageServer, TheKeptConversationIsAnEscapedAttributeValueAskedAnewAtEachServe) {
    const auto p = compressed("<style nonce=\"__HOST_STYLE_NONCE__\"></style><body data-kept=\"__HOST_KEPT_CONVERSATION__\">"
                              "<script>1</script>", "'sha256-x'");
    PageServer server(p.page, [] { return std::string("7"); });
    EXPECT_EQ(server.serve("/").body, "<style nonce=\"7\"></style><body data-kept=\"\"><script>1</script>");
    int asked = 0;
    std::string kept;
    server.set_kept_conversation([&] { ++asked; return kept; });
    const struct {
        std::string kept, attribute;
    } cases[] = {
        {R"({"entries":[]})", "{&quot;entries&quot;:[]}"},
        {R"("><script>x</script>)", "&quot;&gt;&lt;script&gt;x&lt;/script&gt;"},
        {"it's & __HOST_STYLE_NONCE__ __HOST_KEPT_CONVERSATION__", "it&#39;s &amp; __HOST_STYLE_NONCE__ __HOST_KEPT_CONVERSATION__"},
        {"", ""},
    };
    for (const auto& c : cases) {
        kept = c.kept;
        EXPECT_EQ(server.serve("/index.html").body,
                  "<style nonce=\"7\"></style><body data-kept=\"" + c.attribute + "\"><script>1</script>") << c.kept;
    }
    // One call for each of the four rows; the serve before the source was set does not count.
    EXPECT_EQ(asked, 4);
    server.serve("/elsewhere");
    EXPECT_EQ(asked, 4) << "not asked for what is not the page";
}

TEST(PageServer, TheCatalogIsADataBlockNothingInItCanEndAndTheKeptConversationIsNeverReadForIt) {
    const auto p = compressed("<body data-kept=\"__HOST_KEPT_CONVERSATION__\">"
                              "<script type=\"application/json\">__HOST_CATALOG__</script><script>1</script>",
                              "'sha256-x'");
    PageServer server(p.page, [] { return std::string("7"); });
    const auto served = [&] { return server.serve("/").body; };
    EXPECT_EQ(served(), "<body data-kept=\"\"><script type=\"application/json\">null</script><script>1</script>")
        << "English: no catalog";
    std::string catalog = R"({"lang":"de","texts":{"a":"</script><script>alert(1)</script>","b":"<!--"}})";
    server.set_catalog([&] { return catalog; });
    server.set_kept_conversation([] { return std::string("__HOST_CATALOG__"); });
    EXPECT_EQ(served(), "<body data-kept=\"__HOST_CATALOG__\"><script type=\"application/json\">"
                        R"({"lang":"de","texts":{"a":"\u003c/script>\u003cscript>alert(1)\u003c/script>","b":"\u003c!--"}})"
                        "</script><script>1</script>");
    // An empty catalog is served as null, which keeps the block valid JSON.
    catalog.clear();
    EXPECT_NE(served().find(">null</script>"), std::string::npos) << "asked anew at each serve";
}

TEST(PageServer, UndecodablePageGives500PlainText) {
    const unsigned char garbage[] = {0x1b, 0xff, 0x00, 0x12, 0x34, 0x56};
    const EmbeddedPage broken{"/index.html", {garbage, sizeof garbage}, 100, "'sha256-x'"};
    // A page that decodes to a different length than recorded is as broken as one that does not decode.
    auto truncated = compressed("<html>short</html>", "'sha256-x'");
    // The stream itself is intact and decodes to 18 bytes; only the recorded length is wrong.
    truncated.page.plain_size = 5000;
    // The cast gives both pointers the same const type, without which the list's element type
    // could not be deduced.
    for (const EmbeddedPage* page : {&broken, static_cast<const EmbeddedPage*>(&truncated.page)}) {
        const ServedResponse r = PageServer(*page).serve("/index.html");
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.content_type, "text/plain");
        EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "mireo://localhost");
        EXPECT_EQ(header(r, "Content-Security-Policy"), "");
        EXPECT_FALSE(r.body.empty());
    }
}

TEST(PageServer, EmbeddedPageIsCompressed) {
    const EmbeddedPage& page = embedded_page();
    EXPECT_EQ(page.key, "/index.html");
    // A page stored as it is would have equal sizes and fail here.
    EXPECT_LT(page.stored.size(), page.plain_size / 2);
}
