// Mail header lines: the header table, the classifier, and the address and
// date parsers that delivery and the mailbox index use. All pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quoll::mail {

// The mail header table: the names mail is written and recognised with.
enum HeaderKind : int {
    HEADER_NONE = -1,
    HEADER_APPROVED = 0, HEADER_FROM = 1, HEADER_TO = 2, HEADER_DATE = 3, HEADER_MESSAGE_ID = 4,
    HEADER_SUBJECT = 5, HEADER_RECEIVED = 6, HEADER_SENDER = 7, HEADER_REPLY_TO = 8,
    HEADER_STATUS = 9, HEADER_MSG_TYPE = 10, HEADER_FORWARDED_TO = 11, HEADER_CC = 12,
    HEADER_RECEIPT_TO = 13, HEADER_APPARENTLY_TO = 14, HEADER_ERRORS_TO = 15,
    HEADER_ORGANIZATION = 16, HEADER_NEWSGROUPS = 17, HEADER_PATH = 18, HEADER_HOLD = 19,
    HEADER_OTHER = 20,
};
constexpr int HEADER_COUNT = 20;
// "From: " and the rest, each ending in a blank.
extern const char* const mail_headers[HEADER_COUNT];

// The kind of a line given the kind remembered from the line before (which
// it updates): a header name (printable, no blank) and ':' gives its table
// index, or HEADER_OTHER; a line starting with a blank or tab continues the
// header before it; any other line is HEADER_NONE and forgets the header.
int classify_header(std::string_view line, int& remembered);

// True for a line that starts with a blank or a tab.
inline bool is_continuation(std::string_view line) {
    return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

// The address in a header value: the text between '<' and '>' if both are
// there, else (unless the text continues a header) what follows the first
// ':'; then its first word outside parentheses. None without a ':'.
std::optional<std::string> extract_address(std::string_view text, bool continuation);

// "Tue, 5 Jan 2027 14:03:07 +0100" and its relatives as local calendar
// seconds (the zone is ignored); 0 when the text is not of that form.
std::int64_t parse_mail_date(std::string_view text);

} // namespace quoll::mail
