/*
 * Reads single header lines of a mail message: which header a line is, which address it holds and
 * what time a date stands for. classify_header needs the caller to keep one int from line to line,
 * since a continuation line takes the kind of the header before it. The other functions keep no
 * state, and text they cannot read gives an empty result or 0.
 */
#include "mail/mail_header.h"

#include <ctime>
#include <strings.h>

namespace quoll::mail {

// classify_header returns an entry's index as the kind, so the order matters. Each entry must end
// in a blank, because its last character is cut off before comparing.
const char* const mail_headers[HEADER_COUNT] = {
    "Approved: ", "From: ", "To: ", "Date: ", "Message-Id: ", "Subject: ", "Received: ",
    "Sender: ", "Reply-To: ", "Status: ", "X-BBS-Msg-Type: ", "X-Forwarded-To: ", "Cc: ",
    "Return-Receipt-To: ", "Apparently-To: ", "Errors-To: ", "Organization: ", "Newsgroups: ",
    "Path: ", "X-BBS-Hold: ",
};

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool starts_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[i]) != lower(prefix[i])) return false;
    return true;
}

bool word_end(char c) { return c == ' ' || c == '\t' || c == '\n' || c == ','; }

// Digits at position at (none, or past the end: 0).
long number_at(std::string_view text, std::size_t at) {
    long n = 0;
    for (std::size_t i = at; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        n = n * 10 + (text[i] - '0');
        // Stops long before a long could overflow; callers see a number too big for a year.
        if (n > 1000000) break;
    }
    return n;
}

std::size_t next_blank(std::string_view text, std::size_t from) {
    while (from < text.size() && text[from] != ' ') ++from;
    return from;
}

} // namespace

int classify_header(std::string_view line, int& remembered) {
    if (is_continuation(line)) return remembered;
    std::size_t n = 0;
    while (n < line.size() && line[n] > 32 && line[n] < 127 && line[n] != ':') ++n;
    // A name is one or more printable characters followed directly by a colon. "From joe" stops at
    // the blank and is no header, and continuation lines after it are none either.
    if (n == 0 || n >= line.size() || line[n] != ':') {
        remembered = HEADER_NONE;
        return HEADER_NONE;
    }
    int kind = HEADER_OTHER;
    for (int i = 0; i < HEADER_COUNT; ++i) {
        std::string_view name(mail_headers[i]);
        name.remove_suffix(1); // the trailing blank
        // The colon is part of the comparison, so "To:" does not match "Tom: x", while
        // "Subject:hi" without a blank is still found.
        if (starts_ignoring_case(line, name)) {
            kind = i;
            break;
        }
    }
    remembered = kind;
    return kind;
}

std::optional<std::string> extract_address(std::string_view text, bool continuation) {
    std::string_view part;
    std::size_t open = text.find('<');
    // A '<' without a later '>' is ignored, and the text is read as if it had no brackets.
    std::size_t close = open == std::string_view::npos ? open : text.find('>', open + 1);
    if (close != std::string_view::npos) {
        part = text.substr(open + 1, close - open - 1);
        while (!part.empty() && part[0] == ' ') part.remove_prefix(1);
    } else if (continuation) {
        part = text;
    } else {
        std::size_t colon = text.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        part = text.substr(colon + 1);
    }
    std::string word;
    int depth = 0;
    for (char c : part) {
        // Comments in parentheses are skipped before the word and end it after: "(Joe) joe" and
        // "joe (Joe)" both give "joe". Depth is counted because comments may nest.
        if (c == '(') {
            ++depth;
            if (!word.empty()) break;
        } else if (c == ')') {
            if (depth > 0) --depth;
        } else if (depth > 0) {
            continue;
        } else if (word_end(c)) {
            if (!word.empty()) break;
        } else {
            word.push_back(c);
        }
    }
    return word;
}

std::int64_t parse_mail_date(std::string_view text) {
    std::size_t p = 0;
    while (p < text.size() && text[p] == ' ') ++p;
    if (std::size_t comma = text.find(',', p); comma != std::string_view::npos) p = comma + 2;
    while (p < text.size() && text[p] == ' ') ++p;
    // 17 characters is the length of "5 Jan 98 10:20:30". There the month is found at 2, the year
    // at 6, the hours at 9, the minutes at 12 and the seconds at 15.
    if (p >= text.size() || text.size() - p < 17) return 0;
    std::tm t{};
    t.tm_mday = static_cast<int>(number_at(text, p));
    std::size_t month = next_blank(text, p) + 1;
    if (month + 3 > text.size()) return 0;
    static constexpr const char* MONTHS[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                             "jul", "aug", "sep", "oct", "nov", "dec"};
    t.tm_mon = -1;
    for (int i = 0; i < 12; ++i)
        if (starts_ignoring_case(text.substr(month), MONTHS[i])) t.tm_mon = i;
    if (t.tm_mon < 0) return 0;
    std::size_t year_at = month + 4;
    long year = number_at(text, year_at);
    // Four-digit years stay as they are; 24 becomes 2024 and 98 becomes 1998. Anything from 100 to
    // 1899 is refused.
    if (year >= 1900) {
    } else if (year < 70) {
        year += 2000;
    } else if (year < 100) {
        year += 1900;
    } else {
        return 0;
    }
    if (year > 9999) return 0;
    t.tm_year = static_cast<int>(year - 1900);
    // May point past the end when nothing follows the year; number_at then gives 0, so the time is
    // midnight.
    std::size_t hours = next_blank(text, year_at) + 1;
    t.tm_hour = static_cast<int>(number_at(text, hours));
    t.tm_min = static_cast<int>(number_at(text, hours + 3));
    t.tm_sec = static_cast<int>(number_at(text, hours + 6));
    // Lets mktime work out whether daylight saving time applied on that day.
    t.tm_isdst = -1;
    std::time_t when = std::mktime(&t);
    return when == static_cast<std::time_t>(-1) ? 0 : static_cast<std::int64_t>(when);
}

} // namespace quoll::mail
