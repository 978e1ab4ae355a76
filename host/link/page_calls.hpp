#pragma once
// What the page may ask of the gateway on the live link. The link holds the admin scope, so the host takes nothing
// of a page call on trust: it sends only the methods below, each with only the fields listed, and builds their values
// itself (page_call_params); the session is always Mireo's own. Every other method or field is refused before
// anything leaves the host. Platform-neutral.

#include <cstddef>
#include <span>
#include <string_view>

#include <mireo/result.hpp>
#include <nlohmann/json.hpp>

namespace mireo::link {

// What a field may hold, and what the host sends for it.
enum class PageField {
    session,        // may be left out; when given it must be Mireo's own session: the host sends that one always
    message,        // a text
    id,             // a text of 1 to longest_page_id characters (a run, an entry, an idempotency key)
    history_limit,  // a whole number from 1 to longest_history; the host sends longest_history when it is left out
    pictures,       // Mireo's own picture of the screen: at most one {type: "image", mimeType, fileName, content}
    reset_reason,   // "new" or "reset"
};
struct PageFieldRule {
    std::string_view name;
    PageField kind;
    bool required = false;
};
struct PageMethod {
    std::string_view name;
    std::span<const PageFieldRule> fields;
};

inline constexpr std::size_t longest_history = 200, longest_page_id = 256;

inline constexpr PageFieldRule chat_history_fields[] = {{"sessionKey", PageField::session},
                                                        {"limit", PageField::history_limit}};
inline constexpr PageFieldRule chat_send_fields[] = {{"sessionKey", PageField::session},
                                                     {"message", PageField::message, true},
                                                     {"idempotencyKey", PageField::id, true},
                                                     {"attachments", PageField::pictures}};
inline constexpr PageFieldRule chat_abort_fields[] = {{"sessionKey", PageField::session},
                                                      {"runId", PageField::id, true}};
inline constexpr PageFieldRule sessions_abort_fields[] = {{"key", PageField::session}, {"runId", PageField::id, true}};
inline constexpr PageFieldRule sessions_reset_fields[] = {{"key", PageField::session},
                                                          {"reason", PageField::reset_reason}};
inline constexpr PageFieldRule sessions_rewind_fields[] = {{"sessionKey", PageField::session},
                                                           {"entryId", PageField::id, true}};
// The session's transcript events, paused while a turn of the page's own asks the gateway and taken up again after.
inline constexpr PageFieldRule session_messages_fields[] = {{"key", PageField::session}};

inline constexpr PageMethod page_methods[] = {
    {"chat.history", chat_history_fields},       {"chat.send", chat_send_fields},
    {"chat.abort", chat_abort_fields},           {"sessions.abort", sessions_abort_fields},
    {"sessions.reset", sessions_reset_fields},   {"sessions.rewind", sessions_rewind_fields},
    {"sessions.messages.subscribe", session_messages_fields},
    {"sessions.messages.unsubscribe", session_messages_fields},
};

// The parameters the host sends for a page call, built from the table above; fails with a text that names the
// method or the field it does not take.
Result<nlohmann::json> page_call_params(std::string_view method, const nlohmann::json& params);

}  // namespace mireo::link
