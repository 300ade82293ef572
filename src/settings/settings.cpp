#include "settings/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <utility>

#include <unicode/utf8.h>
#include <nlohmann/json.hpp>

namespace ladderscope::settings {
namespace {

enum class Kind { Text, Port, Depth };

struct Field {
    std::string_view key;
    Kind kind;
};

constexpr std::array<Field, 9> kFields = {{
    {"host", Kind::Text},
    {"port", Kind::Port},
    {"api_key", Kind::Text},
    {"protocol", Kind::Text},
    {"remote", Kind::Text},
    {"quic_url", Kind::Text},
    {"depth", Kind::Depth},
    {"tunnel_quic_url", Kind::Text},
    {"tunnel_ibkr_host", Kind::Text},
}};

std::optional<std::string>* text_slot(SavedSettings& s, std::size_t index) {
    switch (index) {
        case 0:
            return &s.host;
        case 2:
            return &s.api_key;
        case 3:
            return &s.protocol;
        case 4:
            return &s.remote;
        case 5:
            return &s.quic_url;
        case 7:
            return &s.tunnel_quic_url;
        case 8:
            return &s.tunnel_ibkr_host;
        default:
            return nullptr;
    }
}

bool is_valid_utf8(std::string_view s) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
    std::size_t i = 0;
    while (i < s.size()) {
        // A character at a time, so that ICU's 32-bit offsets hold for any length.
        const auto rest =
            static_cast<std::int32_t>(std::min<std::size_t>(s.size() - i, U8_MAX_LENGTH));
        std::int32_t used = 0;
        UChar32 c = 0;
        U8_NEXT(bytes + i, used, rest, c);
        if (c < 0) return false;
        i += static_cast<std::size_t>(used);
    }
    return true;
}

// Reads the record straight off the parser's events, so that a repeated field key and a
// number with a fraction, an exponent or a minus sign can be told apart from a clean one;
// a DOM would already have merged or converted them.
class Reader {
  public:
    using json = nlohmann::json;

    SavedSettings result;

    bool null() {
        return scalar([](std::size_t) { return true; });
    }
    bool boolean(bool) {
        return scalar([](std::size_t) { return false; });
    }
    // Only reached for numbers written with a minus sign, "-0" included.
    bool number_integer(json::number_integer_t) {
        return scalar([](std::size_t) { return false; });
    }
    bool number_unsigned(json::number_unsigned_t v) {
        return scalar([&](std::size_t i) {
            if (kFields[i].kind == Kind::Port) {
                if (v > 65535) return false;
                result.port = static_cast<std::uint16_t>(v);
                return true;
            }
            if (kFields[i].kind == Kind::Depth) {
                result.depth = v;
                return true;
            }
            return false;
        });
    }
    bool number_float(json::number_float_t, const json::string_t&) {
        return scalar([](std::size_t) { return false; });
    }
    bool string(json::string_t& v) {
        return scalar([&](std::size_t i) {
            auto* slot = text_slot(result, i);
            if (slot == nullptr) return false;
            *slot = std::move(v);
            return true;
        });
    }
    bool binary(json::binary_t&) { return false; }

