#pragma once

// The TWS API's framing and field texts: a 4-byte big-endian length, then NUL-terminated ASCII
// fields.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace ladderscope::tws::detail {

using Fields = std::vector<std::string>;

// Anything longer is taken for a broken stream rather than a message.
inline constexpr std::size_t kMaxIncomingLength = 0xFFFFFF;

// The length prefix and the payload, as is.
std::string frame_payload(std::string_view payload);
// Each field followed by its NUL, framed.
std::string encode_frame(const Fields& fields);
// "API\0" and the framed version range "v<min>..<max>".
std::string encode_hello(int min_version, int max_version);

// The fields of a frame's body. A body that does not end in NUL is malformed (so is an empty
// one); the empty element after the last NUL is no field.
Expected<Fields, std::string> split_fields(std::string_view body);

// Collects the bytes of the stream and cuts them into frame bodies.
class FrameBuffer {
  public:
    void append(const char* data, std::size_t size) { pending_.append(data, size); }
    // The next whole body, nullopt while more bytes are needed, or the error text once the
    // announced length is above the limit (the stream cannot be trusted after that).
    Expected<std::optional<std::string>, std::string> next();

  private:
    std::string pending_;
    std::size_t start_ = 0;
};

// Outgoing field texts.
std::string field(bool value);
std::string field(std::int64_t value);
inline std::string field(std::int32_t value) {
    return field(static_cast<std::int64_t>(value));
}
// "%.14g"; DBL_MAX (the protocol's "unset") as the empty field.
std::string field(double value);
std::string field(const std::optional<double>& value);

// Thrown by FieldReader; the decoders turn it into the failure of one message.
class DecodeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Reads the fields of one message in order. An empty numeric field reads as 0.
class FieldReader {
  public:
    explicit FieldReader(const Fields& fields, std::size_t start = 0)
        : fields_(fields), at_(start) {}

    std::int32_t read_int(std::string_view what);
    std::int64_t read_int64(std::string_view what);
    double read_double(std::string_view what);
    // Empty stays unset.
    std::optional<double> read_optional_double(std::string_view what);
    bool read_bool(std::string_view what);
    std::string read_string(std::string_view what);
    void skip(std::size_t count, std::string_view what);
    std::size_t position() const { return at_; }

  private:
    const std::string& take(std::string_view what);

    const Fields& fields_;
    std::size_t at_;
};

}  // namespace ladderscope::tws::detail
