#include "logging/redact.hpp"

namespace ladderscope::logging {

namespace {

bool is_api_key_parameter(std::string_view parameter) {
    constexpr std::string_view kName = "api_key";
    return parameter.starts_with(kName) &&
           (parameter.size() == kName.size() || parameter[kName.size()] == '=');
}

}  // namespace

std::string redact_api_key(std::string_view url) {
    auto hash = url.find('#');
    auto question = url.substr(0, hash).find('?');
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

}  // namespace ladderscope::logging