    bool start_object(std::size_t) { return open(false); }
    bool start_array(std::size_t) { return open(true); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(json::string_t& k) {
        if (depth_ != 1) return true;
        target_ = kSkip;
        for (std::size_t i = 0; i < kFields.size(); ++i) {
            if (kFields[i].key == k) {
                if (seen_[i]) return false;
                seen_[i] = true;
                target_ = i;
            }
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

  private:
    static constexpr std::size_t kSkip = kFields.size();

    // The field the value at the current place belongs to, kSkip for a skipped value, or
    // absent when no value may stand here.
    std::optional<std::size_t> next_target() {
        if (depth_ == 0) return std::nullopt;
        if (depth_ > 1) return kSkip;
        if (!top_is_array_) return target_;
        if (array_count_ >= kFields.size()) return std::nullopt;
        return array_count_++;
    }

    template <class Assign>
    bool scalar(Assign assign) {
        const auto t = next_target();
        if (!t) return false;
        if (*t == kSkip) return true;
        return assign(*t);
    }

    bool open(bool is_array) {
        if (depth_ == 0) {
            top_is_array_ = is_array;
        } else {
            const auto t = next_target();
            // No field takes an array or an object.
            if (!t || *t != kSkip) return false;
        }
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        return depth_ != 0 || !top_is_array_ || array_count_ == kFields.size();
    }

    std::size_t depth_ = 0;
    bool top_is_array_ = false;
    std::size_t array_count_ = 0;
    std::size_t target_ = kSkip;
    std::bitset<kFields.size()> seen_;
};

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

// No settings file the dialog writes comes near this; anything larger is not one.
constexpr std::size_t kMaxFileSize = std::size_t{1} << 20;

// Only a regular file is read, and only so much of it: a FIFO at the path would block the
// start-up forever, and a device such as /dev/zero would fill the memory. O_NONBLOCK makes the
// open itself return at once for a FIFO; for a regular file it changes nothing.
std::optional<std::string> read_file(const std::filesystem::path& path) {
    FileDescriptor fd{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (fd.get() < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > kMaxFileSize)
        return std::nullopt;
    std::string text;
    std::array<char, 8192> buf{};
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf.data(), static_cast<std::size_t>(n));
        // The file may grow after fstat.
        if (text.size() > kMaxFileSize) return std::nullopt;
    }
    return text;
}

template <class T>
nlohmann::ordered_json json_of(const std::optional<T>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::optional<std::filesystem::path> settings_path() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || !is_valid_utf8(home)) return std::nullopt;
    return std::filesystem::path{home} / ".config" / "tidelark" / "ladderscope-tui.json";
}

std::optional<SavedSettings> parse_settings(std::string_view text) {
    // The parser would skip a byte order mark on its own, and it takes a NUL byte for the end
    // of the input; neither may stand in the file.
    if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    Reader reader;
    try {
        if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader,
                                       nlohmann::json::input_format_t::json, true, false)) {
            return std::nullopt;
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return std::move(reader.result);
}

SavedSettings load_settings_from(const std::filesystem::path& path) {
    const auto text = read_file(path);
    if (!text) return {};
    return parse_settings(*text).value_or(SavedSettings{});
}

SavedSettings load_settings() {
    const auto path = settings_path();
    if (!path) return {};
    return load_settings_from(*path);
}

std::optional<std::string> settings_text(const SavedSettings& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["host"] = json_of(s.host);
    j["port"] = json_of(s.port);
    j["api_key"] = json_of(s.api_key);
    j["protocol"] = json_of(s.protocol);
    j["remote"] = json_of(s.remote);
    j["quic_url"] = json_of(s.quic_url);
    j["depth"] = json_of(s.depth);
    j["tunnel_quic_url"] = json_of(s.tunnel_quic_url);
    j["tunnel_ibkr_host"] = json_of(s.tunnel_ibkr_host);
    try {
        return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const nlohmann::ordered_json::type_error&) {
        return std::nullopt;
    }
}

void apply_saved_settings(const SavedSettings& s, args::Args& args) {
    if (s.host) args.host = *s.host;
    if (s.port) args.port = *s.port;
    if (s.api_key) args.api_key = *s.api_key;
    if (s.protocol) {
        args.protocol = *s.protocol;
        args.direct = *s.protocol == "direct";
    }
    if (s.remote) args.remote = *s.remote;
    if (s.quic_url) args.quic_url = *s.quic_url;
    if (s.depth) args.depth = *s.depth;
    if (s.tunnel_quic_url) args.tunnel_quic_url = *s.tunnel_quic_url;
    if (s.tunnel_ibkr_host) args.tunnel_ibkr_host = *s.tunnel_ibkr_host;
}

}  // namespace ladderscope::settings
