/*
 * Removes or masks API keys in URLs and other texts before they reach logs or messages.
 * redact_api_key splits the URL at the first '#' and the last-but-fragment '?', walks the query's
 * '&'-separated parameters, drops those that are exactly api_key or start with "api_key=", and
 * rebuilds the URL. mask_api_key keeps the name and swaps each value for "***". redact_secret
 * replaces each literal occurrence of a given secret.
 */
#include "logging/redact.hpp"

namespace ladderscope::logging {

namespace {

// Matches "api_key" and "api_key=K" but not "api_keys=1", because the name must be the whole
// parameter or be followed by '='.
bool is_api_key_parameter(std::string_view parameter) {
    constexpr std::string_view kName = "api_key";
    return parameter.starts_with(kName) &&
           (parameter.size() == kName.size() || parameter[kName.size()] == '=');
}

}  // namespace

std::string redact_api_key(std::string_view url) {
    auto hash = url.find('#');
    auto question = url.substr(0, hash).find('?');
    // No '?' before the fragment means there is no query to clean, so the URL comes back
    // unchanged, even if the fragment mentions api_key.
    if (question == std::string_view::npos) return std::string(url);
    std::string_view query =
        url.substr(question + 1,
                   hash == std::string_view::npos ? std::string_view::npos : hash - question - 1);
    std::string_view fragment = hash == std::string_view::npos ? "" : url.substr(hash);

    std::string kept;
    bool any_kept = false;
    bool removed = false;
    while (true) {
        auto amp = query.find('&');
        std::string_view parameter = query.substr(0, amp);
        if (is_api_key_parameter(parameter)) {
            removed = true;
        } else {
            if (any_kept) kept += '&';
            kept += parameter;
            any_kept = true;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    if (!removed) return std::string(url);

    std::string out(url.substr(0, question));
    if (any_kept) {
        out += '?';
        out += kept;
    }
    out += fragment;
    return out;
}

std::string mask_api_key(std::string_view text) {
    constexpr std::string_view kName = "api_key=";
    std::string out;
    for (;;) {
        const auto at = text.find(kName);
        if (at == std::string_view::npos) {
            out += text;
            return out;
        }
        out += text.substr(0, at + kName.size());
        text.remove_prefix(at + kName.size());
        out += "***";
        // The value ends at the next '&' or '#', or at the end of the text, so "a?api_key=K&b"
        // becomes "a?api_key=***&b". Any occurrence of "api_key=" matches, including one inside a
        // longer name.
        const auto end = text.find_first_of("&#");
        text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    }
}

std::string redact_secret(std::string_view text, std::string_view secret) {
    // An empty secret has to return here: find("") yields 0 and removing a zero-length match would
    // never advance the loop.
    if (secret.empty()) return std::string(text);
    std::string out;
    for (;;) {
        const auto at = text.find(secret);
        out += text.substr(0, at);
        if (at == std::string_view::npos) return out;
        out += "***";
        // Scanning resumes after the whole match, so overlapping occurrences are not all replaced:
        // "aaa" with secret "aa" gives "***a".
        text.remove_prefix(at + secret.size());
    }
}

}  // namespace ladderscope::logging
