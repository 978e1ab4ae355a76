// transcribe_audio: the multipart upload as a real form parser reads it, and how the service's answers become the
// outcome.

#include "engine.hpp"
#include "support/fixture.hpp"
#include "support/raw_server.hpp"
#include "temp_dir.hpp"

#include <httplib.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

namespace mireo::commands::testing {
namespace {

using mireo::testing::TempDir;

// The path the client is expected to add to the base URL; the tests compare against it and use it
// to build the URL in error texts.
constexpr const char* kPath = "/openai/v1/audio/transcriptions";

// A recording made by speech synthesis, as the bytes the page would send.
std::string spoken_recording(const TempDir& dir) {
    const std::string wav = dir.file("speech.wav");
    const std::string command = "espeak-ng -w " + wav + " 'Hello from the avatar' >/dev/null 2>&1";
    // An empty result stands for a failed or absent espeak-ng; the caller's size check turns it
    // into a clear test failure.
    if (std::system(command.c_str()) != 0) return {};
    std::ifstream in(wav, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Going through unsigned char keeps bytes from 0x80 up positive: 0xFF becomes 255, where a signed
// char would give -1.
json byte_array(const std::string& bytes) {
    json array = json::array();
    for (unsigned char b : bytes) array.push_back(b);
    return array;
}

// A loopback service that parses each upload with the form parser of a real HTTP server.
class FormServer {
public:
    struct Upload {
        std::string path;
        std::string authorization;
        std::string content_type;
        std::vector<httplib::MultipartFormData> parts;
    };

    explicit FormServer(std::string reply) {
        // reply is captured by value because the constructor's parameter is gone by the time
        // requests arrive.
        server_.Post(".*", [this, reply](const httplib::Request& req, httplib::Response& res) {
            Upload upload{req.path, req.get_header_value("Authorization"), req.get_header_value("Content-Type"), {}};
            // httplib keeps the parts in a multimap keyed by name, so their order here is not the
            // order they were sent in. The order is checked on the raw bytes in a later test.
            for (const auto& [name, part] : req.files) upload.parts.push_back(part);
            {
                std::lock_guard lock(mutex_);
                // Stored before the handler returns, and so before the answer leaves: once a call
                // has its reply, its upload is already in the list.
                uploads_.push_back(std::move(upload));
            }
            res.set_content(reply, "application/json");
        });
        // Binding comes before the thread starts, so the port is known and base() is right when
        // the constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    // The thread uses server_ and the handler uses the list and its mutex, so it has to be
    // finished before the members go.
    ~FormServer() {
        server_.stop();
        thread_.join();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Returns a copy taken under the lock, as handlers may still be adding entries.
    std::vector<Upload> uploads() const {
        std::lock_guard lock(mutex_);
        return uploads_;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Upload> uploads_;
};

class Transcribe : public CommandsTest {
protected:
    // Takes the base without a path, and has to come before the call it is meant for.
    void use_service(const std::string& base) { runtime->engine().set_groq_base_url(base); }
};

TEST_F(Transcribe, UploadsTheRecordingAsAFormWithTwoParts) {
    TempDir dir;
    const std::string speech = spoken_recording(dir);
    ASSERT_GT(speech.size(), 1000u) << "espeak-ng made no recording";

    FormServer service(R"({"text":" Hello from the avatar."})");
    use_service(service.base());
    // The second round sends no audio at all: an empty recording must still go out as a file part
    // with empty content, not be left out or refused.
    for (const std::string& audio : {speech, std::string()}) {
        // The blank in front of "Hello" is in the service's reply and must survive: the text is
        // passed on untrimmed.
        EXPECT_EQ(call("transcribe_audio", {{"audioBytes", byte_array(audio)}, {"groqKey", "gsk_key"}}),
                  Outcome::success(" Hello from the avatar."));
    }

    const auto uploads = service.uploads();
    ASSERT_EQ(uploads.size(), 2u);
    for (size_t i = 0; i < uploads.size(); ++i) {
        const auto& upload = uploads[i];
        EXPECT_EQ(upload.path, kPath);
        EXPECT_EQ(upload.authorization, "Bearer gsk_key");
        EXPECT_TRUE(upload.content_type.starts_with("multipart/form-data; boundary=")) << upload.content_type;
        ASSERT_EQ(upload.parts.size(), 2u);
        // Picked by name, not position. If neither part were called "file", parts[1] would be
        // taken as the file and the name check below would fail.
        const auto& file = upload.parts[0].name == "file" ? upload.parts[0] : upload.parts[1];
        const auto& model = upload.parts[0].name == "file" ? upload.parts[1] : upload.parts[0];
        EXPECT_EQ(file.name, "file");
        EXPECT_EQ(file.filename, "audio.webm");
        EXPECT_EQ(file.content_type, "audio/webm");
        // Compared inside EXPECT_TRUE so that a mismatch does not print the whole recording.
        EXPECT_TRUE(file.content == (i == 0 ? speech : std::string())) << "the recording's bytes changed";
        EXPECT_EQ(model.name, "model");
        EXPECT_EQ(model.content, "whisper-large-v3");
        // A file name or content type here would make the model a file part instead of a plain
        // form field.
        EXPECT_EQ(model.filename, "");
        EXPECT_EQ(model.content_type, "");
    }
}

// Works on the bytes as they arrived, because a form parser hides the order of the parts, the
// boundary and the exact headers.
TEST_F(Transcribe, FormHasTheFileFirstAFreshBoundaryAndAnExactLength) {
    RawServer service([](const RecordedRequest&, ServerConnection& c) { c.send(http_response(200, "{\"text\":\"\"}")); });
    use_service(service.url(""));
    for (int i = 0; i < 2; ++i) {
        // An empty key is not refused on the client's side; the request goes out with nothing
        // after "Bearer ".
        EXPECT_EQ(call("transcribe_audio", {{"audioBytes", {0, 1, 2, 255}}, {"groqKey", ""}}), Outcome::success(""));
    }
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    std::string boundaries[2];
    for (size_t i = 0; i < 2; ++i) {
        const RecordedRequest& r = requests[i];
        EXPECT_EQ(r.target, kPath);
        // The line must match whole, with the blank after Bearer kept, and appear exactly once.
        EXPECT_EQ(std::count(r.header_lines.begin(), r.header_lines.end(), "Authorization: Bearer "), 1);
        EXPECT_EQ(r.value("Content-Length"), std::to_string(r.body.size()));
        // With Expect a client may hold the body back until it gets an interim answer, and
        // Transfer-Encoding would mean a chunked body instead of one with a stated length.
        EXPECT_FALSE(r.has("Expect"));
        EXPECT_FALSE(r.has("Transfer-Encoding"));
        const std::string type = r.value("Content-Type").value_or("");
        // 9 is the length of "boundary=", so what remains is the boundary itself.
        boundaries[i] = type.substr(type.find("boundary=") + 9);
        EXPECT_FALSE(boundaries[i].empty());
        const size_t file_at = r.body.find("name=\"file\"; filename=\"audio.webm\"");
        const size_t model_at = r.body.find("name=\"model\"");
        ASSERT_NE(file_at, std::string::npos);
        ASSERT_NE(model_at, std::string::npos);
        EXPECT_LT(file_at, model_at);
        // The length is given because the data holds a NUL, which would end the literal early: 4
        // bytes of blank line, 4 of audio and 2 of line end make 10. It shows the audio goes out
        // raw, with no encoding and nothing added on either side.
        EXPECT_NE(r.body.find(std::string("\r\n\r\n\x00\x01\x02\xFF\r\n", 10)), std::string::npos);
    }
    // Both uploads carry the same content, so a boundary that was fixed or worked out from the
    // body would be equal here.
    EXPECT_NE(boundaries[0], boundaries[1]);
}

struct ServiceReply {
    int status;
    std::string body;
    Outcome expected;
};

// GoogleTest finds this by its argument's namespace and uses it to show a failing case as status
// and body instead of raw bytes.
void PrintTo(const ServiceReply& c, std::ostream* os) { *os << c.status << " " << c.body; }

class TranscribeReplies : public Transcribe, public ::testing::WithParamInterface<ServiceReply> {};

// GetParam is static, so the handler can call it from the server's thread without capturing
// anything.
TEST_P(TranscribeReplies, BecomeTheOutcome) {
    RawServer service([](const RecordedRequest&, ServerConnection& c) {
        c.send(http_response(GetParam().status, GetParam().body));
    });
    use_service(service.url(""));
    EXPECT_EQ(call("transcribe_audio", {{"audioBytes", {1}}, {"groqKey", "k"}}), GetParam().expected);
}

// With status 200, JSON whose text is absent, null, a number or not in an object counts as an
// empty transcript, not an error. A 401 passes the body on word for word. For "not json" the
// parser reads n, expects the u of null and meets o, hence column 2 and last read 'no'.
INSTANTIATE_TEST_SUITE_P(
    Transcribe, TranscribeReplies,
    ::testing::Values(
        ServiceReply{200, R"({"text":"hello world","x_groq":{"id":"req"}})", Outcome::success("hello world")},
        ServiceReply{200, R"({"text":""})", Outcome::success("")},
        ServiceReply{200, R"({})", Outcome::success("")},
        ServiceReply{200, R"({"text":null})", Outcome::success("")},
        ServiceReply{200, R"({"text":7})", Outcome::success("")},
        ServiceReply{200, R"(["text"])", Outcome::success("")},
        ServiceReply{401, R"({"error":{"message":"Invalid API Key"}})",
                     Outcome::failure(R"(Groq error 401: {"error":{"message":"Invalid API Key"}})")},
        ServiceReply{200, "not json",
                     Outcome::failure("Failed to parse Groq response: parse error at line 1, column 2: syntax error "
                                      "while parsing value - invalid literal; last read: 'no'")}));

TEST_F(Transcribe, FailuresToReachTheServiceNameTheAddress) {
    // Nothing listens on the port, so the connection itself fails; the message has to give the
    // full URL, path included.
    const std::string dead = "http://127.0.0.1:" + std::to_string(unused_port());
    use_service(dead);
    EXPECT_EQ(call("transcribe_audio", {{"audioBytes", {1}}, {"groqKey", "k"}}),
              Outcome::failure("Groq request failed: error sending request for url (" + dead + kPath + ")"));

    RawServer service([](const RecordedRequest&, ServerConnection& c) { c.send(http_response(200, "{}")); });
    use_service(service.url(""));
    // A line break in the key would end the Authorization header early and start another line. The
    // request must be turned down while it is being built, which the connection count of 0
    // confirms.
    EXPECT_EQ(call("transcribe_audio", {{"audioBytes", {1}}, {"groqKey", "k\ney"}}),
              Outcome::failure("Groq request failed: builder error"));
    EXPECT_EQ(service.connections(), 0u);
}

}  // namespace
}  // namespace mireo::commands::testing
