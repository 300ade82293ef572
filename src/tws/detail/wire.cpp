/*
 * Turns field lists into length-prefixed frames and back. Outgoing fields each get a NUL
 * terminator and a 4-byte big-endian length prefix. Incoming bytes accumulate in FrameBuffer,
 * which hands out whole bodies that split_fields cuts at each NUL. FieldReader then walks one
 * message's fields in order, converting texts to numbers and throwing DecodeError when a message
 * is short or a number is malformed.
 */
#include "tws/detail/wire.hpp"

#include <cfloat>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace ladderscope::tws::detail {

std::string frame_payload(std::string_view payload) {
    const auto size = static_cast<std::uint32_t>(payload.size());
    std::string out;
    out.reserve(4 + payload.size());
    // Most significant byte first: a 300-byte payload gets the prefix bytes 00 00 01 2C.
    out.push_back(static_cast<char>((size >> 24) & 0xFF));
    out.push_back(static_cast<char>((size >> 16) & 0xFF));
    out.push_back(static_cast<char>((size >> 8) & 0xFF));
    out.push_back(static_cast<char>(size & 0xFF));
    out.append(payload);
    return out;
}

std::string encode_frame(const Fields& fields) {
    std::string payload;
    for (const auto& f : fields) {
        payload.append(f);
        payload.push_back('\0');
    }
    return frame_payload(payload);
}

std::string encode_hello(int min_version, int max_version) {
    std::string out("API", 4);  // with its NUL
    out.append(frame_payload(fmt::format("v{}..{}", min_version, max_version)));
    return out;
}

Expected<Fields, std::string> split_fields(std::string_view body) {
    if (body.empty()) return unexpected(std::string("empty message"));
    if (body.back() != '\0') return unexpected(std::string("message does not end in NUL"));
    Fields fields;
    std::size_t from = 0;
    // The body is known to end in NUL, so find never returns npos here. For "a\0\0b\0" the loop
    // yields "a", "" and "b", then stops at the end without adding a trailing empty field.
    while (from < body.size()) {
        const auto nul = body.find('\0', from);
        fields.emplace_back(body.substr(from, nul - from));
        from = nul + 1;
    }
    return fields;
}

Expected<std::optional<std::string>, std::string> FrameBuffer::next() {
    const std::size_t available = pending_.size() - start_;
    // Not even the length prefix has arrived yet.
    if (available < 4) return std::optional<std::string>();
    const auto* p = reinterpret_cast<const unsigned char*>(pending_.data() + start_);
    const std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                               (std::size_t{p[2]} << 8) | std::size_t{p[3]};
    // The limit is checked from the prefix alone, so a bogus length fails at once instead of
    // waiting for megabytes that may never come.
    if (length > kMaxIncomingLength)
        return unexpected(fmt::format("message length {} is above the limit", length));
    if (available - 4 < length) return std::optional<std::string>();
    // The body is copied out before start_ moves past it, so a later erase cannot touch the
    // returned text.
    std::optional<std::string> body(std::in_place, pending_, start_ + 4, length);
    start_ += 4 + length;
    // Compact now and then rather than on every frame, so a burst of small frames stays cheap.
    if (start_ == pending_.size()) {
        pending_.clear();
        start_ = 0;
    } else if (start_ > 65536) {
        pending_.erase(0, start_);
        start_ = 0;
    }
    return body;
}

std::string field(bool value) {
    return value ? "1" : "0";
}

std::string field(std::int64_t value) {
    return std::to_string(value);
}

std::string field(double value) {
    if (value == DBL_MAX) return {};
    char text[64];
    // Fourteen significant digits: 1.5 gives "1.5", 0.1 gives "0.1", and 1e20 gives "1e+20".
    const int n = std::snprintf(text, sizeof text, "%.14g", value);
    return std::string(text, static_cast<std::size_t>(n));
}

std::string field(const std::optional<double>& value) {
    return value ? field(*value) : std::string();
}

const std::string& FieldReader::take(std::string_view what) {
    if (at_ >= fields_.size())
        throw DecodeError(fmt::format("message ends before its {} (field {})", what, at_));
    return fields_[at_++];
}

namespace {

template <class Int>
Int parse_int(const std::string& text, std::string_view what, std::size_t index) {
    if (text.empty()) return 0;
    Int value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // The whole text must be consumed: "12x" stops early and fails. "3000000000" read as int32
    // reports out of range and also fails.
    if (ec != std::errc() || ptr != end)
        throw DecodeError(fmt::format("invalid {} \"{}\" (field {})", what, text, index));
    return value;
}

}  // namespace

std::int32_t FieldReader::read_int(std::string_view what) {
    const auto& text = take(what);
    // take has already advanced at_, so the field just read sits at at_ - 1 in the error text.
    return parse_int<std::int32_t>(text, what, at_ - 1);
}

std::int64_t FieldReader::read_int64(std::string_view what) {
    const auto& text = take(what);
    return parse_int<std::int64_t>(text, what, at_ - 1);
}

double FieldReader::read_double(std::string_view what) {
    // An empty field, which the optional read leaves unset, reads as 0.0 here.
    return read_optional_double(what).value_or(0.0);
}

std::optional<double> FieldReader::read_optional_double(std::string_view what) {
    const auto& text = take(what);
    if (text.empty()) return std::nullopt;
    double value = 0.0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // Unlike the integer reads, an out-of-range double is accepted; trailing text still fails.
    if ((ec != std::errc() && ec != std::errc::result_out_of_range) || ptr != end)
        throw DecodeError(fmt::format("invalid {} \"{}\" (field {})", what, text, at_ - 1));
    // from_chars leaves an out-of-range value alone; the text still means infinity or zero.
    if (ec == std::errc::result_out_of_range) return std::strtod(text.c_str(), nullptr);
    return value;
}

bool FieldReader::read_bool(std::string_view what) {
    // Any nonzero integer is true, so "2" reads as true and an empty field reads as false.
    return read_int(what) != 0;
}

std::string FieldReader::read_string(std::string_view what) {
    return take(what);
}

void FieldReader::skip(std::size_t count, std::string_view what) {
    // A message shorter than count throws from take, just as a read would, naming `what`.
    for (std::size_t i = 0; i < count; ++i) take(what);
}

}  // namespace ladderscope::tws::detail
